#pragma once

#include <QString>

// Operating-system codes as the server's manifests and client names use them.
enum class Platform
{
    Unknown = 0,
    Windows = 1,
    Linux = 2,
    Mac = 3
};

// "windows", "linux", "mac", or "unknown" for any other value.
const char* PlatformName(int platform);
inline const char* PlatformName(Platform platform)
{
    return PlatformName(static_cast<int>(platform));
}

// The system this launcher was built for: the platform code it asks the
// server for and whose client builds it installs.
Platform CurrentPlatform();

// File name of the game client program: "kel_client" plus the running
// system's executable suffix (".exe" on Windows, nothing elsewhere).
QString ClientProgramName();
