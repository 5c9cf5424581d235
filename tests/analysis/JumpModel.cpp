/*
 * Builds synthetic countermovement-jump force traces whose motion is known in closed form.
 * segmentsOf derives each phase's duration, peak acceleration and end velocity from a JumpModel.
 * The height, velocity and zero-velocity helpers integrate those half-sine accelerations
 * analytically, while buildJump samples them into a vertical force and records each phase
 * boundary.
 */
#include "JumpModel.h"

#include <cmath>

namespace {

constexpr double dt = 0.001;
constexpr double pi = 3.14159265358979323846;
constexpr float flightNoise = 0.3f;
// Landing: the force rises smoothly from zero to body weight (time constant riseSeconds) plus a
// bump K t² e^(-t/bumpSeconds) whose impulse stops the body.
constexpr double riseSeconds = 0.03;
constexpr double bumpSeconds = 0.04;

struct Segments
{
    double t1, t2, t3;       // durations, s
    double a1, a2;           // peak accelerations, m/s²
    double v1, v2;           // velocity at the end of unweighting and of the push
};

// The unweighting half sine integrates to v1 = -2 a1 t1/π and the release quarter sine to -2 g
// t3/π. a2 is chosen so that the push adds 2 a2 t2/π, taking v1 to the v2 from which the release
// ends at the take-off velocity. With the defaults, v1 = -2·5·0.4/π ≈ -1.27 m/s.
Segments segmentsOf(const JumpModel& m)
{
    Segments s;
    s.t1 = m.unweightSamples * dt;
    s.t2 = m.pushSamples * dt;
    s.t3 = m.releaseSamples * dt;
    s.a1 = m.unweightAcceleration;
    s.v1 = -2.0 * s.a1 * s.t1 / pi;
    const double releaseChange = -2.0 * standardGravity * s.t3 / pi;
    s.v2 = m.takeoffVelocity - releaseChange;
    s.a2 = (s.v2 - s.v1) * pi / (2.0 * s.t2);
    return s;
}

// Each term integrates one segment's velocity in closed form, relative to standing; the
// unweighting alone gives -a1 t1²/π, about -0.255 m with the defaults.
double takeoffHeightOf(const JumpModel& m)
{
    const Segments s = segmentsOf(m);
    const double y1 = -s.a1 * s.t1 * s.t1 / pi;
    const double y2 = s.v1 * s.t2 + s.a2 * s.t2 * s.t2 / pi;
    const double y3 = s.v2 * s.t3 - (2.0 * standardGravity * s.t3 / pi) * (s.t3 - 2.0 * s.t3 / pi);
    return y1 + y2 + y3;
}

double peakHeightOf(const JumpModel& m)
{
    return takeoffHeightOf(m) + m.takeoffVelocity * m.takeoffVelocity / (2.0 * standardGravity);
}

} // namespace

// Bisects the take-off velocity within 0 to 10 m/s. The peak height grows with it, so 100 halvings
// pin it far below double precision, and a target outside that range ends beside the nearer bound.
JumpModel JumpModel::withPeakHeight(double metres) const
{
    JumpModel model = *this;
    double low = 0.0;
    double high = 10.0;
    for (int step = 0; step < 100; ++step) {
        model.takeoffVelocity = 0.5 * (low + high);
        (peakHeightOf(model) < metres ? low : high) = model.takeoffVelocity;
    }
    return model;
}

double JumpTrace::bodyWeight() const
{
    return model.massKg * standardGravity;
}

double JumpTrace::jumpHeight() const
{
    return model.takeoffVelocity * model.takeoffVelocity / (2.0 * standardGravity);
}

double JumpTrace::takeoffHeight() const
{
    return takeoffHeightOf(model);
}

double JumpTrace::zeroVelocitySample() const
{
    const Segments s = segmentsOf(model);
    // Solves v1 + a2 t2/π (1 - cos(πτ/t2)) = 0 for the time τ into the push; the acos argument
    // stays within [-1, 1] only while v2 is not negative.
    const double tau = s.t2 / pi * std::acos(1.0 + s.v1 * pi / (s.a2 * s.t2));
    return brakingStart + tau / dt;
}

