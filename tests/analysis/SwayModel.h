#pragma once

#include "ChannelData.h"

// A subject whose centre of pressure circles (or runs round an ellipse) under a constant vertical
// force, recorded 1 ms apart: COPx = cx + rx sin(wt + phase), COPy = cy + ry cos(wt + phase),
// with the moments the plate would measure for it (MY = -COPx FZ, MX = COPy FZ).
struct SwayCircle
{
    double radiusX = 0.01;  // m
    double radiusY = 0.01;  // m
    double frequency = 0.5; // Hz
    double phase = 0.3;     // rad
    double centreX = 0.03;  // m
    double centreY = -0.02; // m
    double force = 700.0;   // N
    int samples = 10000;

    double copX(double seconds) const;
    double copY(double seconds) const;
    // The path the coordinate travels between two times (its total variation), in metres.
    double travelX(double from, double to) const;
    double travelY(double from, double to) const;
    // The length of the path between two times, in metres.
    double pathLength(double from, double to) const;
    // Maxima of COPx strictly between two times.
    int maximaOfX(double from, double to) const;

    ChannelData channels() const;
};
