/*
 * Finds strict local maxima by comparing each interior sample with its two neighbours; the list
 * form can be sorted by value, the count form only counts, and the rate scales that count to a
 * signal of 1000 samples per second.
 */
#include "PeakFinding.h"

#include <algorithm>

QList<PeakPoint> findLocalMaxima(const Eigen::VectorXd& x, int order)
{
    QList<PeakPoint> peaks;
    for (Eigen::Index i = 1; i + 1 < x.size(); ++i) {
        if (x[i] > x[i - 1] && x[i] > x[i + 1])
            peaks.append({int(i), x[i]});
    }
    if (order == PeaksByValueAscending)
        std::sort(peaks.begin(), peaks.end(), [](const PeakPoint& l, const PeakPoint& r) { return l.value < r.value; });
    else if (order == PeaksByValueDescending)
        std::sort(peaks.begin(), peaks.end(), [](const PeakPoint& l, const PeakPoint& r) { return l.value > r.value; });
    return peaks;
}

Eigen::Index countLocalMaxima(const Eigen::Ref<const Eigen::VectorXd>& x)
{
    Eigen::Index peaks = 0;
    for (Eigen::Index i = 1; i + 1 < x.size(); ++i) {
        if (x[i] > x[i - 1] && x[i] > x[i + 1])
            ++peaks;
    }
    return peaks;
}

double peaksPerSecond(const Eigen::Ref<const Eigen::VectorXd>& x)
{
    // For example, 6 peaks in 2000 samples give 6 * 1000 / 2000 = 3 per second.
    return double(countLocalMaxima(x)) * 1000.0 / double(x.size());
}
