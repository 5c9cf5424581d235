#include "SegmentVelocity.h"

#include <algorithm>
#include <utility>

using Eigen::Index;
using Eigen::VectorXd;

VectorXd differences(VectorXd x, int order, bool keepLength)
{
    const Index n = x.size();
    const Index passes = std::clamp<Index>(order, 0, n);
    for (Index pass = 0; pass < passes; ++pass) {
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

double meanSegmentVelocity(const VectorXd& x, int first, int last)
{
    // One buffer for the whole chain: the copy is scaled and differenced in place.
    VectorXd scaled = copySegment(x, first, last);
    scaled *= 1000.0;
    const VectorXd steps = differences(std::move(scaled), 1, false);
    return steps.cwiseAbs().sum() / double(last - first);
}
