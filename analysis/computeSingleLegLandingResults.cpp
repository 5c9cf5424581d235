#include "computeSingleLegLandingResults.h"

#include "RangeStatistics.h"
#include "StandardGravity.h"
#include "TestTypes.h"

#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace {

const QString weightKey = QStringLiteral("WeightKG");
const QString thresholdKey = QStringLiteral("MinForceThreshold");
const QString stabilityKey = QStringLiteral("RequiredStabilityDuration");
const QString offPlateKey = QStringLiteral("MaxMSOffPlate");

// Newtons: from this vertical force on the subject is on the plate.
constexpr double onPlateForce = 133.45;
// Newtons: the recording is cut after the last sample above it.
constexpr double tailForce = 10.0;
constexpr double samplesPerSecond = 1000.0;

// The request's value at key when it is a finite number. Texts such as "nan" or "inf" convert
// too, but no setting can use them.
bool finiteNumber(const QVariantMap& request, const QString& key, double& value)
{
    bool isNumber = false;
    const double number = request.value(key).toDouble(&isNumber);
    if (!isNumber || !std::isfinite(number))
        return false;
    value = number;
    return true;
}

// Truncated toward zero; numbers beyond the range of int become its ends.
bool truncatedInt(const QVariantMap& request, const QString& key, int& value)
{
    double number = 0.0;
    if (!finiteNumber(request, key, number))
        return false;
    const double limited = std::clamp(std::trunc(number), double(std::numeric_limits<int>::min()),
                                      double(std::numeric_limits<int>::max()));
    value = int(limited);
    return true;
}

bool fail(QString& reason, const QString& text)
{
    reason = text;
    return false;
}

// Where the running mean of a horizontal force, from its maximum on, first lies within a quarter
// of a standard deviation of the row's mean; both 0 when it never does.
struct Stabilisation
{
    double seconds = 0.0;
    double runningMean = 0.0;
};

Stabilisation horizontalStabilisation(const QVector<float>& row)
{
    const int n = int(row.size());
    const double mean = rangeMean(row, 0, n);
    const double spread = 0.25 * rangeStdDev(row, 0, n);
    // Two passes over the running mean, which the second recomputes in the same order, rather
    // than a buffer of it: the first finds its maximum, the second where it settles after it.
    double sum = 0.0;
    double highestMean = 0.0;
    int highest = 0;
    for (int i = 0; i < n; ++i) {
        sum += row[i];
        const double runningMean = sum / (i + 1);
        if (i == 0 || runningMean > highestMean) {
            highestMean = runningMean;
            highest = i;
        }
    }
    sum = 0.0;
    for (int k = 0; k < n; ++k) {
        sum += row[k];
        const double runningMean = sum / (k + 1);
        if (k >= highest && mean - spread < runningMean && runningMean < mean + spread)
            return {(k + 1) / samplesPerSecond, runningMean};
    }
    return {};
}

// The last touchdown before the peak: among the samples below the threshold, in order, the last
// one where the force moved the same way (up or down) from the one before and to the one after.
// Found while scanning, from the last three such samples.
struct Touchdown
{
    int unloadedSamples = 0;
    int index = -1; // -1 when there is none
};

Touchdown lastTouchdown(const QVector<float>& fz, int peak, double threshold)
{
    Touchdown found;
    int beforeLast = -1;
    int last = -1;
    for (int j = 0; j < peak; ++j) {
        if (!(fz[j] < threshold))
            continue;
        if (beforeLast >= 0) {
            const double into = double(fz[last]) - double(fz[beforeLast]);
            const double out = double(fz[j]) - double(fz[last]);
            if (into * out > 0.0)
                found.index = last;
        }
        beforeLast = last;
        last = j;
        ++found.unloadedSamples;
    }
    return found;
}

// Cuts the recording to the contact: from the sample before the touchdown (when it is not among
// the first two) to the last sample above the tail force. Returns the samples left.
int cutToContact(ChannelData& data, int frontCut)
{
    QVector<float>& fz = data[RowFZ];
    for (const int row : {RowFZ, RowFX, RowFY}) {
        if (frontCut >= 1)
            data[row].remove(0, std::min(frontCut, int(data[row].size())));
    }
    const int n = int(fz.size());
    if (n <= 1)
        return n;
    int end = 0;
    for (int r = n - 1; r >= 1; --r) {
        if (fz[r] > tailForce) {
            end = r + 1;
            break;
        }
    }
    if (end > 0 && end < n) {
        for (const int row : {RowFZ, RowFX, RowFY})
            data[row].resize(end);
        return end;
    }
    return n;
}

// The force integral relative to body weight: the trapezoid sum of FZ / W, divided by W again.
double relativeImpulse(const QVector<float>& fz, double bodyWeight)
{
    double impulse = 0.0;
    double previous = fz[0] / bodyWeight;
    for (int m = 1; m < fz.size(); ++m) {
        const double current = fz[m] / bodyWeight;
        impulse += current + previous;
        previous = current;
    }
    return 0.5 * impulse / bodyWeight;
}

// The start of the first run of consecutive samples from the peak on within 5 % of body weight
// that holds more than the required number of steps from one sample to the next; -1 when none.
int stableRunStart(const QVector<float>& fz, int peak, double bodyWeight, int requiredSteps)
{
    bool previousInBand = false;
    int runStart = 0;
    int runSteps = 0;
    for (int i = peak; i < fz.size(); ++i) {
        const bool inBand = 0.95 * bodyWeight < fz[i] && fz[i] < 1.05 * bodyWeight;
        if (inBand && previousInBand) {
            if (++runSteps > requiredSteps)
                return runStart;
        } else if (inBand) {
            runStart = i;
            runSteps = 0;
        }
        previousInBand = inBand;
    }
    return -1;
}

} // namespace

