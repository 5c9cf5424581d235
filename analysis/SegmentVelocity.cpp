/*
 * Takes repeated differences, copies inclusive segments, and averages the absolute
 * sample-to-sample change of a path scaled by 1000.
 */
#include "SegmentVelocity.h"

#include <algorithm>
#include <cmath>
#include <utility>

using Eigen::Index;
using Eigen::VectorXd;

VectorXd differences(VectorXd x, int order, bool keepLength)
{
    const Index n = x.size();
    const Index passes = std::clamp<Index>(order, 0, n);
    for (Index pass = 0; pass < passes; ++pass) {
        // Each pass overwrites x in place from front to back, reading x[j + 1] before it changes;
        // for example, {1, 4, 9, 16} with order 2 gives {3, 5, 7} and then {2, 2}, with the rest
        // zeroed or dropped.
        for (Index j = 0; j < n - 1 - pass; ++j)
            x[j] = x[j + 1] - x[j];
    }
    if (keepLength)
        x.tail(passes).setZero();
    else
        x.conservativeResize(n - passes);
    return x;
}

VectorXd copySegment(const VectorXd& x, int first, int last)
{
    if (last < first)
        std::swap(first, last);
    return x.segment(first, last - first + 1);
}

double meanSegmentVelocity(const Eigen::Ref<const VectorXd>& x, int first, int last)
{
    // The differences of the scaled copy, summed as they come: no copy is needed.
    const int from = std::min(first, last);
    const int to = std::max(first, last);
    double sum = 0.0;
    for (int j = from; j < to; ++j)
        sum += std::abs(1000.0 * x[j + 1] - 1000.0 * x[j]);
    return sum / double(last - first);
}
