#include "FixedNumber.h"

void appendFixedNumber(QByteArray& out, double value, int decimals)
{
    out += QByteArray::number(value, 'f', decimals);
}
