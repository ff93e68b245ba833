/*
 * Formats byte counts for display: Speed builds on Text, while WholeMiB does its own rounding.
 */
#include "base/bytesize.h"

#include <limits>

namespace ByteSize {

QString Text(quint64 bytes, const QLocale& locale)
{
    // The formatter takes a signed count, so a larger value is capped here instead of turning
    // negative.
    const quint64 largest = quint64(std::numeric_limits<qint64>::max());
    return locale.formattedDataSize(qint64(qMin(bytes, largest)), 1, QLocale::DataSizeIecFormat);
}

QString Speed(quint64 bytesPerSecond, const QLocale& locale)
{
    return Text(bytesPerSecond, locale) + QStringLiteral("/s");
}

QString WholeMiB(quint64 bytes)
{
    // The remainder is tested apart, so even the largest count cannot overflow: 1048577 bytes give
    // 1 + 1 = 2.
    const quint64 mib = bytes / (quint64(1) << 20) + (bytes % (quint64(1) << 20) != 0 ? 1 : 0);
    return QStringLiteral("%1 MiB").arg(mib);
}

} // namespace ByteSize
