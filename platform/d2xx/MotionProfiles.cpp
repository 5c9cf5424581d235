#include "MotionProfiles.h"

#include <cmath>

namespace talvon::sim {

namespace {

constexpr double kPi = 3.14159265358979323846;
// The unweighting leaves the plate at least a tenth of body weight.
constexpr double kDeepestUnweighting = 0.9 * kGravity;

// Coefficients of e^(p t) (c cos(q t) + s sin(q t)) for the landing's COM height above standing
// (order 0), its velocity (1) and its acceleration (2).
struct Oscillation
{
    double p;
    double q;
    double c[3];
    double s[3];
};

Oscillation landingOscillation(const LandingShape& landing)
{
    Oscillation o{};
    o.p = -landing.damping * landing.omega;
    o.q = landing.omega * std::sqrt(1.0 - landing.damping * landing.damping);
    o.c[0] = kGravity / (landing.omega * landing.omega);
    o.s[0] = (-landing.velocity - o.p * o.c[0]) / o.q;
    for (int order = 1; order < 3; ++order) {
        o.c[order] = o.p * o.c[order - 1] + o.q * o.s[order - 1];
        o.s[order] = o.p * o.s[order - 1] - o.q * o.c[order - 1];
    }
    return o;
}

} // namespace

double smoothStep(double u)
{
    if (u <= 0)
        return 0;
    if (u >= 1)
        return 1;
    return 0.5 - 0.5 * std::cos(kPi * u);
}

JumpShape countermovementJump(double takeoffVelocity)
{
    JumpShape jump{};
    jump.takeoffVelocity = takeoffVelocity;
    jump.unweightTime = 0.40;
    jump.riseTime = 0.35;
    jump.pushTime = 0.15;
    // Velocity and height at take-off are linear in the dip's depth D and the peak P: each phase's
    // shape adds its area (to the velocity) and its area times the time left after its centroid
    // (to the height). The unweighting is -D sin^2, the rise P sin^2 up to the peak, the push
    // -g + (P + g) (1 + cos) / 2 down to no load.
    const double tu = jump.unweightTime;
    const double tr = jump.riseTime;
    const double tp = jump.pushTime;
    const double total = tu + tr + tp;
    const double unweightArea = tu / 2;
    const double unweightLever = total - tu / 2;
    const double riseArea = tr / 2;
    const double riseLever = total - tu - (tr / 2 + 2 * tr / (kPi * kPi));
    const double pushArea = tp / 2;
    const double pushLever = tp - (tp / 2 - 2 * tp / (kPi * kPi));
    // v = -D a_u + P (a_r + a_p) + g (a_p - tp);  y = -D a_u l_u + P (a_r l_r + a_p l_p) + g (a_p l_p - tp^2 / 2)
    const double vD = -unweightArea;
    const double vP = riseArea + pushArea;
    const double v0 = kGravity * (pushArea - tp);
    const double yD = -unweightArea * unweightLever;
    const double yP = riseArea * riseLever + pushArea * pushLever;
    const double y0 = kGravity * (pushArea * pushLever - tp * tp / 2);
    const double determinant = vD * yP - vP * yD;
    const double dv = takeoffVelocity - v0;
    const double dy = kTakeoffHeight - y0;
    jump.unweightDepth = (dv * yP - vP * dy) / determinant;
    jump.peakAcceleration = (vD * dy - dv * yD) / determinant;
    if (jump.unweightDepth > kDeepestUnweighting) {
        // Faster than a person jumps (above about 4 m/s): the plate cannot pull, so the dip stays
        // at its deepest and the body leaves higher.
        jump.unweightDepth = kDeepestUnweighting;
        jump.peakAcceleration = (dv - vD * jump.unweightDepth) / vP;
    }
    return jump;
}

double contactTime(const JumpShape& jump)
{
    return jump.unweightTime + jump.riseTime + jump.pushTime;
}

double jumpAcceleration(const JumpShape& jump, double t)
{
    if (t < jump.unweightTime) {
        const double s = std::sin(kPi * t / jump.unweightTime);
        return -jump.unweightDepth * s * s;
    }
    t -= jump.unweightTime;
    if (t < jump.riseTime) {
        const double s = std::sin(kPi * t / (2 * jump.riseTime));
        return jump.peakAcceleration * s * s;
    }
    t = std::fmin(t - jump.riseTime, jump.pushTime);
    return -kGravity + (jump.peakAcceleration + kGravity) * (1 + std::cos(kPi * t / jump.pushTime)) / 2;
}

double flightTime(double takeoffVelocity)
{
    return 2 * takeoffVelocity / kGravity;
}

LandingShape landingShape(double velocity, double frequency, double damping)
{
    return {velocity, 2 * kPi * frequency, damping};
}

double landingAcceleration(const LandingShape& landing, double t)
{
    const Oscillation o = landingOscillation(landing);
    return std::exp(o.p * t) * (o.c[2] * std::cos(o.q * t) + o.s[2] * std::sin(o.q * t));
}

double landingSettledAfter(const LandingShape& landing, double band)
{
    const Oscillation o = landingOscillation(landing);
    const double amplitude = std::hypot(o.c[2], o.s[2]);
    return amplitude <= band ? 0.0 : std::log(amplitude / band) / -o.p;
}

SwayPoint swayAt(const SwayShape& sway, double t)
{
    const double wx = 2 * kPi * sway.freqX;
    const double wy = 2 * kPi * sway.freqY;
    // COM amplitude B gives COP amplitude B (1 + h w^2 / g).
    const double comX = sway.ampX / (1 + sway.comHeight * wx * wx / kGravity);
    const double comY = sway.ampY / (1 + sway.comHeight * wy * wy / kGravity);
    SwayPoint point{};
    point.copX = sway.ampX * std::sin(wx * t);
    point.copY = sway.ampY * std::sin(wy * t);
    point.accX = -comX * wx * wx * std::sin(wx * t);
    point.accY = -comY * wy * wy * std::sin(wy * t);
    return point;
}

} // namespace talvon::sim
