/*
 * Tracks one person's motion on a plate and turns it into forces and moments. apply checks that an
 * action fits the current motion, stores its parameters and calls begin, which records the new
 * motion and its start time. settle walks through the motions that end by themselves: stepping on
 * becomes standing, stepping off becomes off, jumping becomes landing, and landing becomes
 * standing. load then shapes the current motion's force through onPlate. Both public calls run
 * settle first, so each sees the motion as of its own time. Times must not go backwards, because
 * elapsed time is measured from start.
 */
#include "Subject.h"

#include <algorithm>

namespace talvon::sim {

namespace {

// The landing counts as over once the COM acceleration stays below this.
constexpr double kLandingOverBand = 0.005;

} // namespace

std::string Subject::apply(const SimCommand& command, Nanos now)
{
    // Settling first makes a step-on whose duration has already passed count as standing here.
    settle(now);
    const std::string& action = command.action;
    const bool standing = motion == Motion::Standing || motion == Motion::Swaying;
    if (action == "stepon" || action == "hop") {
        if (motion != Motion::Off)
            return "the subject is not off the plate";
        mass = command.value("mass");
        stanceX = command.value("x");
        stanceY = command.value("y");
        if (action == "stepon") {
            stepDuration = command.value("duration");
            begin(Motion::SteppingOn, now);
        } else {
            landing = landingShape(command.value("velocity"), command.value("freq"), command.value("damping"));
            // The landing lasts until the centre-of-mass acceleration stays within
            // kLandingOverBand.
            landingDuration = landingSettledAfter(landing, kLandingOverBand);
            begin(Motion::Landing, now);
        }
        return {};
    }
    // An action name that matches none of the branches below, while standing, changes nothing and
    // returns an empty reason.
    if (!standing)
        return "the subject is not standing on the plate";
    if (action == "stepoff") {
        stepDuration = command.value("duration");
        begin(Motion::SteppingOff, now);
    } else if (action == "stand") {
        begin(Motion::Standing, now);
    } else if (action == "sway") {
        sway = {command.value("ax"), command.value("ay"), command.value("fx"), command.value("fy"), command.value("height")};
        begin(Motion::Swaying, now);
    } else if (action == "jump") {
        if (motion != Motion::Standing)
            return "the subject is not standing still";
        jump = countermovementJump(command.value("velocity"));
        // The landing starts from the jump's takeoff velocity, so its impact matches the height of
        // the flight.
        landing = landingShape(jump.takeoffVelocity, command.value("freq"), command.value("damping"));
        landingDuration = landingSettledAfter(landing, kLandingOverBand);
        begin(Motion::Jumping, now);
    }
    return {};
}

void Subject::begin(Motion next, Nanos at)
{
    motion = next;
    start = at;
}

void Subject::settle(Nanos t)
{
    // Each transition starts the next motion at the exact moment the old one ended, not at `t`, so
    // one call can chain several transitions. For example, with a 0.3 s contact and a 0.4 s
    // flight, landing begins at 0.7 s; if landingDuration is 0.5 s and t is 1.5 s, a second pass
    // starts standing at 1.2 s.
    for (;;) {
        const double elapsed = nanosToSeconds(t - start);
        if (motion == Motion::SteppingOn && elapsed >= stepDuration)
            begin(Motion::Standing, start + secondsToNanos(stepDuration));
        else if (motion == Motion::SteppingOff && elapsed >= stepDuration)
            begin(Motion::Off, start + secondsToNanos(stepDuration));
        else if (motion == Motion::Jumping && elapsed >= contactTime(jump) + flightTime(jump.takeoffVelocity))
            begin(Motion::Landing, start + secondsToNanos(contactTime(jump) + flightTime(jump.takeoffVelocity)));
        else if (motion == Motion::Landing && elapsed >= landingDuration)
            begin(Motion::Standing, start + secondsToNanos(landingDuration));
        else
            return;
    }
}

Channels Subject::onPlate(double fz, double fx, double fy, double copX, double copY) const
{
    // The moments follow from the centre of pressure: fz 750 N at copX 0.1, copY 0.2 gives 150 and
    // -75 in the fourth and fifth places, and the sixth is zero.
    return {fx, fy, fz, fz * copY, -fz * copX, 0.0};
}

Channels Subject::load(Nanos t)
{
    settle(t);
    const double elapsed = nanosToSeconds(t - start);
    const double weight = mass * kGravity;
    switch (motion) {
    case Motion::Off:
        return {};
    case Motion::SteppingOn:
        // settle has already ended the step once elapsed reaches stepDuration, so the ratio stays
        // below 1 here.
        return onPlate(weight * smoothStep(elapsed / stepDuration), 0, 0, stanceX, stanceY);
    case Motion::SteppingOff:
        return onPlate(weight * (1 - smoothStep(elapsed / stepDuration)), 0, 0, stanceX, stanceY);
    case Motion::Standing:
    case Motion::Swaying: {
        // Plain standing uses the fixed quietStance shape, so even a still subject shows a small
        // sway.
        const SwayPoint point = swayAt(motion == Motion::Standing ? quietStance : sway, elapsed);
        return onPlate(weight, mass * point.accX, mass * point.accY, stanceX + point.copX, stanceY + point.copY);
    }
    case Motion::Jumping:
        // After the contact phase the subject is in the air and loads nothing until settle moves
        // on to landing.
        if (elapsed >= contactTime(jump))
            return {};
        // The clamp at zero stops a strong downward acceleration from giving a negative, pulling
        // force.
        return onPlate(std::max(0.0, mass * (kGravity + jumpAcceleration(jump, elapsed))), 0, 0, stanceX, stanceY);
    case Motion::Landing:
        return onPlate(std::max(0.0, mass * (kGravity + landingAcceleration(landing, elapsed))), 0, 0, stanceX, stanceY);
    }
    return {};
}

} // namespace talvon::sim
