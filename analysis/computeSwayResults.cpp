#include "computeSwayResults.h"

#include "ButterworthDesign.h"
#include "AnalysisBuffer.h"
#include "PeakFinding.h"
#include "SegmentVelocity.h"
#include "TestTypes.h"
#include "ZeroPhaseFilter.h"

#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

using Eigen::Index;
using Eigen::VectorXd;

namespace {

// Fourth-order low-pass at 0.026 of the Nyquist frequency: 13 Hz at 1000 samples per second.
constexpr int filterOrder = 4;
constexpr double cutoff = 0.026;
// The zero-phase filter reflects 3 (order) samples at each end and needs one more.
constexpr int minimumSamples = 3 * filterOrder + 1;
constexpr int copPieceLength = 32768;

bool notEnoughData(QString& reason)
{
    reason = QStringLiteral("Not enough data");
    return false;
}

} // namespace

int computeSwayResults::testType() const
{
    return SwayTest;
}

bool computeSwayResults::setParameters(const QVariantMap&, QVariantMap&, QString&)
{
    return true;
}

bool computeSwayResults::checkLiveSample(const PlateSample&)
{
    return true;
}

bool computeSwayResults::computeResults(ChannelData& data, QVariantMap& results, QString& reason)
{
    const int n = data.size() > RowMY ? int(data[RowFZ].size()) : 0;
    if (n < minimumSamples || data[RowMX].size() != n || data[RowMY].size() != n)
        return notEnoughData(reason);

    VectorXd b;
    VectorXd a;
    designButterworth(b, a, filterOrder, cutoff, LowpassFilter);

    const QVector<float>& fz = data[RowFZ];
    const QVector<float>& mx = data[RowMX];
    const QVector<float>& my = data[RowMY];
    // The centre of pressure is filtered in place: these two are the only buffers of the length
    // of the recording.
    const AnalysisBuffer copXBuffer(n);
    const AnalysisBuffer copYBuffer(n);
    Eigen::Map<VectorXd> copX(copXBuffer.data(), n);
    Eigen::Map<VectorXd> copY(copYBuffer.data(), n);
    // Filled in pieces side by side, so that all cores take the faults of the fresh pages.
    std::vector<int> pieces((n + copPieceLength - 1) / copPieceLength);
    std::iota(pieces.begin(), pieces.end(), 0);
    QtConcurrent::blockingMap(pieces, [&](int piece) {
        const int end = std::min(n, (piece + 1) * copPieceLength);
        for (int k = piece * copPieceLength; k < end; ++k) {
            const double force = fz[k];
            const bool loaded = force != 0.0 && !std::isnan(force);
            copX[k] = loaded ? -(my[k] / force) : 0.0;
            copY[k] = loaded ? mx[k] / force : 0.0;
        }
    });
    double sumFz = 0.0;
    for (int k = 0; k < n; ++k)
        sumFz += fz[k];
    int first = 0;
    while (first < n && copX[first] == 0.0)
        ++first;
    int last = n - 1;
    while (last > first && copX[last] == 0.0)
        --last;
    if (first == n)
        return notEnoughData(reason);
    if (last - first < 4)
        return notEnoughData(reason);

    zeroPhaseFilterInPlace(b, a, {copX, copY});
    const Eigen::Map<const VectorXd> fx(copX.data(), n);
    const Eigen::Map<const VectorXd> fy(copY.data(), n);

    // The path in millimetres. The medio-lateral axis has its sign turned, which changes neither
    // the size of a step nor its square, so it is left out.
    double pathX = 0.0;
    double pathY = 0.0;
    double path = 0.0;
    for (Index k = 1; k < n; ++k) {
        const double dx = 1000.0 * fx[k] - 1000.0 * fx[k - 1];
        const double dy = 1000.0 * fy[k] - 1000.0 * fy[k - 1];
        pathX += std::abs(dx);
        pathY += std::abs(dy);
        path += std::sqrt(dx * dx + dy * dy);
    }

    // The first half is one sample shorter than the second when the count is even.
    const int half = (last - first) / 2;
    const int firstHalfEnd = first + half - 1;
    const int secondHalfStart = firstHalfEnd + 1;

    QVariantMap sway;
    sway.insert(QStringLiteral("MLVelocityMs"), pathX / n);
    sway.insert(QStringLiteral("APVelocityMs"), pathY / n);
    sway.insert(QStringLiteral("TotalVelocityMs"), path / n);
    sway.insert(QStringLiteral("f_ML"), peaksPerSecond(fx));
    sway.insert(QStringLiteral("f_ML_1"), peaksPerSecond(fx.segment(first, firstHalfEnd - first + 1)));
    sway.insert(QStringLiteral("f_ML_2"), peaksPerSecond(fx.segment(secondHalfStart, last - secondHalfStart + 1)));
    sway.insert(QStringLiteral("AP_Vel_1"), meanSegmentVelocity(fy, first, firstHalfEnd));
    sway.insert(QStringLiteral("AP_Vel_2"), meanSegmentVelocity(fy, secondHalfStart, last));
    sway.insert(QStringLiteral("ML_Vel_1"), meanSegmentVelocity(fx, first, firstHalfEnd));
    sway.insert(QStringLiteral("ML_Vel_2"), meanSegmentVelocity(fx, secondHalfStart, last));
    sway.insert(QStringLiteral("AverageFZ"), sumFz / n);
    results.insert(QStringLiteral("Sway"), sway);
    return true;
}
