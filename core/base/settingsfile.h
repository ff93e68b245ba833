#pragma once

#include "base/portalsettings.h"

#include <string>

// Reads the configuration file into settings: "portal:log" (default
// "kel.log"), "web:port" (default 80) and "web:url" (default "127.0.0.1"),
// and the other keys of PortalSettings; for "security:public_key" also
// whether the line is there at all (bPublicKeyLine).
// A missing or unreadable file is silently skipped and leaves settings as
// they are. Returns 0 when start-up may go on, 1 when taking the values out
// of a loaded file failed.
int LoadSettingsFile(const std::string& fileName, PortalSettings& settings);

// The C library's atoi rule: leading blanks, an optional sign, then the
// decimal digits up to the first other character; no digits give 0.
int ConvertLikeAtoi(const char* text);
