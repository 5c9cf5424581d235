/*
 * Checks that appendFixedNumber writes the same fixed-point text as QByteArray::number with format
 * 'f' for the same double and the same number of decimals. Each case goes through fixed(), which
 * appends to a one-byte prefix and then removes it. Each result is then compared by
 * mismatchesWithQt. That function reports only the first five differences, using a counter that
 * the caller shares across calls. The tests cover hand-picked edge values, exact binary ties near
 * the last written digit, and several hundred thousand random floats and doubles.
 */
#include "FixedNumber.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <random>

namespace {

QByteArray fixed(double value, int decimals)
{
    // Starting from a non-empty array makes appendFixedNumber append after existing bytes. mid(1)
    // then keeps only the appended text.
    QByteArray text("x");
    appendFixedNumber(text, value, decimals);
    return text.mid(1);
}

// 1 when the text differs from Qt's; the first few differences are reported.
int mismatchesWithQt(double value, int decimals, int& reported)
{
    const QByteArray ours = fixed(value, decimals);
    const QByteArray qt = QByteArray::number(value, 'f', decimals);
    if (ours == qt)
        return 0;
    // reported is shared across calls, so only the first five mismatches of a test print a
    // message. Every mismatch still returns 1, so callers that sum the results see all of them.
    if (reported++ < 5)
        ADD_FAILURE() << "value " << QByteArray::number(value, 'g', 17).constData() << " decimals " << decimals << ": "
                      << ours.constData() << " instead of " << qt.constData();
    return 1;
}

} // namespace

TEST(FixedNumber, WritesQtsTextForEdgeCases)
{
    const double floatMax = std::numeric_limits<float>::max();
    // The values include signed zeros and tiny values just above or below what 20 decimals can
    // show. There are powers of two whose exact expansions end near the last digit, and values
    // just under a power of ten, where rounding carries into a new leading digit. Values around
    // 2^53 and 2^63, the float and double limits, infinity and NaN complete the list.
    const double values[] = {
        0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 0.1, -0.1, 1e-30, -1e-30, -1e-21, 5e-21, -5e-21, 6e-21, -6e-21,
        5e-11, 4.9999999999e-11, -5e-11,
        std::ldexp(1.0, -21), -std::ldexp(1.0, -21), 3 * std::ldexp(1.0, -22), std::ldexp(1.0, -34), std::ldexp(1.0, -35),
        std::ldexp(1.0, -67), std::ldexp(1.0, -68), std::ldexp(1.0, -66) * 3, std::ldexp(1.0, -100), std::ldexp(1.0, -126),
        std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
        std::numeric_limits<double>::min(), std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::min(),
        9.99999999999999999999, 9.9999999999999996, 99.999999999999986, 0.99999999999999989, -0.99999999999999989,
        999999.99999999988, std::nextafter(10.0, 0.0), std::nextafter(1000.0, 0.0), std::nextafter(1.0, 0.0),
        0.999999999995, 0.99999999999499989, 12.3f, -4999.99951171875, 5000.0f, -0.0001f,
        std::ldexp(1.0, 53), std::ldexp(1.0, 53) + 2, std::ldexp(1.0, 62) * 1.5, std::nextafter(std::ldexp(1.0, 63), 0.0),
        std::ldexp(1.0, 63), -std::ldexp(1.0, 63), 1e19, 1e300, -1e300, floatMax, -floatMax,
        std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity(), std::nan(""),
    };
    int reported = 0;
    for (const double value : values) {
        // Each value is checked at every decimal count from 1 to 20. Failures surface through
        // ADD_FAILURE, so the returned count is not needed here.
        for (int decimals = 1; decimals <= 20; ++decimals)
            mismatchesWithQt(value, decimals, reported);
    }
    // k * 2^-n around the last digit: exact ties and their neighbours.
    for (int n = 1; n <= 80; ++n) {
        // With odd k, k * 2^-n has its last binary digit at 2^-n, so as n runs to 80 the ties fall
        // before, on and beyond the 20th decimal. For example, k=1 and n=2 give 0.25, an exact tie
        // at one decimal.
        for (const double k : {1.0, 3.0, 5.0, 7.0, 1025.0}) {
            const double tie = k * std::ldexp(1.0, -n);
            // Besides the tie and its negation, the adjacent doubles toward 0 and toward 1 are
            // checked. For ties above 1, both of these neighbours lie below the tie.
            for (const double v : {tie, -tie, std::nextafter(tie, 0.0), std::nextafter(tie, 1.0)}) {
                for (int decimals = 1; decimals <= 20; ++decimals)
                    mismatchesWithQt(v, decimals, reported);
            }
        }
    }
}

