#pragma once

#include <QLocale>
#include <QString>

// Byte counts as every line, tile and panel of the launcher writes them:
// binary units with one decimal ("512 bytes", "1.0 KiB", "3.1 MiB",
// "1.2 GiB"), and a speed as the same text with "/s". The digits follow the
// locale, by default the application's, which the widgets use too, so a
// tile and the downloads panel say the same.
namespace ByteSize {

QString Text(quint64 bytes, const QLocale& locale = QLocale());
QString Speed(quint64 bytesPerSecond, const QLocale& locale = QLocale());

// A bound or a shortfall in whole MiB, rounded up, so it is never less
// than the truth: "256 MiB", "1 MiB" for a single byte.
QString WholeMiB(quint64 bytes);

} // namespace ByteSize
