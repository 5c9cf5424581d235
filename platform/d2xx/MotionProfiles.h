#pragma once
// Body motions on a plate from a mass-and-acceleration model of the body's centre of mass (COM).
// Times in seconds from the start of the motion, accelerations in m/s^2, lengths in metres.

namespace talvon::sim {

constexpr double kGravity = 9.81;

// 0 at u <= 0, 1 at u >= 1, a raised cosine in between (no jump in force at either end).
double smoothStep(double u);

// Countermovement jump, ground contact, as a person jumps: unweighting (a dip below body weight
// that starts the body down), then the force rises to its peak (braking the fall, then pushing up)
// and falls until the plate carries nothing at take-off. The depth of the dip and the peak are
// chosen so that the COM leaves with exactly the take-off velocity, from `takeoffHeight` above
// standing (legs extended, heels up).
struct JumpShape
{
    double takeoffVelocity;
    double unweightTime;
    double unweightDepth; // deepest downward acceleration
    double riseTime;
    double pushTime;
    double peakAcceleration;
};

constexpr double kTakeoffHeight = 0.10;

JumpShape countermovementJump(double takeoffVelocity);
double contactTime(const JumpShape& jump);
// Vertical COM acceleration during contact, 0 <= t <= contactTime.
double jumpAcceleration(const JumpShape& jump, double t);
// Ballistic flight from take-off back to the same height.
double flightTime(double takeoffVelocity);

// Landing on legs that act as a damped spring about standing: the COM touches down with its legs
// just unloaded (g / omega^2 above standing) and moving down at `velocity`.
struct LandingShape
{
    double velocity;
    double omega;   // 2 pi x natural frequency
    double damping; // ratio, below 1
};

LandingShape landingShape(double velocity, double frequency, double damping);
double landingAcceleration(const LandingShape& landing, double t);
// From this time on, |landingAcceleration| stays below `band` (the decay envelope's bound).
double landingSettledAfter(const LandingShape& landing, double band);

// Sway as an inverted pendulum: the centre of pressure follows a known path
// (ampX sin(2 pi freqX t), ampY sin(2 pi freqY t)) and the COM the path that causes it.
struct SwayShape
{
    double ampX;
    double ampY;
    double freqX;
    double freqY;
    double comHeight;
};

struct SwayPoint
{
    double copX;
    double copY;
    double accX; // horizontal COM acceleration
    double accY;
};

SwayPoint swayAt(const SwayShape& sway, double t);

} // namespace talvon::sim
