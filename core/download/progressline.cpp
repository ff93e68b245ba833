#include "download/progressline.h"

#include <limits>

quint64 ProgressPercent(quint64 received, quint64 size)
{
    if (received >= size)
        return 100;
    if (received <= std::numeric_limits<quint64>::max() / 100)
        return received * 100 / size;
        // Only sizes that no real file has get here (a manifest may still state
        // them); received * 100 needs more than 64 bits then.
#if defined(__SIZEOF_INT128__)
    __extension__ typedef unsigned __int128 Wide;
    return quint64(static_cast<Wide>(received) * 100 / size);
#else
    return qMin<quint64>(99, received / (size / 100));
#endif
}

QString ProgressLine(const QString& path, quint64 received, quint64 size)
{
    if (size == 0)
        return QStringLiteral("Downloading ") + path;
    // One-pass arg(): a "%1" inside the path must not be replaced again.
    return QStringLiteral("Downloading %1: %2%")
        .arg(path, QString::number(ProgressPercent(received, size)));
}
