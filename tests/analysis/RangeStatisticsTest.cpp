/*
 * Table-driven checks of the range helpers, pinning down how each treats its start and end
 * indices. In these cases an end of -1 stands for the end of the vector and indices outside it are
 * clamped. Empty or reversed ranges give zero, NaN, -1 or nothing, depending on the helper. Each
 * row carries its inputs and expected result, and a failing row reports the helper and its range.
 */
#include "RangeStatistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

const double notANumber = std::numeric_limits<double>::quiet_NaN();
const float floatNotANumber = std::numeric_limits<float>::quiet_NaN();

// Compares doubles, NaN equal to NaN; a negative zero passes for a zero.
void expectSame(double actual, double expected, const std::string& what)
{
    if (std::isnan(expected))
        EXPECT_TRUE(std::isnan(actual)) << what << ": " << actual;
    else
        EXPECT_DOUBLE_EQ(actual, expected) << what;
}

// One call of a function that gives a double for a range.
struct ScalarCase
{
    const char* name;
    double (*function)(const QVector<float>&, int, int);
    QVector<float> x;
    int start;
    int end;
    double expected;
};

void checkScalarCases(std::initializer_list<ScalarCase> cases)
{
    for (const auto& c : cases)
        expectSame(c.function(c.x, c.start, c.end), c.expected,
                   std::string(c.name) + " over " + std::to_string(c.start) + ".." + std::to_string(c.end));
}

} // namespace

// The sum over 1..2 giving 2 shows the end is exclusive. An empty range gives NaN for the mean
// (0/0) but 0 for the variance. Variances divide by the count: {1, 2, 3, 4} has mean 2.5 and
// squared deviations summing to 5, and 5/4 = 1.25.
TEST(RangeStatistics, SumsMeansAndSpreads)
{
    checkScalarCases({
        {"rangeSum", rangeSum, {1, 2, 3}, 0, -1, 6.0},
        {"rangeSum", rangeSum, {1, 2, 3}, -4, 99, 6.0},
        {"rangeSum", rangeSum, {1, 2, 3}, 1, 2, 2.0},
        {"rangeSum", rangeSum, {1, 2, 3}, 2, 1, 0.0},
        // Accumulated in double precision: single precision would lose the 1.
        {"rangeSum", rangeSum, {1e8f, 1.0f, -1e8f}, 0, -1, 1.0},
        {"rangeMean", rangeMean, {2, 4, 9}, 0, 2, 3.0},
        {"rangeMean", rangeMean, {2, 4, 9}, 0, -1, 5.0},
        {"rangeMean", rangeMean, {2, 4, 9}, 1, 1, notANumber},
        {"rangeMean", rangeMean, {}, 0, -1, notANumber},
        // Reversed, also once the end is clamped to the size: 0 over a negative count.
        {"rangeMean", rangeMean, {2, 4, 9}, 2, 1, 0.0},
        {"rangeMean", rangeMean, {2, 4, 9}, 5, 5, 0.0},
        {"rangeVariance", rangeVariance, {1, 3}, 0, -1, 1.0},
        {"rangeVariance", rangeVariance, {1, 2, 3, 4}, 0, -1, 1.25},
        {"rangeVariance", rangeVariance, {1, 3}, 1, 1, 0.0},
        {"rangeVariance", rangeVariance, {1, 3}, 1, 0, 0.0},
        {"rangeStdDev", rangeStdDev, {1, 3}, 0, -1, 1.0},
        {"rangeStdDev", rangeStdDev, {2, 4, 4, 4, 5, 5, 7, 9}, 0, -1, 2.0},
        {"rangeStdDev", rangeStdDev, {2, 4, 4, 4, 5, 5, 7, 9}, 5, 3, 0.0},
    });
}

