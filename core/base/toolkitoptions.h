#pragma once

#include <vector>

// The program's arguments split into the options the GUI toolkit keeps for
// itself and everything else. The toolkit only ever sees the style, style
// sheet, layout-direction, widget-count and session options; every other
// argument, toolkit-looking ones such as -platform included, belongs to the
// launcher's own command line. Both lists start with the program name and
// point into the original argument vector.
struct ArgumentSplit
{
    std::vector<char*> toolkit;
    std::vector<char*> portal;
};

ArgumentSplit SplitToolkitOptions(int argc, char* argv[]);
