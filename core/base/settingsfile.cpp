#include "base/settingsfile.h"

#include "base/console.h"
#include "base/inilines.h"
#include "base/programlog.h"

#include <boost/filesystem/path.hpp>
#include <iniparser.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

// The reader reports a missing file and syntax errors on stderr; the
// launcher stays silent about both.
int IgnoreReaderMessage(const char*, ...)
{
    return 0;
}

bool ReadWholeFile(const std::string& name, std::string& text)
{
    std::FILE* file = std::fopen(name.c_str(), "rb");
    if (!file)
        return false;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, got);
    const bool ok = !std::ferror(file);
    std::fclose(file);
    return ok;
}

#if defined(__linux__)
// Hands the cleaned text to the reader, which only loads named files, through
// an anonymous in-memory file, so that nothing is written to disk.
dictionary* LoadFromMemory(const std::string& text)
{
    const int fd = memfd_create("kel_portal.ini", MFD_CLOEXEC);
    if (fd < 0)
        return nullptr;
    dictionary* dict = nullptr;
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n <= 0)
            break;
        written += std::size_t(n);
    }
    if (written == text.size()) {
        const std::string procName = "/proc/self/fd/" + std::to_string(fd);
        dict = iniparser_load(procName.c_str());
    }
    ::close(fd);
    return dict;
}
#else
dictionary* LoadFromMemory(const std::string&)
{
    return nullptr;
}
#endif

// Null when the file is missing or cannot be read. The keys of lines left
// out for their length go to tooLong.
dictionary* LoadIniFile(const std::string& name, std::vector<std::string>* tooLong)
{
    std::string text;
    if (!ReadWholeFile(name, text))
        return nullptr;
    if (dictionary* dict = LoadFromMemory(BlankRejectedIniLines(text, tooLong)))
        return dict;
    tooLong->clear();
    return iniparser_load(name.c_str());
}

} // namespace

int ConvertLikeAtoi(const char* text)
{
    // strtol in base 10 is what atoi does here, without atoi's undefined
    // behaviour for out-of-range numbers.
    return static_cast<int>(std::strtol(text, nullptr, 10));
}

int LoadSettingsFile(const std::string& fileName, PortalSettings& settings)
{
    const std::string name = boost::filesystem::path(fileName).string();
    iniparser_set_error_callback(IgnoreReaderMessage);
    std::vector<std::string> tooLong;
    dictionary* dict = LoadIniFile(name, &tooLong);
    if (!dict)
        return 0;
    settings.bMirrorsLineTooLong =
        std::find(tooLong.begin(), tooLong.end(), "mirrors") != tooLong.end();
    try {
        settings.strIniFile = name;
        PrintLine("Parsing " + settings.strIniFile);
        settings.strLogFile = iniparser_getstring(dict, "portal:log", strDefaultLog.c_str());
        // The reader's own integer lookup takes hexadecimal and octal forms;
        // the port follows the atoi rule instead.
        const char* port = iniparser_getstring(dict, "web:port", nullptr);
        settings.nWebPort = port ? ConvertLikeAtoi(port) : 80;
        settings.strWebUrl = iniparser_getstring(dict, "web:url", "127.0.0.1");
        // More than a few connections gain nothing on one server and look
        // like abuse to it; out-of-range values are held to the range.
        if (const char* connections = iniparser_getstring(dict, "web:connections", nullptr))
            settings.nConnections = std::clamp(ConvertLikeAtoi(connections), 1, 16);
        // Read by the atoi rule; a negative cap means none, and one beyond
        // what an int holds is the most it holds (no link comes near).
        if (const char* speed = iniparser_getstring(dict, "web:max_speed", nullptr))
            settings.nMaxSpeed = int(std::clamp<long long>(std::strtoll(speed, nullptr, 10), 0,
                                                           std::numeric_limits<int>::max()));
        settings.strCaFile = iniparser_getstring(dict, "web:ca_file", "");
        settings.strMirrors = iniparser_getstring(dict, "web:mirrors", "");
        settings.strPublicKey = iniparser_getstring(dict, "security:public_key", "");
        // Present but empty (or only a comment, or "") is not absent.
        settings.bPublicKeyLine = iniparser_find_entry(dict, "security:public_key") != 0;
    } catch (...) {
        PrintLine("Error encountered while parsing " + settings.strIniFile);
        iniparser_freedict(dict);
        return 1;
    }
    iniparser_freedict(dict);
    return 0;
}
