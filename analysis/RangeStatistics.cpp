#include "RangeStatistics.h"

#include <cmath>

namespace {

int sizeOf(const QVector<float>& x)
{
    return int(x.size());
}

void clampRange(const QVector<float>& x, int& start, int& end)
{
    if (end < 0 || end > sizeOf(x))
        end = sizeOf(x);
    if (start < 0)
        start = 0;
}

// Forward scan keeping the first value that is strictly better than all before it.
template <typename Measure, typename Better>
double rangeExtreme(const QVector<float>& x, int* index, int start, int end, Measure measure, Better better)
{
    clampRange(x, start, end);
    if (start >= sizeOf(x)) {
        if (index)
            *index = -1;
        return 0.0;
    }
    double best = measure(x[start]);
    int bestAt = start;
    for (int i = start; i < end; ++i) {
        const double value = measure(x[i]);
        if (better(value, best)) {
            best = value;
            bestAt = i;
        }
    }
    if (index)
        *index = bestAt;
    return best;
}

double plain(float value)
{
    return value;
}

double absolute(float value)
{
    return std::fabs(double(value));
}

bool smaller(double value, double best)
{
    return value < best;
}

bool greater(double value, double best)
{
    return value > best;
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
    return rangeSum(x, start, end) / double(end - start);
}

double rangeVariance(const QVector<float>& x, int start, int end)
{
    clampRange(x, start, end);
    const int count = end - start;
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
    return rangeExtreme(x, index, start, end, plain, smaller);
}

double rangeMax(const QVector<float>& x, int* index, int start, int end)
{
    return rangeExtreme(x, index, start, end, plain, greater);
}

double rangeMinAbs(const QVector<float>& x, int* index, int start, int end)
{
    return rangeExtreme(x, index, start, end, absolute, smaller);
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
    const int count = end < start ? sizeOf(x) - start : end - start;
    return x.mid(start, count);
}

QVector<float> cumulativeTrapezoid(const QVector<float>& x, int start, int end)
{
    clampRange(x, start, end);
    const int count = end - start;
    if (count <= 0)
        return {};
    // Element i is half the running sum of the pair sums before it, each pair sum and each
    // running value rounded to single precision: one buffer, written once.
    QVector<float> integral(count);
    integral[0] = 0.0f;
    double sum = 0.0;
    for (int i = 1; i < count; ++i) {
        sum += float(double(x[start + i - 1]) + double(x[start + i]));
        integral[i] = float(0.5 * double(float(sum)));
    }
    return integral;
}

QVector<float>& cumulativeSumInPlace(QVector<float>& x)
{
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
    for (qsizetype at = text.indexOf(pattern); at >= 0; at = text.indexOf(pattern, at + 1))
        found.append(int(at));
    return found;
}
