#include "base/platform.h"

const char* PlatformName(int platform)
{
    switch (platform) {
    case Windows:
        return "windows";
    case Linux:
        return "linux";
    case Mac:
        return "mac";
    default:
        return "unknown";
    }
}

Platform CurrentPlatform()
{
#if defined(Q_OS_WIN)
    return Windows;
#elif defined(Q_OS_MACOS)
    return Mac;
#elif defined(Q_OS_LINUX)
    return Linux;
#else
    return Unknown;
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
