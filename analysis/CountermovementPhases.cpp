#include "CountermovementPhases.h"

#include "RangeStatistics.h"

#include <algorithm>
#include <cmath>

namespace {

// A take-off at or before this sample leaves no room for the stance before it.
constexpr int earliestTakeoff = 150;
constexpr int flightMinimumWindow = 100;
constexpr int takeoffWindow = 150;
constexpr int longLandingWindow = 1250;
constexpr int shortLandingWindow = 500;
constexpr int dipWindow = 800;
constexpr int initiationPeakWindow = 75;
constexpr int bodyWeightPasses = 3;

template <typename Predicate>
QVector<int> indicesWhere(const QVector<float>& fz, int first, int last, Predicate predicate)
{
    QVector<int> found;
    for (int i = first; i <= last; ++i) {
        if (predicate(fz[i]))
            found.append(i);
    }
    return found;
}

// The first index in first .. end - 1 whose force satisfies the predicate, else none.
template <typename Predicate>
int firstWhere(const QVector<float>& fz, int first, int end, Predicate predicate, int none)
{
    for (int i = first; i < end; ++i) {
        if (predicate(fz[i]))
            return i;
    }
    return none;
}

// Positions k of the candidates where the force changes direction: the product of the
// differences before and after candidate k is negative. The first difference counts as zero.
QVector<int> turnPositions(const QVector<float>& fz, const QVector<int>& candidates)
{
    QVector<int> turns;
    double before = 0.0;
    for (int k = 0; k + 1 < candidates.size(); ++k) {
        const double after = double(fz[candidates[k + 1]]) - double(fz[candidates[k]]);
        if (before * after < 0.0)
            turns.append(k);
        before = after;
    }
    return turns;
}

// The last sample before end with exactly the given force, else fallback.
int lastEqualBefore(const QVector<float>& fz, double force, int end, int fallback)
{
    int found = fallback;
    for (int i = 1; i < end; ++i) {
        if (double(fz[i]) == force)
            found = i;
    }
    return found;
}

// The last samples in first .. end - 1 within 1 % of the body weight, above it and below it.
struct NearWeight
{
    int above;
    int below;
};

NearWeight lastNearWeight(const QVector<float>& fz, int first, int end, double weight, int none)
{
    const double band = 0.01 * weight;
    NearWeight last{none, none};
    for (int i = first; i < end; ++i) {
        const double d = fz[i] - weight;
        if (d > 0.0 && d < band)
            last.above = i;
        if (d < 0.0 && d > -band)
            last.below = i;
    }
    return last;
}

// The highest force in the samples before the subject leaves the stance, moved to the last
// sample before nB with exactly that force.
int peakBeforeLeaving(const QVector<float>& fz, int leaves, int nB)
{
    int p = 0;
    const double peak = rangeMax(fz, &p, leaves - initiationPeakWindow, leaves);
    return lastEqualBefore(fz, peak, nB, p);
}

QString weightReason(double weight)
{
    return QStringLiteral("W value of %1 is too small/zero").arg(weight);
}

CountermovementPhases::Extremes extremesBefore(const QVector<float>& row, int end)
{
    CountermovementPhases::Extremes extremes;
    extremes.max = rangeMax(row, &extremes.maxIndex, 0, end);
    extremes.min = rangeMin(row, &extremes.minIndex, 0, end);
    return extremes;
}

// A step's sample, or why the recording shows none.
struct Found
{
    int index = 0;
    QString failure;
};

// The take-off as the flight band first shows it: the first turn of the force among the samples
// in the band (or, without any, below three times the threshold), moved to the lowest force of
// the window before it.
Found firstFlightSample(const QVector<float>& fz, int onPlate, double thr)
{
    const int n = int(fz.size());
    QVector<int> flight = indicesWhere(fz, onPlate, n - 1, [thr](float force) { return -thr < force && force < thr; });
    if (flight.isEmpty())
        flight = indicesWhere(fz, onPlate, n - 1, [thr](float force) { return force < 3.0 * thr; });
    const QVector<int> turns = turnPositions(fz, flight);
    if (turns.isEmpty())
        return {0, QStringLiteral("Unable to find inflection point during jump")};
    int nH = flight[turns.first()];
    if (nH <= earliestTakeoff)
        return {0, QStringLiteral("Unable to find beginning of flight phase (FP=%1, NH=%2)").arg(turns.first()).arg(nH)};
    rangeMin(fz, &nH, nH - flightMinimumWindow, nH + 1);
    if (nH <= earliestTakeoff)
        return {0, QStringLiteral("Unable to find beginning of flight phase (NH=%1)").arg(nH)};
    return {nH, {}};
}

// The landing: the last turn of the force among the samples in the flight band up to the end of
// the landing window after the first flight sample; 0 when there is none.
int landingIndex(const QVector<float>& fz, int onPlate, int firstFlight, double thr)
{
    const int n = int(fz.size());
    int landingEnd = -1;
    if (n - firstFlight > longLandingWindow) {
        for (int i = firstFlight + longLandingWindow; i >= firstFlight && landingEnd < 0; --i) {
            if (fz[i] < 3.0 * thr)
                landingEnd = i;
        }
    } else {
        landingEnd = std::min(firstFlight + shortLandingWindow, n - 1);
    }
    const QVector<int> flight
        = indicesWhere(fz, onPlate, landingEnd, [thr](float force) { return -thr < force && force < thr; });
    const QVector<int> turns = turnPositions(fz, flight);
    return turns.isEmpty() ? 0 : flight[turns.last()];
}

// The take-off: of the window of samples up to the first flight sample, the first whose force is
// closest to the mean force of the flight.
Found takeoffIndex(const QVector<float>& fz, int firstFlight, int nI)
{
    const double flightMean = rangeMean(fz, firstFlight, nI);
    int takeoff = firstFlight - takeoffWindow;
    double minVal = std::fabs(fz[takeoff] - flightMean);
    for (int i = takeoff + 1; i <= firstFlight; ++i) {
        const double distance = std::fabs(fz[i] - flightMean);
        if (distance < minVal) {
            minVal = distance;
            takeoff = i;
        }
    }
    if (takeoff <= earliestTakeoff) {
        return {0, QStringLiteral("Unable to find new offset to beginning of flight phase (NH=%1, minVal=%2, nHnI_mean=%3)")
                       .arg(takeoff)
                       .arg(minVal)
                       .arg(flightMean)};
    }
    return {takeoff, {}};
}

// The peak positive force is the last sample with exactly the highest force before take-off,
// unless that one follows take-off. Only a NaN peak (a NaN first sample) finds no sample at all;
// such a recording has no body weight either.
Found peakPositiveForceIndex(const QVector<float>& fz, double propulsiveMax, int nH)
{
    const QVector<int> peaks = indicesEqualTo(fz, float(propulsiveMax), 0, -1);
    if (peaks.isEmpty())
        return {0, weightReason(propulsiveMax)};
    int nE = peaks.last();
    if (nE > nH && peaks.size() > 1)
        nE = peaks[peaks.size() - 2];
    return {nE, {}};
}

// The dip minimum is searched in the window before the peak, but nB is the earliest sample of the
// whole recording with that force. A NaN minimum matches no sample; as with the peak, the body
// weight is the nearest thing the recording fails on.
Found peakNegativeForceIndex(const QVector<float>& fz, int nE)
{
    const double dipMin = rangeMin(fz, nullptr, nE - dipWindow, nE);
    const QVector<int> dips = indicesEqualTo(fz, float(dipMin), 0, -1);
    if (dips.isEmpty())
        return {0, weightReason(dipMin)};
    return {dips.first(), {}};
}

struct Initiation
{
    int index = 0;
    // Where a dip below 80 % of body weight before the movement was seen; nE when none was.
    int earlyDip = 0;
};

// Where the movement begins for a body weight: the peak force before the subject leaves the
// stance. A dip below 80 % of body weight (the lowest force in whole newtons, halves up) before
// it means the movement begins after the dip.
Initiation initiationFor(const QVector<float>& fz, double weight, int nB, int nE)
{
    const int searchStart = nB > 600 ? nB / 2 : 1;
    const NearWeight stance = lastNearWeight(fz, searchStart, nB, weight, int(fz.size()));
    Initiation found{peakBeforeLeaving(fz, std::min(stance.above, stance.below), nB), nE};
    int lowestAt = 0;
    const double lowest = rangeMin(fz, &lowestAt, found.index / 2, found.index);
    if (0.8 * weight > std::floor(lowest + 0.5)) {
        const NearWeight beforeDip = lastNearWeight(fz, 1, lowestAt, weight, nE);
        found.earlyDip = beforeDip.above;
        found.index = peakBeforeLeaving(fz, std::min(beforeDip.above, beforeDip.below), nB);
    }
    return found;
}

struct Stance
{
    double weight = 0.0;
    Initiation initiation;
};

// Body weight from the stance before the movement, and where the movement begins; each pass
// takes the stance up to the initiation found by the one before.
Stance bodyWeightAndInitiation(const QVector<float>& fz, int nB, int nE)
{
    Stance stance;
    stance.initiation.index = nB;
    for (int pass = 0; pass < bodyWeightPasses; ++pass) {
        const int initiation = stance.initiation.index;
        stance.weight = rangeMean(fz, 0, initiation - initiation / 2);
        stance.initiation = initiationFor(fz, stance.weight, nB, nE);
    }
    return stance;
}

bool fail(QString& reason, const QString& text)
{
    reason = text;
    return false;
}

} // namespace

