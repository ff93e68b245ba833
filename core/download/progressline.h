#pragma once

#include <QString>
#include <QtGlobal>

// Whole percentage of size that received stands for, in unsigned 64-bit
// integer arithmetic with the fraction dropped, at most 100. size must not
// be 0.
quint64 ProgressPercent(quint64 received, quint64 size);

// The progress text of a transfer: "Downloading <path>: <percent>%", or
// "Downloading <path>" when the expected size is unknown (0).
QString ProgressLine(const QString& path, quint64 received, quint64 size);
