#pragma once

#include "MotionProfiles.h"
#include "PlateCalibration.h"
#include "SimClock.h"
#include "SimCommand.h"

#include <string>

namespace talvon::sim {

// The person on one plate: what they do, and the forces and moments they put on the plate.
// COP x runs along the plate's width, y along its length, both from its centre;
// MX = FZ COPy and MY = -FZ COPx.
class Subject
{
public:
    // Starts the motion a subject action asks for at `now`; the reason when it cannot start then.
    std::string apply(const SimCommand& command, Nanos now);

    // What the subject puts on the plate at `t` (never earlier than an earlier call or action).
    Channels load(Nanos t);

private:
    enum class Motion { Off, SteppingOn, Standing, Swaying, Jumping, Landing, SteppingOff };

    // Moves through the motions that end by themselves up to `t`.
    void settle(Nanos t);
    void begin(Motion next, Nanos at);
    Channels onPlate(double fz, double fx, double fy, double copX, double copY) const;

    Motion motion = Motion::Off;
    Nanos start = 0;
    double mass = 75;
    double stanceX = 0;
    double stanceY = 0;
    double stepDuration = 0.8;
    SwayShape quietStance{0.002, 0.003, 0.21, 0.17, 1.0};
    SwayShape sway{};
    JumpShape jump{};
    LandingShape landing{};
    double landingDuration = 0;
};

} // namespace talvon::sim
