#pragma once

#include <QByteArray>
#include <QVector>

#include <cmath>

// Statistics over index ranges of single-precision sample vectors. Values are read as floats and
// all arithmetic is done in double precision.
//
// Ranges are half-open (start .. end - 1) unless a function says otherwise. Before anything else,
// an end below 0 or above the size means the size (so -1 means "to the end"), and a start below 0
// means 0. A start past the end and an end below the start are left as they are; what such a
// range gives is stated per function.

// Sum, accumulated in index order; 0 for an empty or reversed range.
double rangeSum(const QVector<float>& x, int start, int end);
// Sum divided by (end - start): NaN for an empty range, zero for a reversed one.
double rangeMean(const QVector<float>& x, int start, int end);
// Population variance; 0 for an empty or reversed range.
double rangeVariance(const QVector<float>& x, int start, int end);
double rangeStdDev(const QVector<float>& x, int start, int end);

// Extremes, with ties going to the first occurrence. The position is stored through index when
// it is not null. A start at or past the size gives 0 at position -1; an otherwise empty range
// gives x[start] at start. A NaN never replaces the best value found so far.
double rangeMin(const QVector<float>& x, int* index, int start, int end);
double rangeMax(const QVector<float>& x, int* index, int start, int end);
// Smallest absolute value.
double rangeMinAbs(const QVector<float>& x, int* index, int start, int end);

// The extreme of a range of a vector that is made one value at a time, by the rules of rangeMin,
// rangeMax and rangeMinAbs (which use it): offer the values of the range in index order, with
// their positions in the vector of `size` values.
class RangeExtremeScan
{
public:
    enum Kind { Min, Max, MinAbs };

    RangeExtremeScan(Kind kind, int size, int start, int end);

    // The first position the range reads and the end of the range.
    int first() const { return start; }
    int end() const { return stop; }
    // The first value strictly better than all before it is kept; a NaN is never better.
    void offer(int i, float value)
    {
        if (i == start || (i > start && i < stop && better(measure(value)))) {
            bestValue = measure(value);
            bestAt = i;
        }
    }
    double best() const { return start < size ? bestValue : 0.0; }
    int bestIndex() const { return start < size ? bestAt : -1; }

private:
    double measure(float value) const { return kind == MinAbs ? std::fabs(double(value)) : double(value); }
    bool better(double value) const { return kind == Max ? value > bestValue : value < bestValue; }

    Kind kind;
    int size;
    int start;
    int stop;
    double bestValue = 0.0;
    int bestAt = -1;
};

// The values of cumulativeTrapezoid one at a time: 0 for the first sample, then half the running
// sum of the pair sums so far, each pair sum and each running value rounded to single precision.
class RunningTrapezoid
{
public:
    float next(float sample)
    {
        if (started)
            sum += float(double(previous) + double(sample));
        started = true;
        previous = sample;
        return float(0.5 * double(float(sum)));
    }

private:
    double sum = 0.0;
    float previous = 0.0f;
    bool started = false;
};

// Trapezoid sum over the samples start .. end, end INCLUSIVE, with a unit step. Here an end at
// or above the size also means the last sample.
double rangeTrapezoid(const QVector<float>& x, int start, int end);
// Trapezoid sum of absolute values over the samples start .. end - 1. Here an end below 0 or
// above the size means size - 1.
double rangeTrapezoidAbs(const QVector<float>& x, int start, int end);

// Ascending positions of the range holding exactly value (NaN equals nothing).
QVector<int> indicesEqualTo(const QVector<float>& x, float value, int start, int end);
// Copy of the range; a reversed range copies from start to the end of the vector, a start past
// the end copies nothing.
QVector<float> rangeCopy(const QVector<float>& x, int start, int end);
// Running trapezoid integral of the range with a unit step, as long as the range and starting at
// 0. Pair sums and running values are rounded to single precision. Empty for an empty or
// reversed range.
QVector<float> cumulativeTrapezoid(const QVector<float>& x, int start, int end);
// Replaces each element by the running sum up to it, kept in a double accumulator.
QVector<float>& cumulativeSumInPlace(QVector<float>& x);

// Every position at which pattern occurs in text, overlapping ones included; none for an empty
// pattern.
QVector<int> indicesOfSubstring(const QByteArray& text, const QByteArray& pattern);