// The first of equal extremes wins, so {1, 3, 3, 2} gives index 1. The index is -1 when start is
// at or past the size. rangeMinAbs returns the absolute value, 1 for the sample -1.
TEST(RangeStatistics, ExtremesTakeTheFirstOccurrence)
{
    const struct {
        const char* name;
        double (*function)(const QVector<float>&, int*, int, int);
        QVector<float> x;
        int start;
        int end;
        double value;
        int index;
    } cases[] = {
        {"rangeMax", rangeMax, {1, 3, 3, 2}, 0, -1, 3.0, 1},
        {"rangeMin", rangeMin, {1, 3, 3, 2}, 1, 4, 2.0, 3},
        {"rangeMin", rangeMin, {2, 1, 1}, -3, 100, 1.0, 1},
        {"rangeMax", rangeMax, {1, 3, 3, 2}, 10, -1, 0.0, -1},
        {"rangeMax", rangeMax, {1, 3, 3, 2}, 4, 4, 0.0, -1},
        {"rangeMax", rangeMax, {}, 0, -1, 0.0, -1},
        // An empty or reversed range gives its first sample.
        {"rangeMin", rangeMin, {1, 3, 5, 2}, 2, 2, 5.0, 2},
        {"rangeMax", rangeMax, {1, 3, 5, 2}, 3, 1, 2.0, 3},
        {"rangeMinAbs", rangeMinAbs, {-5, 2, -2}, 0, -1, 2.0, 1},
        {"rangeMinAbs", rangeMinAbs, {-5, -1, 3}, 0, -1, 1.0, 1},
        {"rangeMinAbs", rangeMinAbs, {-5, 2, -2}, 2, 2, 2.0, 2},
        // NaN never replaces the best, and stays the best when it comes first.
        {"rangeMax", rangeMax, {1, floatNotANumber, 3}, 0, -1, 3.0, 2},
        {"rangeMin", rangeMin, {floatNotANumber, 1, -3}, 0, -1, notANumber, 0},
    };
    for (const auto& c : cases) {
        // Starts away from every expected index, so each case also proves the function wrote it.
        int index = -99;
        const double value = c.function(c.x, &index, c.start, c.end);
        const std::string what = std::string(c.name) + " over " + std::to_string(c.start) + ".." + std::to_string(c.end);
        expectSame(value, c.value, what);
        EXPECT_EQ(index, c.index) << what;
    }
    // A null index pointer is accepted when only the value is wanted.
    EXPECT_EQ(rangeMax({1, 7, 2}, nullptr, 0, -1), 7.0);
}

TEST(RangeStatistics, TrapezoidSumsAndTheirEnds)
{
    // Here the end is inclusive and clamped: {1, 2, 4} over 0..2 is (1+2)/2 + (2+4)/2 = 4.5, and
    // -2..1 leaves (1+2)/2 = 1.5. For the absolute sum, ends of -1 and 4 both stop like an end of
    // 2, while an end of 3, the size, reaches the last sample.
    checkScalarCases({
        // numpy.trapz([1, 2, 4]) = 4.5: the end sample is included.
        {"rangeTrapezoid", rangeTrapezoid, {1, 2, 4}, 0, 2, 4.5},
        {"rangeTrapezoid", rangeTrapezoid, {1, 2, 4}, 0, -1, 4.5},
        {"rangeTrapezoid", rangeTrapezoid, {1, 2, 4}, 0, 3, 4.5},
        {"rangeTrapezoid", rangeTrapezoid, {1, 2, 4}, -2, 1, 1.5},
        {"rangeTrapezoid", rangeTrapezoid, {1, 2, 4}, 1, 1, 0.0},
        {"rangeTrapezoid", rangeTrapezoid, {1, 2, 4}, 2, 0, 0.0},
        {"rangeTrapezoid", rangeTrapezoid, {}, 0, -1, 0.0},
        {"rangeTrapezoid", rangeTrapezoid, {-1, -3}, 0, -1, -2.0},
        // The absolute one stops before the end sample.
        {"rangeTrapezoidAbs", rangeTrapezoidAbs, {1, -2, 4}, 0, 2, 1.5},
        {"rangeTrapezoidAbs", rangeTrapezoidAbs, {1, -2, 4}, 0, 3, 4.5},
        {"rangeTrapezoidAbs", rangeTrapezoidAbs, {1, -2, 4}, 0, -1, 1.5},
        {"rangeTrapezoidAbs", rangeTrapezoidAbs, {1, -2, 4}, 0, 4, 1.5},
        {"rangeTrapezoidAbs", rangeTrapezoidAbs, {1, -2, 4}, 1, 1, 0.0},
        {"rangeTrapezoidAbs", rangeTrapezoidAbs, {1, -2, 4}, 3, 1, 0.0},
        {"rangeTrapezoidAbs", rangeTrapezoidAbs, {}, 0, -1, 0.0},
    });
}

