#include "FixedNumber.h"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace {

using uint128 = unsigned __int128;

constexpr int maximumDecimals = 20;
// A double is mantissa * 2^(field - bias - 52), with the leading 1 bit implied unless field is 0.
constexpr int mantissaBits = 52;
constexpr int exponentBias = 1023;
// The fast path holds the integer part in a uint64; from 2^63 on (and for inf and NaN) Qt's text is
// written instead.
constexpr int integerBitLimit = 63;

constexpr uint64_t powerOf5(int n)
{
    uint64_t p = 1;
    for (int i = 0; i < n; ++i)
        p *= 5;
    return p;
}

// 5^20 < 2^47, so a 53-bit mantissa times any of them fits a 64 x 64 -> 128-bit product.
constexpr uint64_t powersOf5[maximumDecimals + 1] = {powerOf5(0), powerOf5(1), powerOf5(2), powerOf5(3), powerOf5(4),
    powerOf5(5), powerOf5(6), powerOf5(7), powerOf5(8), powerOf5(9), powerOf5(10), powerOf5(11), powerOf5(12),
    powerOf5(13), powerOf5(14), powerOf5(15), powerOf5(16), powerOf5(17), powerOf5(18), powerOf5(19), powerOf5(20)};

constexpr uint64_t tenToThe10 = 10000000000ull;
constexpr uint64_t fiveToThe10 = 9765625ull; // 10^10 = 2^10 * 5^10

// q / 10^10 for q < 2^74 without a 128-bit division: floor(floor(q / 2^10) / 5^10).
inline uint64_t dividedByTenToThe10(uint128 q)
{
    return static_cast<uint64_t>(q >> 10) / fiveToThe10;
}

struct DigitPairs {
    char text[200];
    constexpr DigitPairs() : text()
    {
        for (int i = 0; i < 100; ++i) {
            text[2 * i] = static_cast<char>('0' + i / 10);
            text[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
};
constexpr DigitPairs digitPairs;

inline void writeTwoDigits(char* p, uint32_t v)
{
    std::memcpy(p, digitPairs.text + 2 * v, 2);
}

// v < 10^4 as four digits.
inline void writeFourDigits(char* p, uint32_t v)
{
    writeTwoDigits(p, v / 100);
    writeTwoDigits(p + 2, v % 100);
}

// v < 10^10 as ten digits; split into independent pieces so that the divisions run side by side.
inline void writeTenDigits(char* p, uint64_t v)
{
    const auto low8 = static_cast<uint32_t>(v % 100000000);
    writeTwoDigits(p, static_cast<uint32_t>(v / 100000000));
    writeFourDigits(p + 2, low8 / 10000);
    writeFourDigits(p + 6, low8 % 10000);
}

// v < 10^count as `count` digits, zero-padded; count 1 to 10.
inline void writePaddedDigits(char* p, uint64_t v, int count)
{
    if (count == 10) {
        writeTenDigits(p, v);
        return;
    }
    char* end = p + count;
    while (end - p >= 2) {
        end -= 2;
        writeTwoDigits(end, static_cast<uint32_t>(v % 100));
        v /= 100;
    }
    if (end != p)
        *p = static_cast<char>('0' + v);
}

// A finite |value| < 2^63 as an integer part and the fraction's first `decimals` digits, rounded
// half up on the exact binary value: fraction digits = round(F * 10^d / 2^s) where the fraction
// is F / 2^s, computed as F * 5^d / 2^(s - d).
struct FixedDigits {
    uint64_t integer;
    uint128 fraction; // < 10^decimals
};

FixedDigits fixedDigits(uint64_t mantissa, int binaryExponent, int decimals)
{
    if (binaryExponent >= 0)
        return {mantissa << binaryExponent, 0};
    const int fractionBits = -binaryExponent;
    uint64_t integer = 0;
    uint64_t fraction = mantissa;
    if (fractionBits < 64) {
        integer = mantissa >> fractionBits;
        fraction = mantissa & ((uint64_t(1) << fractionBits) - 1);
    }
    const uint128 scaled = static_cast<uint128>(fraction) * powersOf5[decimals];
    const int shift = fractionBits - decimals;
    if (shift <= 0)
        return {integer, scaled << -shift}; // exact: the fraction has no more than `decimals` binary places
    // scaled < 2^100, so from a shift of 101 on it is below one half of the last digit.
    if (shift > 100)
        return {integer, 0};
    uint128 digits = scaled >> shift;
    const uint128 rest = scaled - (digits << shift);
    if (rest >= (static_cast<uint128>(1) << (shift - 1)))
        ++digits;
    if (digits == static_cast<uint128>(powersOf5[decimals]) << decimals) {
        ++integer;
        digits = 0;
    }
    return {integer, digits};
}

} // namespace

void appendFixedNumber(QByteArray& out, double value, int decimals)
{
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const int exponentField = static_cast<int>((bits >> mantissaBits) & 0x7FF);
    if (exponentField - exponentBias >= integerBitLimit || decimals < 1 || decimals > maximumDecimals) {
        out += QByteArray::number(value, 'f', decimals);
        return;
    }
    const uint64_t fieldMantissa = bits & ((uint64_t(1) << mantissaBits) - 1);
    const uint64_t mantissa = exponentField ? fieldMantissa | (uint64_t(1) << mantissaBits) : fieldMantissa;
    const int binaryExponent = (exponentField ? exponentField : 1) - exponentBias - mantissaBits;
    const FixedDigits digits = fixedDigits(mantissa, binaryExponent, decimals);

    // Qt writes a minus for every value below zero, even one that rounds to zero, but not for -0.0.
    char text[48];
    text[0] = '-';
    char* p = text + (value < 0); // without a branch: signs of measured values are unpredictable
    p = std::to_chars(p, p + 20, digits.integer).ptr;
    *p++ = '.';
    if (decimals > 10) {
        const uint64_t high = dividedByTenToThe10(digits.fraction);
        writePaddedDigits(p, high, decimals - 10);
        writeTenDigits(p + decimals - 10, static_cast<uint64_t>(digits.fraction - static_cast<uint128>(high) * tenToThe10));
    } else {
        writePaddedDigits(p, static_cast<uint64_t>(digits.fraction), decimals);
    }
    out.append(text, p + decimals - text);
}
