/*
 * Computes sums, moments, extremes, trapezoid integrals and searches over index ranges of float
 * vectors. Several functions bound the range with clampRange, and the extremes are bounded by the
 * same rule through RangeExtremeScan. rangeMean, rangeVariance and rangeStdDev each build on the
 * one before, clamping again, which leaves an already clamped range unchanged.
 */
#include "RangeStatistics.h"

#include <algorithm>
#include <cmath>

namespace {

int sizeOf(const QVector<float>& x)
{
    return int(x.size());
}

// Only bounds outside the vector move; a start past the end or an end below the start stays as it
// is for each caller's loop to handle.
void clampRange(const QVector<float>& x, int& start, int& end)
{
    if (end < 0 || end > sizeOf(x))
        end = sizeOf(x);
    if (start < 0)
        start = 0;
}

double absolute(float value)
{
    return std::fabs(double(value));
}

double extremeOf(const QVector<float>& x, int* index, int start, int end, RangeExtremeScan::Kind kind)
{
    RangeExtremeScan scan(kind, sizeOf(x), start, end);
    // The first sample counts even when the range is otherwise empty.
    for (int i = scan.first(); i < sizeOf(x) && (i == scan.first() || i < scan.end()); ++i)
        scan.offer(i, x[i]);
    // Written only when asked for; it is -1 when start is at or past the size.
    if (index)
        *index = scan.bestIndex();
    return scan.best();
}

} // namespace

double rangeSum(const QVector<float>& x, int start, int end)
{
    clampRange(x, start, end);
    double sum = 0.0;
    for (int i = start; i < end; ++i)
        sum += x[i];
    return sum;
}

double rangeMean(const QVector<float>& x, int start, int end)
{
    clampRange(x, start, end);
    // An empty range gives 0 / 0, which is NaN; a reversed one divides 0 by a negative count.
    return rangeSum(x, start, end) / double(end - start);
}

double rangeVariance(const QVector<float>& x, int start, int end)
{
    clampRange(x, start, end);
    const int count = end - start;
    // Checked first, so an empty range never reaches the division by zero in rangeMean.
    if (count < 1)
        return 0.0;
    const double mean = rangeMean(x, start, end);
    double sum = 0.0;
    for (int i = start; i < end; ++i) {
        const double deviation = x[i] - mean;
        sum += deviation * deviation;
    }
    return sum / double(count);
}

double rangeStdDev(const QVector<float>& x, int start, int end)
{
    return std::sqrt(rangeVariance(x, start, end));
}

double rangeMin(const QVector<float>& x, int* index, int start, int end)
{
    return extremeOf(x, index, start, end, RangeExtremeScan::Min);
}

double rangeMax(const QVector<float>& x, int* index, int start, int end)
{
    return extremeOf(x, index, start, end, RangeExtremeScan::Max);
}

double rangeMinAbs(const QVector<float>& x, int* index, int start, int end)
{
    return extremeOf(x, index, start, end, RangeExtremeScan::MinAbs);
}

double rangeTrapezoid(const QVector<float>& x, int start, int end)
{
    // Reads x[end], so the end stops at the last sample.
    if (end < 0 || end >= sizeOf(x))
        end = sizeOf(x) - 1;
    if (start < 0)
        start = 0;
    double sum = 0.0;
    for (int i = start; i < end; ++i)
        sum += double(x[i + 1]) + double(x[i]);
    return 0.5 * sum;
}

double rangeTrapezoidAbs(const QVector<float>& x, int start, int end)
{
    if (end < 0 || end > sizeOf(x))
        end = sizeOf(x) - 1;
    if (start < 0)
        start = 0;
    double sum = 0.0;
    // Pairs (i, i + 1) run for i below end - 1: x = {1, -2, 3} with end 3 gives 0.5 * ((2 + 1) +
    // (3 + 2)) = 4.
    for (int i = start; i < end - 1; ++i)
        sum += absolute(x[i + 1]) + absolute(x[i]);
    return 0.5 * sum;
}

QVector<int> indicesEqualTo(const QVector<float>& x, float value, int start, int end)
{
    clampRange(x, start, end);
    QVector<int> found;
    for (int i = start; i < end; ++i) {
        if (x[i] == value)
            found.append(i);
    }
    return found;
}

QVector<float> rangeCopy(const QVector<float>& x, int start, int end)
{
    clampRange(x, start, end);
    if (start >= sizeOf(x))
        return {};
    // For 10 values, start 4 and end 2 give count 10 - 4 = 6, copying x[4] .. x[9].
    const int count = end < start ? sizeOf(x) - start : end - start;
    return x.mid(start, count);
}

QVector<float> cumulativeTrapezoid(const QVector<float>& x, int start, int end)
{
    clampRange(x, start, end);
    const int count = end - start;
    if (count <= 0)
        return {};
    QVector<float> integral(count);
    RunningTrapezoid running;
    // For x = {1, 3, 5} this gives 0, then 0.5 * 4 = 2, then 0.5 * (4 + 8) = 6.
    for (int i = 0; i < count; ++i)
        integral[i] = running.next(x[start + i]);
    return integral;
}

QVector<float>& cumulativeSumInPlace(QVector<float>& x)
{
    // The sum is kept in double, so rounding each stored float does not carry into later sums.
    double sum = 0.0;
    for (float& value : x) {
        sum += value;
        value = float(sum);
    }
    return x;
}

QVector<int> indicesOfSubstring(const QByteArray& text, const QByteArray& pattern)
{
    QVector<int> found;
    if (pattern.isEmpty())
        return found;
    // Restarting one byte past each hit finds overlaps: "aa" in "aaa" is found at 0 and at 1.
    for (qsizetype at = text.indexOf(pattern); at >= 0; at = text.indexOf(pattern, at + 1))
        found.append(int(at));
    return found;
}

RangeExtremeScan::RangeExtremeScan(Kind scanKind, int vectorSize, int rangeStart, int rangeEnd)
    : kind(scanKind)
    , size(vectorSize)
    , start(std::max(rangeStart, 0))
    , stop(rangeEnd < 0 || rangeEnd > vectorSize ? vectorSize : rangeEnd)
{
}
