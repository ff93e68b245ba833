#pragma once

#include <string>

// Start-up prints its lines on standard output, one line at a time, each
// followed by a line end and a flush, so that a redirected stream shows
// every line at once even if the process dies right after.
void PrintLine(const std::string& line);
