/*
 * Reads the command line into ServeArguments in one pass from left to right and stops at the first
 * problem, which it returns as text. What was read before a problem stays in the struct, so the
 * struct counts only when the returned text is empty. A repeated option overrides the earlier one,
 * while a second folder is an error.
 */
#include "servearguments.h"

#include <cstdlib>

namespace {

bool parsePort(const std::string& text, int& port)
{
    // Five digits at most keep the value within 99999, which fits an int; 70000 passes here and
    // fails the range check below, with port already set.
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    port = std::atoi(text.c_str());
    return port <= 65535;
}

} // namespace

std::string ServeUsage()
{
    return "usage: kel_serve DIR [--port N] [--bind ADDRESS]\n"
           "  Serves the files below DIR read-only over HTTP (GET and HEAD); when DIR\n"
           "  holds the link current (the OUTPUT of kel_publish), the tree it names.\n"
           "  --port N          port to listen on (default 8080; 0 picks a free port)\n"
           "  --bind ADDRESS    address to listen on (default 127.0.0.1)\n";
}

std::string ParseServeArguments(int argc, char** argv, ServeArguments& arguments)
{
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "-h" || argument == "--help") {
            arguments.help = true;
        } else if (argument == "--port" || argument == "--bind") {
            if (i + 1 >= argc)
                return argument + " needs a value";
            const std::string value = argv[++i];
            if (argument == "--bind")
                arguments.bindAddress = value;
            else if (!parsePort(value, arguments.port))
                return "not a port number: " + value;
        } else if (!argument.empty() && argument[0] == '-') {
            return "unknown option: " + argument;
        } else if (arguments.folder.empty()) {
            arguments.folder = argument;
        } else {
            return "more than one folder given: " + argument;
        }
    }
    // Help needs no folder, but it does not end the loop, so a bad option after --help is still
    // reported.
    if (!arguments.help && arguments.folder.empty())
        return "no folder given";
    return std::string();
}
