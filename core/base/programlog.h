#pragma once

#include <cstddef>
#include <string>

// The program log: a plain-text file, one "Server: [timestamp] message" line
// per event, opened for appending and closed again for every line.

// Default log file name, in the working directory.
extern const std::string strDefaultLog;
// Path of the log file in use; replaced once by SetupProgramLog.
extern std::string strProgramLog;
// Switched off for good when no log file can be used.
extern bool bLoggingEnabled;

constexpr std::size_t kLogTimestampSize = 32;

// Writes the current local time as "%Y-%m-%d %H:%M:%S" into buffer.
void FormatLogTimestamp(char (&buffer)[kLogTimestampSize]);

// Appends one line to the log. Returns 0 when it was written, 1 when not:
// logging is off (silently), or the file could not be opened ("Failed to
// log: " and the message on standard output).
int WriteLog(const std::string& message);

// Chooses the log file for this run, falling back to the default name when
// the requested one cannot be written, and writes the banner. Returns 0 when
// a log file is in use, 1 when logging is now off.
int SetupProgramLog(const std::string& requested);
