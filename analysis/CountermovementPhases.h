#pragma once

#include "ChannelData.h"
#include "StandardGravity.h"

#include <QString>

// The phases of a countermovement jump found in the vertical force, with the body weight and the
// force extremes before take-off. Indices are sample positions, 1 ms apart.
struct CountermovementPhases
{
    struct Extremes
    {
        double max = 0.0;
        int maxIndex = 0;
        double min = 0.0;
        int minIndex = 0;
    };

    double bodyWeight = 0.0; // newtons
    double mass = 0.0;       // kilograms
    // Where the body-weight search saw a dip below 80 % of body weight before the countermovement;
    // nE when it saw none.
    int earlyDipIndex = 0;
    int nA = 0; // countermovement initiation
    int nB = 0; // peak negative force
    int nC = 0; // force back above body weight after nB
    int nE = 0; // peak positive force
    int nG = 0; // force back below body weight after nE
    int nH = 0; // take-off
    int nI = 0; // landing
    int nJ = 0; // end of collection
    // Over the samples before take-off.
    Extremes fx;
    Extremes fy;
    Extremes fz;
};

// Locates the phases of a countermovement jump. threshold bounds the flight band (-threshold ..
// threshold); the subject is on the plate above five times it. False with a reason when the
// recording does not show a jump.
bool findCountermovementPhases(const ChannelData& data, double threshold, CountermovementPhases& phases,
                               QString& reason);
