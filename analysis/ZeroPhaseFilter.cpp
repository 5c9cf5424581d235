#include "ZeroPhaseFilter.h"

#include "BlockRecursion.h"
#include "FilterStability.h"
#include "AnalysisMemory.h"
#include "SideBySide.h"

#include <QDebug>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

using Eigen::Index;
using Eigen::VectorXd;

namespace {

struct Coefficients {
    VectorXd b;
    VectorXd a;

    Index stateSize() const { return b.size() - 1; }
};

// b and a padded with zeros to a common length of at least one.
Coefficients paddedCoefficients(const VectorXd& b, const VectorXd& a)
{
    const Index nfilt = std::max({b.size(), a.size(), Index(1)});
    Coefficients padded{VectorXd::Zero(nfilt), VectorXd::Zero(nfilt)};
    padded.b.head(b.size()) = b;
    padded.a.head(a.size()) = a;
    return padded;
}

void reportZeroLeadingDenominator()
{
    qDebug() << "Impossible to filter the signal, the first element of the denominator is equal to 0.";
}

// Scales to a[0] = 1 unless it is within machine epsilon of 1 already; a[0] must not be 0.
void normalizeLeadingDenominator(Coefficients& coefficients)
{
    const double a0 = coefficients.a[0];
    if (std::abs(a0 - 1.0) > std::numeric_limits<double>::epsilon()) {
        coefficients.b /= a0;
        coefficients.a /= a0;
    }
}

using Direction = BlockRecursion::Direction;

// Transposed direct form II over n samples. out may be in, so that the zero-phase filter needs no
// buffer per pass.
void runFilter(const Coefficients& coefficients, VectorXd& state, const double* in, double* out,
               Index n, Direction direction)
{
    const double* b = coefficients.b.data();
    const double* a = coefficients.a.data();
    const Index last = coefficients.stateSize() - 1;
    double* z = state.data();
    for (Index k = 0; k < n; ++k) {
        const Index i = direction == Direction::Forward ? k : n - 1 - k;
        const double x = in[i];
        const double y = b[0] * x + (last >= 0 ? z[0] : 0.0);
        for (Index j = 0; j < last; ++j) {
            z[j] = z[j + 1] + b[j + 1] * x - a[j + 1] * y;
        }
        if (last >= 0) {
            z[last] = b[last + 1] * x - a[last + 1] * y;
        }
        out[i] = y;
    }
}

// The state that a unit step leaves the filter in once it has settled (a[0] = 1).
VectorXd steadyStateInitialConditions(const Coefficients& coefficients)
{
    const Index n = coefficients.stateSize();
    if (n == 0) {
        return VectorXd();
    }
    const VectorXd& b = coefficients.b;
    const VectorXd& a = coefficients.a;
    Eigen::MatrixXd M = Eigen::MatrixXd::Zero(n, n);
    M.col(0) = a.tail(n);
    M(0, 0) += 1.0;
    for (Index j = 1; j < n; ++j) {
        M(j, j) = 1.0;
        M(j - 1, j) = -1.0;
    }
    const VectorXd r = b.tail(n) - b[0] * a.tail(n);
    return M.partialPivLu().solve(r);
}

// From this length on a pass is split into blocks that run in parallel; shorter passes run in one
// piece, as splitting them would cost more than it saves.
constexpr Index shortestBlockedPass = 2 * BlockRecursion::blockLength;

// Each pass from its state: the long ones in the blocks, when there are blocks for the filter;
// the others each in one piece, side by side on threads of their own.
void runPasses(const Coefficients& coefficients, std::vector<BlockRecursion::Pass>& passes,
               const std::optional<BlockRecursion>& blocks)
{
    const auto inBlocks = [&blocks](const BlockRecursion::Pass& pass) {
        return blocks && pass.length >= shortestBlockedPass;
    };
    std::vector<BlockRecursion::Pass> blocked;
    std::vector<BlockRecursion::Pass*> onePiece;
    for (BlockRecursion::Pass& pass : passes) {
        if (inBlocks(pass))
            blocked.push_back(std::move(pass));
        else
            onePiece.push_back(&pass);
    }
    forEachSideBySide(onePiece.size(), [&coefficients, &onePiece](std::size_t p) {
        BlockRecursion::Pass& pass = *onePiece[p];
        runFilter(coefficients, pass.state, pass.in, pass.out, pass.length, pass.direction);
    });
    if (blocked.empty())
        return;
    blocks->run(blocked);
    // The blocked passes come back to their places, with their final states.
    auto next = blocked.begin();
    for (BlockRecursion::Pass& pass : passes) {
        if (inBlocks(pass))
            pass = std::move(*next++);
    }
}

// One signal to filter: `length` samples from `in` into `out`, which may be `in`.
struct Signal
{
    const double* in;
    double* out;
    Index length;
};

// The signal extended at both ends by odd reflection about its end points, nfact samples each.
// The backward pass is cut off at the signal's first sample, as what it would give for the front
// extension is dropped; so only the signal and the two extensions need room.
struct ReflectedEnds
{
    VectorXd front;
    VectorXd back;
};

ReflectedEnds reflectedEnds(const Signal& x, Index nfact)
{
    const Index L = x.length;
    ReflectedEnds ends {VectorXd(nfact), VectorXd(nfact)};
    for (Index k = 0; k < nfact; ++k) {
        ends.front[k] = 2.0 * x.in[0] - x.in[nfact - k];
        ends.back[k] = 2.0 * x.in[L - 1] - x.in[L - 2 - k];
    }
    return ends;
}

// Forward and backward over each signal; all of them go through each pass together. Returns
// false, the outputs unwritten, when the signals cannot be filtered.
bool filterForwardBackward(const VectorXd& b, const VectorXd& a, const std::vector<Signal>& signalsToFilter,
                           FilterRecursion recursion)
{
    Coefficients coefficients = paddedCoefficients(b, a);
    const Index nfact = 3 * coefficients.stateSize();
    const bool tooShort = std::any_of(signalsToFilter.begin(), signalsToFilter.end(),
                                      [nfact](const Signal& x) { return x.length <= nfact; });
    if (tooShort) {
        qDebug() << "Impossible to filter the signal, it has too few samples for the padding at its ends.";
        return false;
    }
    if (coefficients.a[0] == 0.0) {
        // Each of the two passes reports it and lets the signal through.
        reportZeroLeadingDenominator();
        reportZeroLeadingDenominator();
        return false;
    }
    // Its recursion would grow without bound, to values that are not finite.
    if (!isStableDenominator(coefficients.a)) {
        qDebug() << "Impossible to filter the signal, the filter is unstable in double precision.";
        return false;
    }
    // The steady state is only that of the filter once a[0] is 1.
    normalizeLeadingDenominator(coefficients);
    const VectorXd zi = steadyStateInitialConditions(coefficients);

    // The blocks, when asked for, are set up only for a signal long enough to use them.
    const bool anyLong = std::any_of(signalsToFilter.begin(), signalsToFilter.end(),
                                     [](const Signal& x) { return x.length >= shortestBlockedPass; });
    std::optional<BlockRecursion> blocks;
    if (recursion == FilterRecursion::Blocked && anyLong)
        blocks = BlockRecursion::forFilter(coefficients.b, coefficients.a);

    std::vector<ReflectedEnds> ends;
    std::vector<BlockRecursion::Pass> passes;
    for (const Signal& x : signalsToFilter) {
        ends.push_back(reflectedEnds(x, nfact));
        VectorXd& front = ends.back().front;
        VectorXd state = zi * (nfact > 0 ? front[0] : x.in[0]);
        runFilter(coefficients, state, front.data(), front.data(), nfact, Direction::Forward);
        passes.push_back({x.in, x.out, x.length, Direction::Forward, std::move(state)});
    }
    runPasses(coefficients, passes, blocks);

    for (std::size_t c = 0; c < passes.size(); ++c) {
        double* y = signalsToFilter[c].out;
        const Index L = signalsToFilter[c].length;
        VectorXd& back = ends[c].back;
        VectorXd& state = passes[c].state;
        runFilter(coefficients, state, back.data(), back.data(), nfact, Direction::Forward);
        state = zi * (nfact > 0 ? back[nfact - 1] : y[L - 1]);
        runFilter(coefficients, state, back.data(), back.data(), nfact, Direction::Backward);
        passes[c] = {y, y, L, Direction::Backward, std::move(state)};
    }
    runPasses(coefficients, passes, blocks);
    return true;
}

} // namespace

