#pragma once

#include <string>

// The action the command line asks for; also the mode of the download dialog.
enum class DownloadMode
{
    None = 0,
    Download = 1,
    Patch = 2,
    Repair = 3
};

// The one settings record of a run. Built from the defaults, kel_portal.ini
// and the command line during start-up, read-only afterwards. Strings hold
// the bytes exactly as the file or the command line supplied them.
struct PortalSettings
{
    DownloadMode nDownloadMode = DownloadMode::None;
    int nWebPort = 80;
    // Files a download run fetches at once ("connections" under [web],
    // held to 1..16), each on a connection of its own. Eight: over a far
    // link every file costs a round trip before its first byte, and with
    // six connections a game of many small files waited on those more than
    // on the line.
    int nConnections = 8;
    // The cap on the speed of every download together, in KiB/s ("max_speed"
    // under [web]); 0: none.
    int nMaxSpeed = 0;
    std::string strUuid;
    std::string strIniFile;
    std::string strLogFile;
    std::string strWebUrl = "127.0.0.1";
    bool bStart = false;
    // [security] public_key: base64 of the publisher's raw Ed25519 public
    // key. When set, only a signed library is used and files are checked by
    // SHA-256; only a settings file without the line keeps unsigned
    // publishing working.
    std::string strPublicKey;
    // The public_key line is in the settings file, whatever its value: a
    // line that is empty, "" or only a comment refuses every library
    // rather than meaning "unsigned".
    bool bPublicKeyLine = false;
    // A key is asked for: the line is there, or a value was set otherwise.
    bool KeyConfigured() const { return bPublicKeyLine || !strPublicKey.empty(); }
    // [web] mirrors: further base URLs asked in order after url/port when a
    // request fails there, as written in the file (see Mirrors::Parse).
    std::string strMirrors;
    // The mirrors line was longer than the settings reader takes, so it was
    // not read: the log says so rather than lose it without a word.
    bool bMirrorsLineTooLong = false;
    // [web] ca_file: a PEM file of certificates trusted for https:// besides
    // the system's.
    std::string strCaFile;
};