double JumpTrace::velocityAt(int sample) const
{
    const Segments s = segmentsOf(model);
    if (sample <= movementStart)
        return 0.0;
    if (sample <= brakingStart) {
        const double t = (sample - movementStart) * dt;
        return -s.a1 * s.t1 / pi * (1.0 - std::cos(pi * t / s.t1));
    }
    if (sample <= pushEnd) {
        const double t = (sample - brakingStart) * dt;
        return s.v1 + s.a2 * s.t2 / pi * (1.0 - std::cos(pi * t / s.t2));
    }
    const double t = (sample - pushEnd) * dt;
    return s.v2 - 2.0 * standardGravity * s.t3 / pi * (1.0 - std::cos(pi * t / (2.0 * s.t3)));
}

JumpTrace buildJump(const JumpModel& model)
{
    JumpTrace trace;
    trace.model = model;
    const Segments s = segmentsOf(model);
    trace.pushAcceleration = s.a2;
    trace.movementStart = model.standSamples;
    trace.dipBottom = trace.movementStart + model.unweightSamples / 2;
    trace.brakingStart = trace.movementStart + model.unweightSamples;
    trace.peakForce = trace.brakingStart + model.pushSamples / 2;
    trace.pushEnd = trace.brakingStart + model.pushSamples;
    trace.takeoff = trace.pushEnd + model.releaseSamples;
    const double flightTime = 2.0 * model.takeoffVelocity / standardGravity;
    // Flight lasts 2v/g, rounded to whole samples; the landing expression is zero at t = 0, so the
    // landing sample carries no force.
    trace.landing = trace.takeoff + int(std::lround(flightTime / dt));
    const int count = trace.landing + model.afterLandingSamples;

    const double m = model.massKg;
    const double weight = m * standardGravity;
    // The rise falls short of body weight by weight·riseSeconds·√π/2 of impulse and the bump adds
    // 2 K bumpSeconds³, so K makes their sum m times the take-off velocity, which stops the body.
    const double bump = (m * model.takeoffVelocity + weight * riseSeconds * std::sqrt(pi) / 2.0)
                        / (2.0 * bumpSeconds * bumpSeconds * bumpSeconds);
    trace.fz.resize(count);
    for (int i = 0; i < count; ++i) {
        double acceleration = 0.0;
        // A boundary sample takes the earlier segment, where its sine is already zero, and
        // velocityAt splits the samples the same way.
        if (i > trace.movementStart && i <= trace.brakingStart)
            acceleration = -s.a1 * std::sin(pi * (i - trace.movementStart) / model.unweightSamples);
        else if (i > trace.brakingStart && i <= trace.pushEnd)
            acceleration = s.a2 * std::sin(pi * (i - trace.brakingStart) / model.pushSamples);
        else if (i > trace.pushEnd && i < trace.takeoff)
            acceleration = -standardGravity * std::sin(pi / 2.0 * (i - trace.pushEnd) / model.releaseSamples);

        if (i < trace.takeoff) {
            trace.fz[i] = float(m * (standardGravity + acceleration));
        } else if (i == trace.takeoff) {
            trace.fz[i] = 0.0f;
        } else if (i < trace.landing) {
            // Alternating noise that ends high, so the landing is the last turn of the force.
            trace.fz[i] = (trace.landing - 1 - i) % 2 == 0 ? flightNoise : -flightNoise;
        } else {
            const double t = (i - trace.landing) * dt;
            trace.fz[i] = float(weight * (1.0 - std::exp(-(t / riseSeconds) * (t / riseSeconds)))
                                + bump * t * t * std::exp(-t / bumpSeconds));
        }
    }
    return trace;
}

ChannelData channelsWith(const QVector<float>& fz)
{
    ChannelData data(6, QVector<float>(fz.size(), 0.0f));
    data[RowFZ] = fz;
    return data;
}
