/*
 * Returns the whole expected usage text as one byte array, joined from adjacent string literals.
 */
#pragma once

#include <QByteArray>

// The launcher's usage text as it must appear on standard output, written
// out here independently of the code that prints it.
inline QByteArray ExpectedUsageText()
{
    // Only \n ends a printed line, not the end of a literal: "cleaning " and "scripts\n" come out
    // on one line, and so does everything from KEL_PORTAL to the platform choice. The run of
    // spaces before [-start] is part of the text, as are the empty lines, so rewrapping the
    // literals must keep them.
    return "\n"
           "Launches K/E/L Vevide\n"
           "\n"
           "KEL_PORTAL [-?|-h|-help] | [-uuid <uuid>] | [-download] | [-patch] | [-repair] | "
           "[-log <file>] |           [-start] | [-platform <windows|mac|linux>]\n"
           "\n"
           "-?, -h, -help\n"
           "   Displays program execution requirements and command-line parameter help\n"
           "-download\n"
           "   Starts a full client download specified by -uuid and -platform\n"
           "-patch\n"
           "   Updates game files for the game specified by -uuid and -platform\n"
           "-repair\n"
           "   Attempts to fix a downloaded game by downloading missing files and cleaning "
           "scripts\n"
           "-uuid <uuid>\n"
           "   Required by -download, -patch, -repair, and -start to specify the target game\n"
           "-log <file>\n"
           "   Specifies output file the portal will use for logging events and errors\n"
           "   Default is kel.log\n"
           "-platform <windows|mac|linux>\n"
           "   Specifies the desired operating system for downloads\n"
           "\n";
}
