#pragma once

#include "ChannelData.h"
#include "StandardGravity.h"

#include <QVector>

// A countermovement jump of a subject of known mass, built from the acceleration of the centre
// of mass (samples 1 ms apart): quiet stance, unweighting (a half sine below body weight),
// braking and propulsion (a half sine above it), release (the force falls to zero), flight with
// a little plate noise, and a landing that brings the body to rest.
struct JumpModel
{
    double massKg = 75.0;
    double takeoffVelocity = 2.6; // m/s
    int standSamples = 1000;
    int unweightSamples = 400;
    double unweightAcceleration = 5.0; // deepest downward acceleration, m/s²
    int pushSamples = 350;
    int releaseSamples = 40;
    int afterLandingSamples = 1500;

    // This model with the take-off velocity at which the centre of mass peaks the given height
    // above standing.
    JumpModel withPeakHeight(double metres) const;
};

struct JumpTrace
{
    JumpModel model;
    QVector<float> fz;
    double pushAcceleration = 0.0; // highest upward acceleration, m/s²
    int movementStart = 0; // last sample of the quiet stance
    int dipBottom = 0;     // lowest force of the unweighting
    int brakingStart = 0;  // force back at body weight after the dip
    int peakForce = 0;
    int pushEnd = 0;       // force back at body weight after the peak
    int takeoff = 0;       // first sample without force
    int landing = 0;       // last sample without force, where the centre of mass is back at take-off height

    double bodyWeight() const;
    double jumpHeight() const;      // rise after take-off, v²/2g
    double takeoffHeight() const;   // centre of mass at take-off above standing
    double zeroVelocitySample() const; // where the body stops going down, in samples (fractional)
    double velocityAt(int sample) const; // centre of mass, up to take-off
};

JumpTrace buildJump(const JumpModel& model);

// Six channels of the given length with this vertical force and zeros elsewhere.
ChannelData channelsWith(const QVector<float>& fz);
