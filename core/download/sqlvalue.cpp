#include "download/sqlvalue.h"

#include <limits>

quint64 ReadUnsigned(const QVariant& value)
{
    if (value.isNull())
        return 0;
    switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float: {
        // Converting a real outside the integer range is undefined, so the
        // range is checked first (NaN fails the first comparison).
        const double real = value.toDouble();
        if (!(real >= 1.0))
            return 0;
        if (real >= 18446744073709551615.0)
            return std::numeric_limits<quint64>::max();
        return quint64(real);
    }
    case QMetaType::LongLong:
    case QMetaType::Int: {
        const qlonglong number = value.toLongLong();
        return number < 0 ? 0 : quint64(number);
    }
    default: {
        bool ok = false;
        const quint64 number = value.toULongLong(&ok);
        return ok ? number : 0;
    }
    }
}