computeSingleLegLandingResults::computeSingleLegLandingResults(std::shared_ptr<const MonotonicClock> sourceClock)
    : clock(std::move(sourceClock))
    , offPlateTimer(*clock)
{
}

int computeSingleLegLandingResults::testType() const
{
    return SingleLegLandingTest;
}

CollectionFlags computeSingleLegLandingResults::collectionFlags() const
{
    CollectionFlags flags;
    flags.skipStillnessWait = true;
    flags.handlesOffPlate = true;
    return flags;
}

bool computeSingleLegLandingResults::setParameters(const QVariantMap& request, QVariantMap& parameters, QString& reason)
{
    landingPhase = -1;
    offPlateTimer.invalidate();
    minForceThreshold = defaultMinForceThreshold;
    requiredStabilityDuration = defaultRequiredStabilityDuration;
    weightKg = 0.0;

    finiteNumber(request, weightKey, weightKg);
    parameters.insert(weightKey, weightKg);
    if (weightKg < 1.0)
        return fail(reason, QStringLiteral("Missing weight"));

    finiteNumber(request, thresholdKey, minForceThreshold);
    parameters.insert(thresholdKey, minForceThreshold);
    truncatedInt(request, stabilityKey, requiredStabilityDuration);
    parameters.insert(stabilityKey, requiredStabilityDuration);
    truncatedInt(request, offPlateKey, maxMsOffPlate);
    parameters.insert(offPlateKey, maxMsOffPlate);

    landingPhase = 0;
    return true;
}

bool computeSingleLegLandingResults::checkLiveSample(const PlateSample& sample)
{
    const bool onPlate = double(sample.FZ) >= onPlateForce;
    switch (landingPhase) {
    case 0:
        if (onPlate) {
            landingPhase = 1;
            offPlateTimer.invalidate();
        }
        return true;
    case 1:
        if (!onPlate) {
            landingPhase = 2;
            offPlateTimer.invalidate();
        }
        return true;
    case 2:
        if (onPlate) {
            offPlateTimer.invalidate();
            return true;
        }
        // The sample that left the plate does not start the timing; the next one off it does.
        if (offPlateTimer.isNull())
            offPlateTimer.start();
        return offPlateTimer.elapsedMs() < maxMsOffPlate;
    default:
        return true;
    }
}

bool computeSingleLegLandingResults::computeResults(ChannelData& data, QVariantMap& results, QString& reason)
{
    const QString notEnoughData = QStringLiteral("Not enough data");
    if (data.size() <= RowFZ)
        return fail(reason, notEnoughData);
    const int n = int(data[RowFZ].size());
    if (n <= 1 || data[RowFX].size() != n || data[RowFY].size() != n)
        return fail(reason, notEnoughData);

    int peak = 0;
    const double peakForce = rangeMax(data[RowFZ], &peak, 0, -1);
    const Touchdown touchdown = lastTouchdown(data[RowFZ], peak, minForceThreshold);
    if (touchdown.unloadedSamples < 2)
        return fail(reason, QStringLiteral("Plate not zeroed; FZ never below %1 Newtons").arg(minForceThreshold));
    if (touchdown.index < 0)
        return fail(reason, QStringLiteral("Athlete did not land on plate (unable to determine inflection point)."));
    const int frontCut = touchdown.index - 1;
    if (cutToContact(data, frontCut) <= 1)
        return fail(reason, notEnoughData);
    peak -= frontCut;

    const QVector<float>& fz = data[RowFZ];
    const QVector<float>& fx = data[RowFX];
    const QVector<float>& fy = data[RowFY];
    const double bodyWeight = weightKg * standardGravity;
    results.insert(QStringLiteral("Rel_Fz"), peakForce / bodyWeight);
    results.insert(QStringLiteral("Rel_Res_I"), relativeImpulse(fz, bodyWeight));
    const int stableFrom = stableRunStart(fz, peak, bodyWeight, requiredStabilityDuration);
    if (stableFrom < 0) {
        return fail(reason, QStringLiteral("Unable to locate where athlete was within required stability duration bounds of %1")
                                .arg(double(requiredStabilityDuration)));
    }

    // The two axes are independent: one runs on the pool meanwhile.
    QFuture<Stabilisation> medioLateralRun = QtConcurrent::run(horizontalStabilisation, std::cref(fx));
    const Stabilisation anteroPosterior = horizontalStabilisation(fy);
    const Stabilisation medioLateral = medioLateralRun.result();
    results.insert(QStringLiteral("TimeToStabilization"), stableFrom / samplesPerSecond);
    results.insert(QStringLiteral("TTS_ML"), medioLateral.seconds);
    results.insert(QStringLiteral("TTS_AP"), anteroPosterior.seconds);
    results.insert(QStringLiteral("ML_SA"), medioLateral.runningMean);
    results.insert(QStringLiteral("AP_SA"), anteroPosterior.runningMean);
    results.insert(QStringLiteral("RVTTS"),
                   std::sqrt(medioLateral.seconds * medioLateral.seconds
                             + anteroPosterior.seconds * anteroPosterior.seconds));
    return true;
}
