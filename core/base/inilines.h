#pragma once

#include <string>
#include <vector>

// The INI reader on this system rejects a whole file when one line is
// neither a comment, a section line nor a key line, or when a line is too
// long for it. The launcher wants such lines skipped and the rest of the
// file read, so the text is cleaned before the reader sees it: every line
// the reader would reject becomes an empty line. Lines it accepts stay
// byte for byte, so the reader's own syntax (quoting, comments, lines
// continued with a trailing backslash) is unchanged.
// The keys of the lines blanked for their length (lower case, blanks
// stripped) go to tooLong when given, so the caller can say which settings
// were not read.
std::string BlankRejectedIniLines(const std::string& text,
                                  std::vector<std::string>* tooLong = nullptr);

// The longest line, continued lines joined, that the cleaned text keeps;
// the reader's own limit is a little above.
constexpr std::size_t kMaxIniLineLength = 1000;
