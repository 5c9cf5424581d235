/*
 * Converts a client's QVariant to an int only when its value fits, choosing the comparison by the
 * variant's stored type so that each kind is compared in a type wide enough to hold it. The
 * saturated form builds on this: it reads a refused value again as a double and clamps only values
 * past an end of the int range.
 */
#include "ClientInteger.h"

#include <QString>
#include <cmath>

std::optional<int> clientInteger(const QVariant& value, int low, int high)
{
    bool ok = false;
    // Bool is refused here even though Qt would convert it to 0 or 1.
    switch (value.typeId()) {
    case QMetaType::Bool:
        return std::nullopt;
    case QMetaType::Double:
    case QMetaType::Float: {
        // A fraction rounds half away from zero (2.5 gives 3), while NaN and infinities fail
        // isfinite and are refused.
        const double rounded = std::round(value.toDouble());
        if (std::isfinite(rounded) && rounded >= low && rounded <= high)
            return static_cast<int>(rounded);
        return std::nullopt;
    }
    case QMetaType::ULongLong:
    case QMetaType::ULong:
    case QMetaType::UInt: {
        const qulonglong number = value.toULongLong(&ok);
        // The check high >= 0 is needed first, because a negative high cast to qulonglong becomes
        // huge and would let 5 through when high is -1. After number <= high, the cast to
        // qlonglong cannot overflow.
        if (ok && high >= 0 && number <= static_cast<qulonglong>(high) && static_cast<qlonglong>(number) >= low)
            return static_cast<int>(number);
        return std::nullopt;
    }
    case QMetaType::QString: {
        // Trimming accepts " 42 ". A fractional text such as "4.5" fails toLongLong and is refused
        // rather than rounded.
        const qlonglong number = value.toString().trimmed().toLongLong(&ok);
        if (ok && number >= low && number <= high)
            return static_cast<int>(number);
        return std::nullopt;
    }
    default: {
        // An invalid QVariant leaves ok false and is refused.
        const qlonglong number = value.toLongLong(&ok);
        if (ok && number >= low && number <= high)
            return static_cast<int>(number);
        return std::nullopt;
    }
    }
}

std::optional<int> clientIntegerSaturated(const QVariant& value)
{
    if (const std::optional<int> exact = clientInteger(value))
        return exact;
    if (value.typeId() == QMetaType::Bool)
        return std::nullopt;
    // Refused above yet readable as a number: only one beyond the int range saturates.
    bool ok = false;
    // For example, "3000000000" is refused above but reads as 3e9 here and gives INT_MAX. "abc"
    // fails the read and gives nullopt.
    const double number = value.typeId() == QMetaType::QString ? value.toString().trimmed().toDouble(&ok)
                                                               : value.toDouble(&ok);
    if (!ok)
        return std::nullopt;
    if (number > INT_MAX)
        return INT_MAX;
    if (number < INT_MIN)
        return INT_MIN;
    // The value is within range yet was refused above, as with "4.5" or NaN, where every
    // comparison is false.
    return std::nullopt;
}
