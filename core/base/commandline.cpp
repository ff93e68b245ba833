/*
 * Turns the program's arguments into PortalSettings and holds the exit status of an unattended
 * run. ParseCommandLine goes through the arguments once, left to right, filling the settings as it
 * goes; at the first help switch, missing value or unknown argument it prints the usage text and
 * stops. The exit status is separate from the parsing: one value for the whole program, which
 * RequestExitStatus overwrites and RequestedExitStatus reads.
 */
#include "base/commandline.h"

#include "base/console.h"
#include "base/programlog.h"

#include <cstring>
#include <string>

namespace {

int requestedExitStatus = 0;

// Whole-argument comparison in which ASCII letters match in either case;
// no prefixes, no abbreviations.
bool IsSwitch(const char* arg, const char* name)
{
    for (; *arg && *name; ++arg, ++name) {
        char a = *arg;
        char b = *name;
        // Folded by hand instead of with tolower, so the locale has no say in which switches
        // match.
        if (a >= 'A' && a <= 'Z')
            a = char(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z')
            b = char(b - 'A' + 'a');
        if (a != b)
            return false;
    }
    // Both strings must end together: "-help" against "-h" leaves the loop with "elp" unread and
    // does not match.
    return *arg == '\0' && *name == '\0';
}

} // namespace

void PrintUsage()
{
    PrintLine("");
    PrintLine("Launches K/E/L Vevide");
    PrintLine("");
    PrintLine("KEL_PORTAL [-?|-h|-help] | [-uuid <uuid>] | [-download] | [-patch] | [-repair] | "
              "[-log <file>] |           [-start] | [-platform <windows|mac|linux>]");
    PrintLine("");
    PrintLine("-?, -h, -help");
    PrintLine("   Displays program execution requirements and command-line parameter help");
    PrintLine("-download");
    PrintLine("   Starts a full client download specified by -uuid and -platform");
    PrintLine("-patch");
    PrintLine("   Updates game files for the game specified by -uuid and -platform");
    PrintLine("-repair");
    PrintLine("   Attempts to fix a downloaded game by downloading missing files and cleaning "
              "scripts");
    PrintLine("-uuid <uuid>");
    PrintLine("   Required by -download, -patch, -repair, and -start to specify the target game");
    PrintLine("-log <file>");
    PrintLine("   Specifies output file the portal will use for logging events and errors");
    PrintLine("   Default is " + strDefaultLog);
    PrintLine("-platform <windows|mac|linux>");
    PrintLine("   Specifies the desired operating system for downloads");
    PrintLine("");
}

int ParseCommandLine(int argc, char* argv[], PortalSettings& settings)
{
    // argv[0] is the program's name, not a switch.
    int i = 1;
    while (i < argc) {
        const char* arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (IsSwitch(arg, "-download")) {
            // The three modes share one field, so the last one given counts: "-download -repair"
            // ends as Repair.
            settings.nDownloadMode = DownloadMode::Download;
        } else if (IsSwitch(arg, "-log")) {
            if (!hasValue) {
                PrintUsage();
                return 1;
            }
            // Stepping i here consumes the value, so the loop does not read it as a switch. It is
            // taken as it stands, even when it begins with a dash.
            settings.strLogFile = argv[++i];
        } else if (IsSwitch(arg, "-patch")) {
            settings.nDownloadMode = DownloadMode::Patch;
        } else if (IsSwitch(arg, "-repair")) {
            settings.nDownloadMode = DownloadMode::Repair;
        } else if (IsSwitch(arg, "-start")) {
            settings.bStart = true;
        } else if (IsSwitch(arg, "-uuid")) {
            if (!hasValue) {
                PrintUsage();
                return 1;
            }
            settings.strUuid = argv[++i];
        } else if (std::strcmp(arg, "-?") == 0 || IsSwitch(arg, "-h") || IsSwitch(arg, "-help")) {
            PrintUsage();
            return 1;
        } else {
            PrintLine(std::string("Unknown parameter: ") + arg);
            PrintUsage();
            return 1;
        }
        ++i;
    }
    return 0;
}

void RequestExitStatus(int status)
{
    // A later request replaces an earlier one, also when the new status is 0.
    requestedExitStatus = status;
}

int RequestedExitStatus()
{
    return requestedExitStatus;
}
