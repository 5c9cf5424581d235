#pragma once

#include <QByteArray>

// Appends the value in fixed notation with exactly `decimals` digits after the point, no exponent,
// byte for byte as QByteArray::number(value, 'f', decimals) writes it (exact decimal expansion,
// a tie rounded away from zero). decimals: 1 to 20.
void appendFixedNumber(QByteArray& out, double value, int decimals);
