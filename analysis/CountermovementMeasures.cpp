#include "CountermovementMeasures.h"

#include "RangeStatistics.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double dt = 0.001; // seconds per sample
constexpr double metresToInches = 1000.0 / 25.4;
constexpr double minimumHeightMetres = 0.12;

void insertBoth(QVariantMap& map, const QString& shortKey, const QString& longKey, const QVariant& value)
{
    map.insert(shortKey, value);
    map.insert(longKey, value);
}

} // namespace

int secondSwitchIndex(const QVector<float>& fz, int nE, int nG, int nH)
{
    if (nG <= nE)
        return nE;
    const double target = rangeTrapezoid(fz, nG, nH);
    // The trapezoid sums from each i to nG, gathered from nG downward so that the search stays
    // linear in the length of the range.
    QVector<double> toG(nG - nE);
    double sum = 0.0;
    for (int i = nG - 1; i >= nE; --i) {
        sum += double(fz[i + 1]) + double(fz[i]);
        toG[i - nE] = 0.5 * sum;
    }
    int best = nE;
    double bestDistance = std::fabs(target - toG[0]);
    for (int i = nE + 1; i < nG; ++i) {
        const double distance = std::fabs(target - toG[i - nE]);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = i;
        }
    }
    return best;
}

namespace {

// Where the body is highest before landing and where it moves slowest between nC and nF.
struct Trajectory
{
    float highestInches = 0.0f;
    int nD = 0; // first switch
};

// Velocity increments: the force moves the body from the initiation to take-off, gravity alone
// after it. Velocity and position are their running integrals; only the highest position before
// landing and the slowest velocity between nC and nF are kept, as they are made, so that no
// buffer of the recording's length is needed.
Trajectory integrateTrajectory(const QVector<float>& fz, const CountermovementPhases& phases, int nF)
{
    const double g = standardGravity;
    const int n = phases.nJ;
    const int nA = phases.nA;
    const int nH = phases.nH;
    const double mass = phases.mass;
    RangeExtremeScan highest(RangeExtremeScan::Max, n, 0, phases.nI);
    RangeExtremeScan slowest(RangeExtremeScan::MinAbs, n, phases.nC, nF);
    RunningTrapezoid velocity;
    RunningTrapezoid position;
    for (int i = 0; i < n; ++i) {
        float increment = 0.0f;
        if (i >= nH)
            increment = float(-g * dt);
        else if (i >= nA)
            increment = float((fz[i] / mass - g) * dt);
        const float v = velocity.next(increment);
        highest.offer(i, position.next(float(v * dt)));
        slowest.offer(i, v);
    }
    return {float(highest.best() * metresToInches), slowest.bestIndex()};
}

// The mean rate of change of the force from nC to the first switch, per second; 0 with fewer
// than two rates.
double eccentricRateOfForce(const QVector<float>& fz, int nC, int nD)
{
    QVector<float> rates(std::max(0, nD - nC), 0.0f);
    if (rates.size() > 1) {
        for (int k = 0; k < rates.size(); ++k)
            rates[k] = float((double(fz[nC + 1 + k]) - double(fz[nC + k])) / dt);
    }
    return rangeMean(rates, 0, -1);
}

// The jump height from the net impulse per sample, from the initiation to take-off: its sum over
// the samples after the first gives the take-off velocity v, and the height is v^2 / 2g.
double heightFromImpulse(const QVector<float>& fz, const CountermovementPhases& phases)
{
    const double W = phases.bodyWeight;
    QVector<float> netImpulse = rangeCopy(fz, phases.nA, phases.nH + 1);
    for (float& value : netImpulse)
        value = float((value - W) / 1000.0);
    const double Jn = rangeTrapezoid(netImpulse, 1, -1);
    return (standardGravity / 2.0) * (Jn / W) * (Jn / W);
}

// What makes the jump implausible, or nothing.
QString implausibility(const QVector<float>& fz, const CountermovementPhases& phases, float hzm)
{
    const double W = phases.bodyWeight;
    if (fz[phases.nA] > 1.2 * W) {
        return QStringLiteral("Upward movement greater than 20 percent during stand-still period. (fz @ %1=%2, 20%+W=%3)")
            .arg(phases.nA)
            .arg(double(fz[phases.nA]))
            .arg(1.2 * W);
    }
    if (hzm < minimumHeightMetres * metresToInches)
        return QStringLiteral("Jump height was less than .12 meters (%1)").arg(double(hzm));
    // Where the force first rose above body weight after nB (nC), else nB.
    const int rise = std::max(phases.nC, phases.nB);
    bool dipAfterRise = false;
    for (int i = rise; i < phases.nE && !dipAfterRise; ++i)
        dipAfterRise = fz[i] < 0.8 * W;
    if (phases.earlyDipIndex < phases.nE || dipAfterRise)
        return QStringLiteral("Multiple Countermovements Detected");
    return {};
}

// What the measures add to the phases.
struct Measures
{
    int nD = 0;
    int nF = 0;
    double eccentricRfd = 0.0;
    double FcAvg = 0.0;
    double h1e = 0.0;
    float hzm = 0.0f;
    double tS = 0.0;
    double SI = 0.0;
    double Ieec = 0.0;
    double Icon = 0.0;
};

Measures measuresOf(const QVector<float>& fz, const CountermovementPhases& phases)
{
    const double mass = phases.mass;
    Measures m;
    m.nF = secondSwitchIndex(fz, phases.nE, phases.nG, phases.nH);
    const Trajectory trajectory = integrateTrajectory(fz, phases, m.nF);
    m.hzm = trajectory.highestInches;
    m.nD = trajectory.nD;
    m.SI = rangeTrapezoidAbs(fz, m.nD, m.nF) * dt / mass;
    m.Ieec = rangeTrapezoidAbs(fz, phases.nA, m.nD) * dt / mass;
    m.Icon = rangeTrapezoidAbs(fz, m.nD, phases.nH) * dt / mass;
    m.tS = (m.nF - m.nD) * dt;
    m.eccentricRfd = eccentricRateOfForce(fz, phases.nC, m.nD);
    m.FcAvg = m.Icon / ((phases.nH - m.nD) * dt);
    m.h1e = heightFromImpulse(fz, phases);
    return m;
}

void insertExtremes(QVariantMap& map, const CountermovementPhases& phases)
{
    map.insert(QStringLiteral("maxFxIndex"), phases.fx.maxIndex);
    map.insert(QStringLiteral("minFxIndex"), phases.fx.minIndex);
    map.insert(QStringLiteral("maxFyIndex"), phases.fy.maxIndex);
    map.insert(QStringLiteral("minFyIndex"), phases.fy.minIndex);
    map.insert(QStringLiteral("maxFzIndex"), phases.fz.maxIndex);
    map.insert(QStringLiteral("minFzIndex"), phases.fz.minIndex);
    map.insert(QStringLiteral("maxFx"), phases.fx.max);
    map.insert(QStringLiteral("minFx"), phases.fx.min);
    map.insert(QStringLiteral("maxFy"), phases.fy.max);
    map.insert(QStringLiteral("minFy"), phases.fy.min);
    map.insert(QStringLiteral("maxFz"), phases.fz.max);
    map.insert(QStringLiteral("minFz"), phases.fz.min);
}

QVariantMap measureMap(const CountermovementPhases& phases, const Measures& m)
{
    QVariantMap map;
    map.insert(QStringLiteral("WtN"), phases.bodyWeight);
    insertBoth(map, QStringLiteral("f_prop_max"), QStringLiteral("MaximumPropulsiveForce"), phases.fz.max);
    insertExtremes(map, phases);
    insertBoth(map, QStringLiteral("nA"), QStringLiteral("CountermovementInitiationIndex"), phases.nA);
    insertBoth(map, QStringLiteral("nB"), QStringLiteral("PeakNegativeForceIndex"), phases.nB);
    insertBoth(map, QStringLiteral("nC"), QStringLiteral("ForceReturnsPeakNegativeVelocityIndex"), phases.nC);
    insertBoth(map, QStringLiteral("nD"), QStringLiteral("FirstSwitchTimeIndex"), m.nD);
    insertBoth(map, QStringLiteral("nE"), QStringLiteral("PeakPositiveForceIndex"), phases.nE);
    insertBoth(map, QStringLiteral("nF"), QStringLiteral("SecondtSwitchTimeIndex"), m.nF);
    insertBoth(map, QStringLiteral("nG"), QStringLiteral("ForceReturnsPeakPositiveVelocityIndex"), phases.nG);
    insertBoth(map, QStringLiteral("nH"), QStringLiteral("TakeoffIndex "), phases.nH);
    insertBoth(map, QStringLiteral("nI"), QStringLiteral("LandingIndex"), phases.nI);
    insertBoth(map, QStringLiteral("nJ"), QStringLiteral("EndSampleCollectionIndex"), phases.nJ);
    insertBoth(map, QStringLiteral("ECC_RFD"), QStringLiteral("AverageEccentricRateOfChange"), m.eccentricRfd);
    insertBoth(map, QStringLiteral("FcAvg"), QStringLiteral("AverageConcentricPhaseForce"), m.FcAvg);
    insertBoth(map, QStringLiteral("h1_e"), QStringLiteral("JumpHeight"), m.h1e);
    insertBoth(map, QStringLiteral("hzm"), QStringLiteral("MaximumVerticalHeight"), m.hzm);
    insertBoth(map, QStringLiteral("tS"), QStringLiteral("SwitchTime"), m.tS);
    insertBoth(map, QStringLiteral("SI"), QStringLiteral("SwitchImpulse"), m.SI);
    insertBoth(map, QStringLiteral("Ieec"), QStringLiteral("EccentricVerticalImpulse"), m.Ieec);
    insertBoth(map, QStringLiteral("Icon"), QStringLiteral("ConcentricVerticalImpulse"), m.Icon);
    return map;
}

} // namespace

bool computeCountermovementMeasures(const QVector<float>& fz, const CountermovementPhases& phases,
                                    QVariantMap& measures, QString& reason)
{
    const Measures m = measuresOf(fz, phases);
    const QString problem = implausibility(fz, phases, m.hzm);
    if (!problem.isEmpty()) {
        reason = problem;
        return false;
    }
    measures = measureMap(phases, m);
    return true;
}
