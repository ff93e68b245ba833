#include "base/inilines.h"

#include <cctype>

namespace {

// isspace of the "C" locale, which is the one the reader runs under.
bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string Stripped(const std::string& text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsBlank(text[begin]))
        ++begin;
    while (end > begin && IsBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// What the reader makes of one logical line: empty, a comment, a section
// "[name]", or a key line, which needs an "=" after at least one character.
bool ReaderAccepts(const std::string& logical)
{
    const std::string line = Stripped(logical);
    if (line.empty() || line[0] == '#' || line[0] == ';')
        return true;
    if (line.front() == '[' && line.back() == ']')
        return true;
    const std::size_t equals = line.find('=');
    return equals != std::string::npos && equals > 0;
}

// A physical line continues on the next one when, after its trailing
// blanks, it ends in a backslash; the reader then reads the next line over
// the backslash.
bool Continues(const std::string& physical)
{
    std::size_t end = physical.size();
    while (end > 0 && IsBlank(physical[end - 1]))
        --end;
    return end > 0 && physical[end - 1] == '\\';
}

std::string WithoutContinuation(const std::string& physical)
{
    std::size_t end = physical.size();
    while (end > 0 && IsBlank(physical[end - 1]))
        --end;
    return physical.substr(0, end - 1);
}

} // namespace

std::string BlankRejectedIniLines(const std::string& text, std::vector<std::string>* tooLong)
{
    // Split into physical lines, each without its "\n".
    std::vector<std::string> lines;
    std::vector<bool> hasEnd;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            hasEnd.push_back(false);
            break;
        }
        lines.push_back(text.substr(start, end - start));
        hasEnd.push_back(true);
        start = end + 1;
    }

    std::string cleaned;
    std::size_t first = 0;
    while (first < lines.size()) {
        // One logical line: physical lines first..last.
        std::size_t last = first;
        std::string logical;
        std::size_t rawLength = 0;
        bool endsInContinuation = false;
        for (;;) {
            rawLength += lines[last].size() + 1;
            if (Continues(lines[last])) {
                if (last + 1 == lines.size()) {
                    // The file ends inside a continued line: the reader
                    // drops it unseen.
                    endsInContinuation = true;
                    break;
                }
                logical += WithoutContinuation(lines[last]);
                ++last;
                continue;
            }
            logical += lines[last];
            break;
        }
        // The reader measures lines with strlen, so a NUL byte cuts a line
        // short and it reports that line as too long.
        const bool fits = rawLength <= kMaxIniLineLength && logical.find('\0') == std::string::npos;
        const bool keep = fits && (endsInContinuation || ReaderAccepts(logical));
        if (!fits && tooLong) {
            std::string key = Stripped(logical.substr(0, logical.find('=')));
            for (char& c : key)
                c = char(std::tolower(static_cast<unsigned char>(c)));
            tooLong->push_back(key);
        }
        for (std::size_t i = first; i <= last; ++i) {
            if (keep)
                cleaned += lines[i];
            if (hasEnd[i])
                cleaned += '\n';
        }
        first = last + 1;
    }
    return cleaned;
}
