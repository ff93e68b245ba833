/*
 * Writes one line to stdout by its length, embedded NULs included.
 */
#include "base/console.h"

#include <cstdio>

void PrintLine(const std::string& line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
