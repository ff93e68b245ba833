#include "base/toolkitoptions.h"

#include <cstring>

namespace {

bool StartsWith(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Options that take their value from the next argument. Given as the last
// argument they have no value and are left to the launcher, which then
// reports them as unknown.
bool TakesNextArgument(const char* arg)
{
    return std::strcmp(arg, "-style") == 0 || std::strcmp(arg, "-stylesheet") == 0 ||
           std::strcmp(arg, "-session") == 0;
}

bool IsSingleToolkitArgument(const char* arg)
{
    return StartsWith(arg, "-style=") || StartsWith(arg, "-stylesheet=") ||
           std::strcmp(arg, "-reverse") == 0 || std::strcmp(arg, "-widgetcount") == 0;
}

} // namespace

ArgumentSplit SplitToolkitOptions(int argc, char* argv[])
{
    ArgumentSplit split;
    if (argc < 1 || !argv)
        return split;
    split.toolkit.push_back(argv[0]);
    split.portal.push_back(argv[0]);
    for (int i = 1; i < argc; ++i) {
        char* arg = argv[i];
        if (TakesNextArgument(arg) && i + 1 < argc) {
            split.toolkit.push_back(arg);
            split.toolkit.push_back(argv[++i]);
        } else if (IsSingleToolkitArgument(arg)) {
            split.toolkit.push_back(arg);
        } else {
            split.portal.push_back(arg);
        }
    }
    return split;
}
