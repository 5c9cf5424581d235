/*
 * Builds a synthetic single-leg landing by appending each stretch of vertical force in turn and
 * noting the index where each boundary falls. It then lays a constant horizontal push over the
 * samples right after touch-down. impulse() gives the expected area from the model alone, and
 * channels() packs the three forces into six channels.
 */
#include "LandingModel.h"

#include "JumpModel.h"

#include <cmath>

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr double swayFraction = 0.02;
constexpr double swayPeriodSamples = 1400.0;

// Deterministic plate noise below 2 N.
float plateNoise(int i)
{
    // The two terms peak at 1.2 and 0.6, so the noise stays within ±1.8 N; the off-plate stretch
    // restarts at index 0 and repeats the in-air noise.
    return float(1.2 * std::sin(i * 1.7) + 0.6 * std::cos(i * 0.31));
}

// From `from` to `to` over `samples` samples along a half cosine; sample j of 1 .. samples.
double halfCosine(double from, double to, int j, int samples)
{
    return from + (to - from) * 0.5 * (1.0 - std::cos(pi * j / samples));
}

} // namespace

double LandingTrace::bodyWeight() const
{
    return model.massKg * standardGravity;
}

// Uses the continuous area of each stretch rather than summing its samples, so it matches that sum
// only closely. A half cosine sampled at j = 1 .. n sums to n·from + (to - from)(n + 1)/2, half a
// step more than its average times n.
double LandingTrace::impulse() const
{
    const LandingModel& m = model;
    const double w = bodyWeight();
    const double peakForce = m.peakTimesWeight * w;
    // Each half cosine averages its two ends; the sway over the stance integrates in closed form.
    const double stanceSway = swayFraction * w * swayPeriodSamples / (2.0 * pi)
        * (1.0 - std::cos(2.0 * pi * m.stanceSamples / swayPeriodSamples));
    return peakForce * m.riseSamples / 2.0 + (peakForce + 0.8 * w) / 2.0 * m.fallSamples
        + 1.01 * w * m.wobbleSamples + 1.08 * w * m.aboveSamples + w * m.stanceSamples + stanceSway;
}

ChannelData LandingTrace::channels() const
{
    ChannelData data = channelsWith(fz);
    data[RowFX] = fx;
    data[RowFY] = fy;
    return data;
}

LandingTrace buildLanding(const LandingModel& m)
{
    LandingTrace trace;
    trace.model = m;
    const double w = trace.bodyWeight();
    const double peakForce = m.peakTimesWeight * w;
    QVector<float>& fz = trace.fz;
    for (int i = 0; i < m.airSamples; ++i)
        fz.append(plateNoise(i));
    trace.touchdown = int(fz.size()) - 1;
    for (int j = 1; j <= m.riseSamples; ++j)
        fz.append(float(halfCosine(0.0, peakForce, j, m.riseSamples)));
    trace.peak = int(fz.size()) - 1;
    for (int j = 1; j <= m.fallSamples; ++j)
        fz.append(float(halfCosine(peakForce, 0.8 * w, j, m.fallSamples)));
    fz.append(QVector<float>(m.wobbleSamples, float(1.01 * w)));
    fz.append(QVector<float>(m.aboveSamples, float(1.08 * w)));
    trace.settled = int(fz.size());
    for (int j = 0; j < m.stanceSamples; ++j)
        fz.append(float(w * (1.0 + swayFraction * std::sin(2.0 * pi * j / swayPeriodSamples))));
    trace.stepOff = int(fz.size());
    for (int i = 0; i < m.offSamples; ++i)
        fz.append(plateNoise(i));

    trace.fx = QVector<float>(fz.size(), 0.0f);
    trace.fy = trace.fx;
    trace.pushStart = trace.touchdown + 1;
    // pushSamples must fit after touch-down; the push starts on the first rise sample and the
    // other horizontal row stays zero.
    QVector<float>& pushed = m.pushAlongY ? trace.fy : trace.fx;
    for (int i = 0; i < m.pushSamples; ++i)
        pushed[trace.pushStart + i] = m.pushForce;
    return trace;
}
