#include "download/progress.h"

#include <limits>

quint64 ProgressPercent(quint64 received, quint64 size)
{
    if (received >= size)
        return 100;
    // received * 100 would overflow only for sizes no real file has; divide
    // the size first then.
    if (received > std::numeric_limits<quint64>::max() / 100)
        return qMin<quint64>(100, received / (size / 100));
    return received * 100 / size;
}

QString ProgressLine(const QString& path, quint64 received, quint64 size)
{
    if (size == 0)
        return QStringLiteral("Downloading ") + path;
    // One-pass arg(): a "%1" inside the path must not be replaced again.
    return QStringLiteral("Downloading %1: %2%")
        .arg(path, QString::number(ProgressPercent(received, size)));
}
