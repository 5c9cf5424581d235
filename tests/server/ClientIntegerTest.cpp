/*
 * Tests two helpers that turn a QVariant sent by a client into an int. clientInteger returns
 * nothing when the value is outside int or outside the given inclusive bounds, and
 * clientIntegerSaturated clamps to INT_MIN or INT_MAX instead. Wide integers are range-checked
 * before any narrowing. Fractional numbers round half away from zero, text must be a trimmed whole
 * number, and NaN, booleans, null and non-integral text are refused by both.
 */
#include "ClientInteger.h"

#include <QString>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace {

using Maybe = std::optional<int>;
// The empty optional, meaning the value is refused.
const Maybe none;

} // namespace

TEST(ClientInteger, RangeCheckedAsTheNumberSentNeverNarrowed)
{
    // Infinities saturate to the int limits, but NaN is refused even by the saturating form.
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* what;
        QVariant value;
        Maybe exact;     // clientInteger over the whole int range
        Maybe saturated; // clientIntegerSaturated
    } cases[] = {
        {"int", 7, 7, 7},
        {"qulonglong 2^32+1", QVariant(4294967297ull), none, INT_MAX},
        {"qlonglong 2^32+1", QVariant(4294967297ll), none, INT_MAX},
        {"qlonglong -(2^32+1)", QVariant(-4294967297ll), none, INT_MIN},
        {"qulonglong max", QVariant(std::numeric_limits<qulonglong>::max()), none, INT_MAX},
        {"uint beyond int", QVariant(4000000000u), none, INT_MAX},
        {"qulonglong INT_MAX", QVariant(qulonglong(INT_MAX)), INT_MAX, INT_MAX},
        {"qlonglong INT_MIN", QVariant(qlonglong(INT_MIN)), INT_MIN, INT_MIN},
        {"double 2.6", 2.6, 3, 3},
        {"double -2.6", -2.6, -3, -3},
        {"float 2.5", 2.5f, 3, 3},
        {"double 1e12", 1e12, none, INT_MAX},
        {"double -1e12", -1e12, none, INT_MIN},
        {"NaN", std::nan(""), none, none},
        {"inf", inf, none, INT_MAX},
        {"-inf", -inf, none, INT_MIN},
        {"text 30", QStringLiteral("30"), 30, 30},
        {"text ' 12 '", QStringLiteral(" 12 "), 12, 12},
        {"text 2^32+1", QStringLiteral("4294967297"), none, INT_MAX},
        {"text -(2^32+1)", QStringLiteral("-4294967297"), none, INT_MIN},
        {"text 2.5", QStringLiteral("2.5"), none, none},
        {"text word", QStringLiteral("many"), none, none},
        {"empty text", QString(), none, none},
        {"true", true, none, none},
        {"false", false, none, none},
        {"null", QVariant(), none, none},
    };
    // Every case is checked against both helpers.
    for (const auto& c : cases) {
        EXPECT_EQ(clientInteger(c.value), c.exact) << c.what;
        EXPECT_EQ(clientIntegerSaturated(c.value), c.saturated) << c.what;
    }
}

// Rounding comes before the range check. For example 60.4 rounds to 60 and passes, 60.5 rounds to
// 61 and fails, 0.5 rounds to 1 and passes, and 0.4 rounds to 0 and fails.
TEST(ClientInteger, BoundsAreInclusive)
{
    // An unsigned 0 is compared as zero against negative bounds, so it fails -10..-1, while
    // qlonglong -1 passes.
    const struct {
        QVariant value;
        int low;
        int high;
        Maybe expected;
    } cases[] = {
        {1, 1, 60, 1},
        {60, 1, 60, 60},
        {0, 1, 60, none},
        {61, 1, 60, none},
        {QVariant(60ull), 1, 60, 60},
        {QVariant(61ull), 1, 60, none},
        {QVariant(0ull), 1, 60, none},
        {QStringLiteral("60"), 1, 60, 60},
        {QStringLiteral("61"), 1, 60, none},
        {60.4, 1, 60, 60},
        {60.5, 1, 60, none},
        {0.5, 1, 60, 1},
        {0.4, 1, 60, none},
        {65535, 1, 65535, 65535},
        {QVariant(0ull), -10, -1, none},
        {QVariant(-1ll), -10, -1, -1},
        {-11, -10, -1, none},
    };
    // The failure message prints the value and its bounds.
    for (const auto& c : cases)
        EXPECT_EQ(clientInteger(c.value, c.low, c.high), c.expected)
            << c.value.toString().toStdString() << " in " << c.low << ".." << c.high;
}
