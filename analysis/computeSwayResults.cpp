#include "computeSwayResults.h"

#include "ButterworthDesign.h"
#include "AnalysisBuffer.h"
#include "PeakFinding.h"
#include "SegmentVelocity.h"
#include "SideBySide.h"
#include "TestTypes.h"
#include "ZeroPhaseFilter.h"

#include <algorithm>
#include <cmath>
#include <functional>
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
constexpr int pieceLength = 32768;

// The number of pieces of a recording, in order; fixed, so that the sums over them do not depend
// on the number of cores.
std::size_t piecesOf(Index samples)
{
    return std::size_t((samples + pieceLength - 1) / pieceLength);
}

// Fills the centre of pressure (0 where the plate is unloaded) and returns the sum of the
// vertical force. In pieces side by side, so that all cores take the faults of fresh pages.
double fillCentreOfPressure(const ChannelData& data, Eigen::Map<VectorXd>& copX, Eigen::Map<VectorXd>& copY)
{
    const QVector<float>& fz = data[RowFZ];
    const QVector<float>& mx = data[RowMX];
    const QVector<float>& my = data[RowMY];
    const int n = int(fz.size());
    std::vector<double> sumsFz(piecesOf(n), 0.0);
    forEachSideBySide(sumsFz.size(), [&](std::size_t piece) {
        const int end = std::min(n, int(piece + 1) * pieceLength);
        double sum = 0.0;
        for (int k = int(piece) * pieceLength; k < end; ++k) {
            const double force = fz[k];
            const bool loaded = force != 0.0 && !std::isnan(force);
            copX[k] = loaded ? -(my[k] / force) : 0.0;
            copY[k] = loaded ? mx[k] / force : 0.0;
            sum += force;
        }
        sumsFz[piece] = sum;
    });
    return std::accumulate(sumsFz.begin(), sumsFz.end(), 0.0);
}

// The length of a path in millimetres and of its projections on the axes.
struct Path
{
    double alongX = 0.0;
    double alongY = 0.0;
    double length = 0.0;
};

// The medio-lateral axis has its sign turned, which changes neither the size of a step nor its
// square, so it is left out. In pieces side by side, each starting with the step into it.
Path pathOf(const Eigen::Map<const VectorXd>& fx, const Eigen::Map<const VectorXd>& fy)
{
    const Index n = fx.size();
    std::vector<Path> paths(piecesOf(n));
    forEachSideBySide(paths.size(), [&](std::size_t piece) {
        const Index end = std::min<Index>(n, Index(piece + 1) * pieceLength);
        // Summed locally, so that the sums stay in registers.
        Path part;
        for (Index k = std::max<Index>(1, Index(piece) * pieceLength); k < end; ++k) {
            const double dx = 1000.0 * fx[k] - 1000.0 * fx[k - 1];
            const double dy = 1000.0 * fy[k] - 1000.0 * fy[k - 1];
            part.alongX += std::abs(dx);
            part.alongY += std::abs(dy);
            part.length += std::sqrt(dx * dx + dy * dy);
        }
        paths[piece] = part;
    });
    Path whole;
    for (const Path& part : paths) {
        whole.alongX += part.alongX;
        whole.alongY += part.alongY;
        whole.length += part.length;
    }
    return whole;
}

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

    // The centre of pressure is filtered in place: these two are the only buffers of the length
    // of the recording.
    const AnalysisBuffer copXBuffer(n);
    const AnalysisBuffer copYBuffer(n);
    Eigen::Map<VectorXd> copX(copXBuffer.data(), n);
    Eigen::Map<VectorXd> copY(copYBuffer.data(), n);
    const double sumFz = fillCentreOfPressure(data, copX, copY);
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

    // In one piece, so that the measures are those of the filter run in order to the bit; the two
    // paths still run side by side.
    zeroPhaseFilterInPlace(b, a, {copX, copY}, FilterRecursion::OnePiece);
    const Eigen::Map<const VectorXd> fx(copX.data(), n);
    const Eigen::Map<const VectorXd> fy(copY.data(), n);

    const Path path = pathOf(fx, fy);

    // The first half is one sample shorter than the second when the count is even.
    const int half = (last - first) / 2;
    const int firstHalfEnd = first + half - 1;
    const int secondHalfStart = firstHalfEnd + 1;

    // Each measure reads the whole recording or half of it: they run side by side.
    struct Measure
    {
        QString key;
        std::function<double()> compute;
        double value = 0.0;
    };
    std::vector<Measure> measures {
        {QStringLiteral("f_ML"), [&] { return peaksPerSecond(fx); }},
        {QStringLiteral("f_ML_1"), [&] { return peaksPerSecond(fx.segment(first, firstHalfEnd - first + 1)); }},
        {QStringLiteral("f_ML_2"), [&] { return peaksPerSecond(fx.segment(secondHalfStart, last - secondHalfStart + 1)); }},
        {QStringLiteral("AP_Vel_1"), [&] { return meanSegmentVelocity(fy, first, firstHalfEnd); }},
        {QStringLiteral("AP_Vel_2"), [&] { return meanSegmentVelocity(fy, secondHalfStart, last); }},
        {QStringLiteral("ML_Vel_1"), [&] { return meanSegmentVelocity(fx, first, firstHalfEnd); }},
        {QStringLiteral("ML_Vel_2"), [&] { return meanSegmentVelocity(fx, secondHalfStart, last); }},
    };
    forEachSideBySide(measures.size(), [&measures](std::size_t m) { measures[m].value = measures[m].compute(); });

    QVariantMap sway;
    sway.insert(QStringLiteral("MLVelocityMs"), path.alongX / n);
    sway.insert(QStringLiteral("APVelocityMs"), path.alongY / n);
    sway.insert(QStringLiteral("TotalVelocityMs"), path.length / n);
    for (const Measure& measure : measures)
        sway.insert(measure.key, measure.value);
    sway.insert(QStringLiteral("AverageFZ"), sumFz / n);
    results.insert(QStringLiteral("Sway"), sway);
    return true;
}