TEST(FixedNumber, RoundsExactTiesAwayFromZeroAndKeepsQtsSigns)
{
    // Exact ties such as 0.25 round away from zero. A negative value that rounds to all zeros
    // keeps its '-', while -0.0 itself is written without one.
    const struct {
        double value;
        int decimals;
        const char* text;
    } cases[] = {
        {std::ldexp(1.0, -21), 20, "0.00000047683715820313"}, // ...203125: to_chars would give ...20312
        {-std::ldexp(1.0, -21), 20, "-0.00000047683715820313"},
        {0.25, 1, "0.3"},
        {-0.25, 1, "-0.3"},
        {-0.0, 20, "0.00000000000000000000"},
        {-1e-30, 20, "-0.00000000000000000000"},
        {-6e-21, 20, "-0.00000000000000000001"},
        {9.99999999999999999999, 20, "10.00000000000000000000"},
        {0.1, 20, "0.10000000000000000555"},
        {12.3f, 10, "12.3000001907"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fixed(c.value, c.decimals), QByteArray(c.text)) << c.text;
}

TEST(FixedNumber, WritesQtsTextForRandomFloatsAndDoubles)
{
    // A fixed seed makes every run draw the same numbers, so a failure can be reproduced.
    std::mt19937_64 random(20240611);
    int reported = 0;
    int mismatches = 0;
    // Every finite float bit pattern is equally likely: all exponents, denormals and both signs.
    for (int i = 0; i < 300000; ++i) {
        // The cast keeps the low 32 of random()'s 64 bits. memcpy reinterprets them as a float
        // without reading through a pointer of another type.
        const uint32_t bits = static_cast<uint32_t>(random());
        float f;
        std::memcpy(&f, &bits, sizeof f);
        // Infinities and NaNs are skipped here because the edge-case test already checks them.
        if (!std::isfinite(f))
            continue;
        // The float is widened to double exactly, so the digits past float precision are the
        // float's own exact expansion.
        mismatches += mismatchesWithQt(f, 10, reported) + mismatchesWithQt(f, 20, reported);
    }
    // Plate forces and moments, the values written most.
    std::uniform_real_distribution<float> force(-5000.0f, 5000.0f);
    for (int i = 0; i < 1000000; ++i) {
        // Drawing a float and widening it gives doubles with at most 24 significant bits, like the
        // float values this writer mostly receives.
        const double f = force(random);
        mismatches += mismatchesWithQt(f, 10, reported) + mismatchesWithQt(f, 20, reported);
    }
    // Doubles with full mantissas, from below half the last digit to beyond 2^63.
    std::uniform_int_distribution<int> exponent(-80, 64);
    for (int i = 0; i < 600000; ++i) {
        // Shifting right by 11 keeps 53 random bits, and scaling by 2^-53 puts the mantissa in [0,
        // 1).
        const double mantissa = std::ldexp(static_cast<double>(random() >> 11), -53);
        // The low bit of a fresh draw picks the sign, so both signs appear about equally often.
        const double d = std::ldexp(random() & 1 ? mantissa : -mantissa, exponent(random));
        mismatches += mismatchesWithQt(d, 10, reported) + mismatchesWithQt(d, 20, reported);
    }
    // The mismatches are summed so that the test fails even after the five printed reports are
    // used up.
    EXPECT_EQ(mismatches, 0);
}