TEST(RangeStatistics, EqualIndicesAndCopies)
{
    const struct {
        QVector<float> x;
        float value;
        int start;
        int end;
        QVector<int> expected;
    } equalCases[] = {
        {{1, 2, 1}, 1.0f, 0, -1, {0, 2}},
        {{1, 2, 1}, 1.0f, 1, -1, {2}},
        {{1, 2, 1}, 1.0f, 0, 2, {0}},
        {{1, 2, 1}, 1.0f, 2, 1, {}},
        {{1, 2, 1}, 3.0f, 0, -1, {}},
        {{floatNotANumber, 1}, floatNotANumber, 0, -1, {}},
    };
    // The end is exclusive, so 0..2 skips the second 1, and a NaN never equals itself.
    for (const auto& c : equalCases)
        EXPECT_EQ(indicesEqualTo(c.x, c.value, c.start, c.end), c.expected) << c.start << ".." << c.end;

    const struct {
        int start;
        int end;
        QVector<float> expected;
    } copyCases[] = {
        {1, 3, {2, 3}},
        {3, 1, {4}},
        {-5, -1, {1, 2, 3, 4}},
        {2, 99, {3, 4}},
        {4, 4, {}},
        {9, 2, {}},
    };
    const QVector<float> x = {1, 2, 3, 4};
    // An end below the start copies from start to the end of the vector, as 3..1 gives {4}, while
    // a start at or past the size gives nothing.
    for (const auto& c : copyCases)
        EXPECT_EQ(rangeCopy(x, c.start, c.end), c.expected) << c.start << ".." << c.end;
}

TEST(RangeStatistics, CumulativeIntegralsAndSums)
{
    const struct {
        QVector<float> x;
        int start;
        int end;
        QVector<float> expected;
    } cases[] = {
        // scipy.integrate.cumulative_trapezoid([1, 3, 5], initial=0) = [0, 2, 6].
        {{1, 3, 5}, 0, -1, {0, 2, 6}},
        {{1, 3, 5}, 1, 3, {0, 4}},
        {{1, 3, 5}, 2, 3, {0}},
        {{1, -1, 1, -1}, 0, -1, {0, 0, 0, 0}},
        {{1, 3, 5}, 2, 2, {}},
        {{1, 3, 5}, 2, 1, {}},
    };
    // One value per sample of [start, end), beginning at 0: {1, 3, 5} over 1..3 gives 0, then (3 +
    // 5)/2 = 4.
    for (const auto& c : cases)
        EXPECT_EQ(cumulativeTrapezoid(c.x, c.start, c.end), c.expected) << c.start << ".." << c.end;

    QVector<float> sums = {1, 2, 3};
    // Returns a reference to its own argument, so calls can be chained.
    EXPECT_EQ(&cumulativeSumInPlace(sums), &sums);
    EXPECT_EQ(sums, QVector<float>({1, 3, 6}));

    // The running sum lives in a double: 2^24 + 1 is not a float, but the next sum 2^24 + 2 is.
    QVector<float> large = {16777216.0f, 1.0f, 1.0f};
    cumulativeSumInPlace(large);
    EXPECT_EQ(large, QVector<float>({16777216.0f, 16777216.0f, 16777218.0f}));
}

TEST(RangeStatistics, SubstringPositionsOverlap)
{
    const struct {
        QByteArray text;
        QByteArray pattern;
        QVector<int> expected;
    } cases[] = {
        {"0110110", "10", {2, 5}},
        {"0101", "01", {0, 2}},
        {"000", "00", {0, 1}},
        {"111", "0", {}},
        {"", "0", {}},
        {"01", "", {}},
    };
    // Matches may overlap, as "00" in "000" at 0 and 1; an empty text or pattern gives no
    // positions.
    for (const auto& c : cases)
        EXPECT_EQ(indicesOfSubstring(c.text, c.pattern), c.expected) << c.text.constData() << " / " << c.pattern.constData();
}
