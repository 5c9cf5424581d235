#pragma once

#include <Eigen/Dense>

// Segments of a sampled path and how fast it moves over them.

// Forward differences applied order times, each pass one element shorter. With keepLength the
// last order elements become 0 and the length stays; otherwise they are dropped.
Eigen::VectorXd differences(Eigen::VectorXd x, int order, bool keepLength);

// x[first] .. x[last], both inside x; reversed indices are swapped.
Eigen::VectorXd copySegment(const Eigen::VectorXd& x, int first, int last);

// Mean absolute change per sample of 1000 x over first .. last (first < last): for a path in
// metres, millimetres per sample.
double meanSegmentVelocity(const Eigen::Ref<const Eigen::VectorXd>& x, int first, int last);
