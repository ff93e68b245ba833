/*
 * Turns numeric platform codes into names at run time, while the build's own platform and client
 * file name are fixed by the preprocessor.
 */
#include "base/platform.h"

const char* PlatformName(int platform)
{
    // A code outside the enum, say 7, is "unknown" too.
    switch (static_cast<Platform>(platform)) {
    case Platform::Windows:
        return "windows";
    case Platform::Linux:
        return "linux";
    case Platform::Mac:
        return "mac";
    default:
        return "unknown";
    }
}

Platform CurrentPlatform()
{
#if defined(Q_OS_WIN)
    return Platform::Windows;
#elif defined(Q_OS_MACOS)
    return Platform::Mac;
#elif defined(Q_OS_LINUX)
    return Platform::Linux;
#else
    return Platform::Unknown;
#endif
}

QString ClientProgramName()
{
#if defined(Q_OS_WIN)
    return QStringLiteral("kel_client.exe");
#else
    return QStringLiteral("kel_client");
#endif
}
