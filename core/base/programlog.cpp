/*
 * Appends timestamped lines to a log file whose path and on/off switch are globals.
 * SetupProgramLog sets the path and tests it by logging the banner through WriteLog, whose result
 * decides whether to fall back. It changes those globals without WriteLog's lock, so it has to
 * finish before other threads log.
 */
#include "base/programlog.h"

#include "base/console.h"

#include <boost/filesystem/path.hpp>

#include <cstdio>
#include <ctime>
#include <mutex>

// Defined in this order so that strProgramLog starts as a copy of the
// default name.
const std::string strDefaultLog = "kel.log";
std::string strProgramLog = strDefaultLog;
bool bLoggingEnabled = true;

namespace {

const char kBanner[] = "K/E/L Vevide version 1.0";
const char kSeparator[] = "-----------------------------------------------------------------------";

} // namespace

void FormatLogTimestamp(char (&buffer)[kLogTimestampSize])
{
    // Stays empty when either call below fails; the log line then starts with "Server: []".
    buffer[0] = '\0';
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!localtime_r(&now, &local))
        return;
    if (std::strftime(buffer, kLogTimestampSize, "%Y-%m-%d %H:%M:%S", &local) == 0)
        buffer[0] = '\0';
}

int WriteLog(const std::string& message)
{
    // Download workers log too: one line at a time, whole.
    static std::mutex lock;
    const std::lock_guard<std::mutex> guard(lock);
    if (!bLoggingEnabled)
        return 1;
    std::FILE* file = std::fopen(strProgramLog.c_str(), "a");
    if (!file) {
        PrintLine("Failed to log: " + message);
        return 1;
    }
    char timestamp[kLogTimestampSize];
    FormatLogTimestamp(timestamp);
    const std::string line = "Server: [" + std::string(timestamp) + "] " + message + "\n";
    std::fwrite(line.data(), 1, line.size(), file);
    std::fflush(file);
    std::fclose(file);
    return 0;
}

int SetupProgramLog(const std::string& requested)
{
    strProgramLog = boost::filesystem::path(requested).string();
    PrintLine("Using program log: " + strProgramLog);
    int result = WriteLog(kBanner);
    if (result == 1) {
        PrintLine("Warning: Log strProgramLog " + strProgramLog + " is invalid.");
        // The retry goes one level deep at most: if "bad/x.log" cannot be opened, the second call
        // gets "kel.log", and should that fail too, this test is false and logging goes off.
        if (requested != strDefaultLog) {
            result = SetupProgramLog(strDefaultLog);
        } else {
            PrintLine("Warning: Logging will not be available for this run");
            bLoggingEnabled = false;
        }
    }
    WriteLog(kSeparator);
    return result;
}
