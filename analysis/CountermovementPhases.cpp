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

} // namespace

bool findCountermovementPhases(const ChannelData& data, double threshold, CountermovementPhases& phases,
                               QString& reason)
{
    const int n = data.size() > RowFZ ? int(data[RowFZ].size()) : 0;
    const bool rowsMatch = n > 0 && data[RowFX].size() == n && data[RowFY].size() == n;
    if (n <= 1 || !rowsMatch) {
        reason = QStringLiteral("Not enough data");
        return false;
    }
    const QVector<float>& fz = data[RowFZ];
    const double thr = threshold;

    const int onPlate = firstWhere(fz, 0, n, [thr](float force) { return force > 5.0 * thr; }, -1);
    if (onPlate < 0) {
        reason = QStringLiteral("Unable to find Take-off Index (FZ less than %1)").arg(5.0 * thr);
        return false;
    }

    auto inFlightBand = [thr](float force) { return -thr < force && force < thr; };
    QVector<int> flight = indicesWhere(fz, onPlate, n - 1, inFlightBand);
    if (flight.isEmpty())
        flight = indicesWhere(fz, onPlate, n - 1, [thr](float force) { return force < 3.0 * thr; });
    const QVector<int> takeoffTurns = turnPositions(fz, flight);
    if (takeoffTurns.isEmpty()) {
        reason = QStringLiteral("Unable to find inflection point during jump");
        return false;
    }
    int nH = flight[takeoffTurns.first()];
    if (nH <= earliestTakeoff) {
        reason = QStringLiteral("Unable to find beginning of flight phase (FP=%1, NH=%2)")
                     .arg(takeoffTurns.first())
                     .arg(nH);
        return false;
    }
    rangeMin(fz, &nH, nH - flightMinimumWindow, nH + 1);
    if (nH <= earliestTakeoff) {
        reason = QStringLiteral("Unable to find beginning of flight phase (NH=%1)").arg(nH);
        return false;
    }

    int landingEnd = -1;
    if (n - nH > longLandingWindow) {
        for (int i = nH + longLandingWindow; i >= nH && landingEnd < 0; --i) {
            if (fz[i] < 3.0 * thr)
                landingEnd = i;
        }
    } else {
        landingEnd = std::min(nH + shortLandingWindow, n - 1);
    }
    flight = indicesWhere(fz, onPlate, landingEnd, inFlightBand);
    const QVector<int> landingTurns = turnPositions(fz, flight);
    const int nI = landingTurns.isEmpty() ? 0 : flight[landingTurns.last()];

    const double flightMean = rangeMean(fz, nH, nI);
    int takeoff = nH - takeoffWindow;
    double minVal = std::fabs(fz[takeoff] - flightMean);
    for (int i = takeoff + 1; i <= nH; ++i) {
        const double distance = std::fabs(fz[i] - flightMean);
        if (distance < minVal) {
            minVal = distance;
            takeoff = i;
        }
    }
    nH = takeoff;
    if (nH <= earliestTakeoff) {
        reason = QStringLiteral("Unable to find new offset to beginning of flight phase (NH=%1, minVal=%2, nHnI_mean=%3)")
                     .arg(nH)
                     .arg(minVal)
                     .arg(flightMean);
        return false;
    }

    phases.fx = extremesBefore(data[RowFX], nH);
    phases.fy = extremesBefore(data[RowFY], nH);
    phases.fz = extremesBefore(fz, nH);
    const double propulsiveMax = phases.fz.max;

    // The peak positive force is the last sample with exactly that force, unless that one follows
    // take-off. Only a NaN peak (a NaN first sample) finds no sample at all; such a recording has
    // no body weight either.
    const QVector<int> peaks = indicesEqualTo(fz, float(propulsiveMax), 0, -1);
    if (peaks.isEmpty()) {
        reason = weightReason(propulsiveMax);
        return false;
    }
    int nE = peaks.last();
    if (nE > nH && peaks.size() > 1)
        nE = peaks[peaks.size() - 2];

    // The dip minimum is searched in the 800 samples before the peak, but nB is the earliest
    // sample of the whole recording with that force. A NaN minimum matches no sample; as with the
    // peak, the body weight is the nearest thing the recording fails on.
    const double dipMin = rangeMin(fz, nullptr, nE - dipWindow, nE);
    const QVector<int> dips = indicesEqualTo(fz, float(dipMin), 0, -1);
    if (dips.isEmpty()) {
        reason = weightReason(dipMin);
        return false;
    }
    const int nB = dips.first();

    // Body weight from the stance before the movement, and where the movement begins; each pass
    // takes the stance up to the initiation found by the one before.
    int initiation = nB;
    double weight = 0.0;
    int earlyDip = nE;
    for (int pass = 0; pass < bodyWeightPasses; ++pass) {
        weight = rangeMean(fz, 0, initiation - initiation / 2);
        const int searchStart = nB > 600 ? nB / 2 : 1;
        const NearWeight stance = lastNearWeight(fz, searchStart, nB, weight, n);
        int p = peakBeforeLeaving(fz, std::min(stance.above, stance.below), nB);

        earlyDip = nE;
        int lowestAt = 0;
        const double lowest = rangeMin(fz, &lowestAt, p / 2, p);
        // A dip below 80 % of body weight (the lowest force in whole newtons, halves up) before
        // the movement: the movement begins after it.
        if (0.8 * weight > std::floor(lowest + 0.5)) {
            p = lowestAt;
            const NearWeight beforeDip = lastNearWeight(fz, 1, p, weight, nE);
            earlyDip = beforeDip.above;
            p = peakBeforeLeaving(fz, std::min(beforeDip.above, beforeDip.below), nB);
        }
        initiation = p;
    }

    // A NaN weight (no stance to average) fails here as well.
    if (!(std::isfinite(weight) && weight >= 0.05)) {
        reason = weightReason(weight);
        return false;
    }

    const int nC = firstWhere(fz, nB, nE, [weight](float force) { return force > weight; }, 0);
    const int nG = firstWhere(fz, nE, nH, [weight](float force) { return force < weight; }, 0);

    phases.bodyWeight = weight;
    phases.mass = weight / standardGravity;
    phases.earlyDipIndex = earlyDip;
    phases.nA = initiation;
    phases.nB = nB;
    phases.nC = nC;
    phases.nE = nE;
    phases.nG = nG;
    phases.nH = nH;
    phases.nI = nI;
    phases.nJ = n;
    return true;
}
