#pragma once

#include <QVariant>
#include <QtGlobal>

// An unsigned 64-bit column value as the download step reads it: NULL,
// text that is not a number, and negative numbers read as 0; a real number
// is truncated and held within the range instead of overflowing.
quint64 ReadUnsigned(const QVariant& value);