VectorXd zeroPhaseFilter(const VectorXd& b, const VectorXd& a, const VectorXd& x)
{
    VectorXd y(x.size());
    adviseHugePages(y.data(), std::size_t(y.size()) * sizeof(double));
    if (!filterForwardBackward(b, a, {{x.data(), y.data(), x.size()}}, FilterRecursion::Blocked))
        return x;
    return y;
}

void zeroPhaseFilterInPlace(const VectorXd& b, const VectorXd& a, std::vector<Eigen::Map<VectorXd>> signalsToFilter,
                            FilterRecursion recursion)
{
    std::vector<Signal> inPlace;
    for (Eigen::Map<VectorXd>& x : signalsToFilter)
        inPlace.push_back({x.data(), x.data(), x.size()});
    filterForwardBackward(b, a, inPlace, recursion);
}

VectorXd filter(const VectorXd& b, const VectorXd& a, const VectorXd& x, const VectorXd& zi)
{
    VectorXd finalState;
    return filterWithState(b, a, x, zi, finalState);
}

VectorXd filterWithState(const VectorXd& b, const VectorXd& a, const VectorXd& x, const VectorXd& zi,
                         VectorXd& zf)
{
    Coefficients coefficients = paddedCoefficients(b, a);
    if (coefficients.a[0] == 0.0) {
        reportZeroLeadingDenominator();
        return x;
    }
    if (zi.size() != coefficients.stateSize()) {
        qDebug() << "Impossible to filter the signal, the initial state must have one element fewer than the longer coefficient vector.";
        return x;
    }
    normalizeLeadingDenominator(coefficients);
    VectorXd state = zi;
    VectorXd y(x.size());
    runFilter(coefficients, state, x.data(), y.data(), x.size(), Direction::Forward);
    zf = state;
    return y;
}
