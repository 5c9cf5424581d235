#pragma once

#include "ChannelData.h"

#include <QVector>

// A single-leg landing recorded from before touch-down, 1 ms apart, built in stretches whose
// boundaries are known: in the air (plate noise of under 2 N), touch-down (a half cosine from 0
// up to the peak), the impact dying away (a half cosine down to 80 % of body weight), a wobble
// within 5 % of body weight that is too short to count, a stretch above the band, the settled
// stance (body weight with a slow sway of 2 %) and the step off the plate (plate noise again).
// The horizontal forces are a braking push of `pushForce` newtons along one of them just after
// touch-down.
struct LandingModel
{
    double massKg = 70.0;
    double peakTimesWeight = 3.2;
    int airSamples = 300;
    int riseSamples = 40;
    int fallSamples = 120;
    int wobbleSamples = 150;  // at 1.01 body weight
    int aboveSamples = 60;    // at 1.08 body weight
    int stanceSamples = 2500; // within 2 % of body weight
    int offSamples = 700;
    float pushForce = 80.0f;
    int pushSamples = 100;
    bool pushAlongY = false;
};

struct LandingTrace
{
    LandingModel model;
    QVector<float> fz;
    QVector<float> fx;
    QVector<float> fy;
    int touchdown = 0; // last sample in the air
    int peak = 0;
    int settled = 0;   // first sample of the settled stance
    int stepOff = 0;   // first sample off the plate again
    int pushStart = 0;

    double bodyWeight() const;
    // The area under the vertical force from touch-down to the step off, in newton-samples.
    double impulse() const;
    ChannelData channels() const;
};

LandingTrace buildLanding(const LandingModel& model);
