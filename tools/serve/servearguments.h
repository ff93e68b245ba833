#pragma once

#include <string>

// The command line of kel_serve: DIR [--port N] [--bind ADDRESS].
struct ServeArguments
{
    std::string folder;
    int port = 8080; // 0 lets the system pick a free port
    std::string bindAddress = "127.0.0.1";
    bool help = false;
};

// Fills arguments from argv; returns an empty text on success, otherwise
// the message to print before the usage text.
std::string ParseServeArguments(int argc, char** argv, ServeArguments& arguments);

// The usage text, ending with a line break.
std::string ServeUsage();
