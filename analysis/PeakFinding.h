#pragma once

#include <Eigen/Dense>
#include <QList>

// A local maximum of a signal.
struct PeakPoint
{
    int index = 0;
    double value = 0.0;
};

// How findLocalMaxima orders the peaks it finds.
enum PeakOrder {
    PeaksByIndex = 0,
    PeaksByValueAscending = 1,
    PeaksByValueDescending = 2,
};

// The samples strictly above both neighbours, so a plateau is no peak and neither end is one.
// Any order other than the two by value leaves them by index; ties by value come in any order.
QList<PeakPoint> findLocalMaxima(const Eigen::VectorXd& x, int order);
// The number of peaks findLocalMaxima finds.
Eigen::Index countLocalMaxima(const Eigen::Ref<const Eigen::VectorXd>& x);

// Peaks per second at 1000 samples per second; x must not be empty. A segment of a longer
// signal is taken as it is, without a copy.
double peaksPerSecond(const Eigen::Ref<const Eigen::VectorXd>& x);
