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

bool computeCountermovementMeasures(const QVector<float>& fz, const CountermovementPhases& phases,
                                    QVariantMap& measures, QString& reason)
{
    const double g = standardGravity;
    const int n = phases.nJ;
    const double W = phases.bodyWeight;
    const double mass = phases.mass;
    const int nA = phases.nA;
    const int nB = phases.nB;
    const int nC = phases.nC;
    const int nE = phases.nE;
    const int nG = phases.nG;
    const int nH = phases.nH;
    const int nI = phases.nI;

    // Velocity increments: the force moves the body from the initiation to take-off, gravity
    // alone after it. Velocity and position are their running integrals; only the highest
    // position before landing and the slowest velocity between nC and nF are kept, as they are
    // made, so that no buffer of the recording's length is needed.
    const int nF = secondSwitchIndex(fz, nE, nG, nH);
    RangeExtremeScan highest(RangeExtremeScan::Max, n, 0, nI);
    RangeExtremeScan slowest(RangeExtremeScan::MinAbs, n, nC, nF);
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
    const float hzm = float(highest.best() * metresToInches);
    const int nD = slowest.bestIndex();

    const double SI = rangeTrapezoidAbs(fz, nD, nF) * dt / mass;
    const double Ieec = rangeTrapezoidAbs(fz, nA, nD) * dt / mass;
    const double Icon = rangeTrapezoidAbs(fz, nD, nH) * dt / mass;
    const double tS = (nF - nD) * dt;

    QVector<float> rates(std::max(0, nD - nC), 0.0f);
    if (rates.size() > 1) {
        for (int k = 0; k < rates.size(); ++k)
            rates[k] = float((double(fz[nC + 1 + k]) - double(fz[nC + k])) / dt);
    }
    const double eccentricRfd = rangeMean(rates, 0, -1);
    const double FcAvg = Icon / ((nH - nD) * dt);

    // Net impulse per sample, from the initiation to take-off; its sum over the samples after
    // the first gives the take-off velocity.
    QVector<float> netImpulse = rangeCopy(fz, nA, nH + 1);
    for (float& value : netImpulse)
        value = float((value - W) / 1000.0);
    const double Jn = rangeTrapezoid(netImpulse, 1, -1);
    const double h1e = (g / 2.0) * (Jn / W) * (Jn / W);

    if (fz[nA] > 1.2 * W) {
        reason = QStringLiteral("Upward movement greater than 20 percent during stand-still period. (fz @ %1=%2, 20%+W=%3)")
                     .arg(nA)
                     .arg(double(fz[nA]))
                     .arg(1.2 * W);
        return false;
    }
    if (hzm < minimumHeightMetres * metresToInches) {
        reason = QStringLiteral("Jump height was less than .12 meters (%1)").arg(double(hzm));
        return false;
    }
    // Where the force first rose above body weight after nB (nC), else nB.
    const int rise = std::max(phases.nC, nB);
    bool dipAfterRise = false;
    for (int i = rise; i < nE && !dipAfterRise; ++i)
        dipAfterRise = fz[i] < 0.8 * W;
    if (phases.earlyDipIndex < nE || dipAfterRise) {
        reason = QStringLiteral("Multiple Countermovements Detected");
        return false;
    }

    QVariantMap map;
    map.insert(QStringLiteral("WtN"), W);
    insertBoth(map, QStringLiteral("f_prop_max"), QStringLiteral("MaximumPropulsiveForce"), phases.fz.max);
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
    insertBoth(map, QStringLiteral("nA"), QStringLiteral("CountermovementInitiationIndex"), nA);
    insertBoth(map, QStringLiteral("nB"), QStringLiteral("PeakNegativeForceIndex"), nB);
    insertBoth(map, QStringLiteral("nC"), QStringLiteral("ForceReturnsPeakNegativeVelocityIndex"), nC);
    insertBoth(map, QStringLiteral("nD"), QStringLiteral("FirstSwitchTimeIndex"), nD);
    insertBoth(map, QStringLiteral("nE"), QStringLiteral("PeakPositiveForceIndex"), nE);
    insertBoth(map, QStringLiteral("nF"), QStringLiteral("SecondtSwitchTimeIndex"), nF);
    insertBoth(map, QStringLiteral("nG"), QStringLiteral("ForceReturnsPeakPositiveVelocityIndex"), nG);
    insertBoth(map, QStringLiteral("nH"), QStringLiteral("TakeoffIndex "), nH);
    insertBoth(map, QStringLiteral("nI"), QStringLiteral("LandingIndex"), nI);
    insertBoth(map, QStringLiteral("nJ"), QStringLiteral("EndSampleCollectionIndex"), phases.nJ);
    insertBoth(map, QStringLiteral("ECC_RFD"), QStringLiteral("AverageEccentricRateOfChange"), eccentricRfd);
    insertBoth(map, QStringLiteral("FcAvg"), QStringLiteral("AverageConcentricPhaseForce"), FcAvg);
    insertBoth(map, QStringLiteral("h1_e"), QStringLiteral("JumpHeight"), h1e);
    insertBoth(map, QStringLiteral("hzm"), QStringLiteral("MaximumVerticalHeight"), hzm);
    insertBoth(map, QStringLiteral("tS"), QStringLiteral("SwitchTime"), tS);
    insertBoth(map, QStringLiteral("SI"), QStringLiteral("SwitchImpulse"), SI);
    insertBoth(map, QStringLiteral("Ieec"), QStringLiteral("EccentricVerticalImpulse"), Ieec);
    insertBoth(map, QStringLiteral("Icon"), QStringLiteral("ConcentricVerticalImpulse"), Icon);
    measures = map;
    return true;
}