bool findCountermovementPhases(const ChannelData& data, double threshold, CountermovementPhases& phases,
                               QString& reason)
{
    const int n = data.size() > RowFZ ? int(data[RowFZ].size()) : 0;
    const bool rowsMatch = n > 0 && data[RowFX].size() == n && data[RowFY].size() == n;
    if (n <= 1 || !rowsMatch)
        return fail(reason, QStringLiteral("Not enough data"));
    const QVector<float>& fz = data[RowFZ];

    const int onPlate = firstWhere(fz, 0, n, [threshold](float force) { return force > 5.0 * threshold; }, -1);
    if (onPlate < 0)
        return fail(reason, QStringLiteral("Unable to find Take-off Index (FZ less than %1)").arg(5.0 * threshold));
    const Found firstFlight = firstFlightSample(fz, onPlate, threshold);
    if (!firstFlight.failure.isEmpty())
        return fail(reason, firstFlight.failure);
    const int nI = landingIndex(fz, onPlate, firstFlight.index, threshold);
    const Found takeoff = takeoffIndex(fz, firstFlight.index, nI);
    if (!takeoff.failure.isEmpty())
        return fail(reason, takeoff.failure);
    const int nH = takeoff.index;

    phases.fx = extremesBefore(data[RowFX], nH);
    phases.fy = extremesBefore(data[RowFY], nH);
    phases.fz = extremesBefore(fz, nH);
    const Found peak = peakPositiveForceIndex(fz, phases.fz.max, nH);
    if (!peak.failure.isEmpty())
        return fail(reason, peak.failure);
    const Found dip = peakNegativeForceIndex(fz, peak.index);
    if (!dip.failure.isEmpty())
        return fail(reason, dip.failure);
    const int nE = peak.index;
    const int nB = dip.index;

    const Stance stance = bodyWeightAndInitiation(fz, nB, nE);
    const double weight = stance.weight;
    // A NaN weight (no stance to average) fails here as well.
    if (!(std::isfinite(weight) && weight >= 0.05))
        return fail(reason, weightReason(weight));

    phases.bodyWeight = weight;
    phases.mass = weight / standardGravity;
    phases.earlyDipIndex = stance.initiation.earlyDip;
    phases.nA = stance.initiation.index;
    phases.nB = nB;
    phases.nC = firstWhere(fz, nB, nE, [weight](float force) { return force > weight; }, 0);
    phases.nE = nE;
    phases.nG = firstWhere(fz, nE, nH, [weight](float force) { return force < weight; }, 0);
    phases.nH = nH;
    phases.nI = nI;
    phases.nJ = n;
    return true;
}
