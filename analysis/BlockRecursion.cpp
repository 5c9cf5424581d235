#include "BlockRecursion.h"

#include "SideBySide.h"

#include <QThreadPool>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

using Eigen::Index;
using Eigen::VectorXd;

#if defined(__GNUC__) && defined(__x86_64__)
// Inlined also into functions built for wider registers, which then run it in those.
#define INLINED_EVERYWHERE inline __attribute__((always_inline))
#define WIDE_REGISTERS __attribute__((target("avx2")))
#else
#define INLINED_EVERYWHERE inline
#define WIDE_REGISTERS
#endif

namespace {

#if defined(__GNUC__) && defined(__x86_64__)
const bool wideRegisters = __builtin_cpu_supports("avx2");
#else
const bool wideRegisters = false;
#endif

// Bounds on what the blocks may change against the one-piece recursion, as fractions of the
// signal's peak: leaving out the free response after freeResponseLength samples, and rounding.
constexpr double truncationTolerance = 1e-14;
constexpr double roundingTolerance = 1e-9;

} // namespace

// Up to `lanes` consecutive blocks of one pass. Their states lie in one buffer of the run, so that
// the pool's threads allocate nothing: block k of a pass starts in state k, where the free response
// runs, and ends its zero-state response in state k + 1.
struct BlockRecursion::Group
{
    int blocks = 0;
    std::array<Index, lanes> length {};
    std::array<double*, lanes> startState {};
    std::array<double*, lanes> endState {};
    const double* in[lanes] {};
    double* out[lanes] {};
    Index step = 1;
};

namespace {

struct LanePointers
{
    const double* in[BlockRecursion::lanes];
    double* out[BlockRecursion::lanes];
    double* state[BlockRecursion::lanes];
};

// y = b[0] x + z[0]; z[j] = z[j+1] + b[j+1] x - a[j+1] y, for Count blocks side by side from
// their states, over `samples` samples each. Order is the state size when it is known at
// compile time, which lets the states live in registers, else 0 and `order` gives it.
template <int Count, int Order>
INLINED_EVERYWHERE void recurse(const double* coefficientsB, const double* coefficientsA, Index order, LanePointers pointers, Index step,
             Index samples)
{
    constexpr int maxOrder = Order > 0 ? Order : 1;
    double fixed[maxOrder][Count];
    // Local copies, which the writes to out cannot alias.
    double fixedB[maxOrder + 1];
    double fixedA[maxOrder + 1];
    const Index size = Order > 0 ? Order : order;
    auto z = [&](Index j, int l) -> double& { return Order > 0 ? fixed[j][l] : pointers.state[l][j]; };
    const double* b = Order > 0 ? fixedB : coefficientsB;
    const double* a = Order > 0 ? fixedA : coefficientsA;
    if (Order > 0) {
        for (Index j = 0; j < size; ++j)
            for (int l = 0; l < Count; ++l)
                z(j, l) = pointers.state[l][j];
        std::copy(coefficientsB, coefficientsB + size + 1, fixedB);
        std::copy(coefficientsA, coefficientsA + size + 1, fixedA);
    }
    const Index last = size - 1;
    // Unrolled, so that the states and coefficients stay in registers.
    for (Index t = 0; t < samples; ++t) {
        const Index at = t * step;
        double x[Count];
        double y[Count];
#pragma GCC unroll 8
        for (int l = 0; l < Count; ++l) {
            x[l] = pointers.in[l][at];
            y[l] = b[0] * x[l] + z(0, l);
        }
#pragma GCC unroll 8
        for (Index j = 0; j < last; ++j) {
#pragma GCC unroll 8
            for (int l = 0; l < Count; ++l)
                z(j, l) = z(j + 1, l) + b[j + 1] * x[l] - a[j + 1] * y[l];
        }
#pragma GCC unroll 8
        for (int l = 0; l < Count; ++l) {
            z(last, l) = b[last + 1] * x[l] - a[last + 1] * y[l];
            pointers.out[l][at] = y[l];
        }
    }
    if (Order > 0) {
        for (Index j = 0; j < size; ++j)
            for (int l = 0; l < Count; ++l)
                pointers.state[l][j] = z(j, l);
    }
}

// The sway analysis' fourth-order filter has its states in registers.
template <int Count>
void recurseAnyOrder(const double* b, const double* a, Index order, LanePointers pointers, Index step, Index samples)
{
    if (order == 4)
        recurse<Count, 4>(b, a, order, pointers, step, samples);
    else
        recurse<Count, 0>(b, a, order, pointers, step, samples);
}

// The same with the blocks' lanes in one 256-bit register: each operation rounds as before (no
// fused multiply-add), so the results are the same to the bit.
template <int Count>
WIDE_REGISTERS void recurseAnyOrderWide(const double* b, const double* a, Index order, LanePointers pointers, Index step,
                                        Index samples)
{
    if (order == 4)
        recurse<Count, 4>(b, a, order, pointers, step, samples);
    else
        recurse<Count, 0>(b, a, order, pointers, step, samples);
}


// Adds the free response (x = 0) of each state to out: y = z[0]; z[j] = z[j+1] - a[j+1] y. Order
// as for recurse.
template <int Count, int Order>
void addFreeResponseOf(const double* a, Index order, LanePointers pointers, Index step, Index samples)
{
    constexpr int maxOrder = Order > 0 ? Order : 1;
    double fixed[maxOrder][Count];
    const Index size = Order > 0 ? Order : order;
    auto z = [&](Index j, int l) -> double& { return Order > 0 ? fixed[j][l] : pointers.state[l][j]; };
    if (Order > 0) {
        for (Index j = 0; j < size; ++j)
            for (int l = 0; l < Count; ++l)
                z(j, l) = pointers.state[l][j];
    }
    const Index last = size - 1;
    for (Index t = 0; t < samples; ++t) {
        const Index at = t * step;
        for (int l = 0; l < Count; ++l) {
            const double y = z(0, l);
            for (Index j = 0; j < last; ++j)
                z(j, l) = z(j + 1, l) - a[j + 1] * y;
            z(last, l) = -a[last + 1] * y;
            pointers.out[l][at] += y;
        }
    }
    if (Order > 0) {
        for (Index j = 0; j < size; ++j)
            for (int l = 0; l < Count; ++l)
                pointers.state[l][j] = z(j, l);
    }
}

template <int Count>
void addFreeResponseAnyOrder(const double* a, Index order, LanePointers pointers, Index step, Index samples)
{
    if (order == 4)
        addFreeResponseOf<Count, 4>(a, order, pointers, step, samples);
    else
        addFreeResponseOf<Count, 0>(a, order, pointers, step, samples);
}

// The free response of the state e_j is g(n - j), g being the impulse response of 1 / A(z):
// g(0) = 1, g(n) = -(a[1] g(n-1) + ... + a[order] g(n-order)). So the free response of a state s
// is sum_j s_j g(n - j), and rounding that enters a state is carried to the output by g too.
struct FreeResponse
{
    // Samples after which the free response of any state stays below the tolerance; 0 where it
    // does not within the longest length looked at.
    Index length = 0;
    // The sum of |g(n)|: how far the recursion amplifies what rounds in its states.
    double absoluteSum = 0.0;
};

// Once |g| <= limit over [D - order, 2 D], the state at D is below sum|a| limit and what follows
// it is made of the same window again: with order sum|a| limit <= 1, g stays below limit for every
// n >= D - order. So D is proven once g has been followed to 2 D.
FreeResponse freeResponse(const VectorXd& a, double limit, Index longest)
{
    const Index order = a.size() - 1;
    std::vector<double> g;
    FreeResponse response;
    Index lastAboveLimit = 0;
    for (Index n = 0; n < 2 * (lastAboveLimit + 1 + order); ++n) {
        if (n > 2 * longest)
            return {};
        double value = n == 0 ? 1.0 : 0.0;
        for (Index k = 1; k <= std::min(n, order); ++k)
            value -= a[k] * g[std::size_t(n - k)];
        if (!std::isfinite(value))
            return {};
        g.push_back(value);
        response.absoluteSum += std::abs(value);
        if (std::abs(value) > limit)
            lastAboveLimit = n;
    }
    response.length = lastAboveLimit + 1 + order;
    return response.length <= longest ? response : FreeResponse {};
}

} // namespace

BlockRecursion::BlockRecursion(const VectorXd& numerator, const VectorXd& denominator, Index freeResponseSamples)
    : b(numerator)
    , a(denominator)
    , order(numerator.size() - 1)
    , freeResponseLength(freeResponseSamples)
{
}

std::optional<BlockRecursion> BlockRecursion::forFilter(const VectorXd& b, const VectorXd& a)
{
    const Index order = b.size() - 1;
    if (order < 1 || a.size() != b.size() || !b.allFinite() || !a.allFinite())
        return std::nullopt;
    // The states are sums of b[k] x - a[k] y, so each of them stays below this many signal peaks.
    const double statePeaks = b.cwiseAbs().sum() + a.cwiseAbs().sum();
    // What is left out is sum_j s_j g(n - j) over the order states.
    const double limit = truncationTolerance / (double(order) * statePeaks);
    const FreeResponse response = freeResponse(a, limit, blockLength);
    if (response.length == 0)
        return std::nullopt;
    // Every operation on a state rounds by at most an epsilon of its size, and g carries it on: the
    // one-piece recursion and the blocks each lie within this of the exact result.
    const double rounding = std::numeric_limits<double>::epsilon() * double(order) * statePeaks * response.absoluteSum;
    if (rounding > roundingTolerance)
        return std::nullopt;
    return BlockRecursion(b, a, response.length);
}

std::vector<BlockRecursion::Group> BlockRecursion::groupsOf(std::vector<Pass>& passes, std::vector<double>& states) const
{
    Index allStates = 0;
    for (const Pass& pass : passes)
        allStates += (pass.length + blockLength - 1) / blockLength + 1;
    states.assign(std::size_t(allStates * order), 0.0);
    double* next = states.data();
    std::vector<Group> groups;
    for (Pass& pass : passes) {
        std::copy(pass.state.data(), pass.state.data() + order, next);
        const Index blocks = (pass.length + blockLength - 1) / blockLength;
        const bool forward = pass.direction == Direction::Forward;
        for (Index first = 0; first < blocks; first += lanes) {
            Group group;
            group.blocks = int(std::min<Index>(lanes, blocks - first));
            group.step = forward ? 1 : -1;
            for (int l = 0; l < group.blocks; ++l) {
                const Index start = (first + l) * blockLength;
                const Index at = forward ? start : pass.length - 1 - start;
                group.length[l] = std::min(blockLength, pass.length - start);
                group.in[l] = pass.in + at;
                group.out[l] = pass.out + at;
                group.startState[l] = next;
                group.endState[l] = next + order;
                next += order;
            }
            groups.push_back(std::move(group));
        }
        next += order;
    }
    return groups;
}

void BlockRecursion::runFromZeroState(Group& group) const
{
    LanePointers pointers {};
    for (int l = 0; l < group.blocks; ++l) {
        pointers.in[l] = group.in[l];
        pointers.out[l] = group.out[l];
        pointers.state[l] = group.endState[l];
    }
    // Only the last block of a pass can be shorter: a full group runs side by side as far as its
    // shortest block goes, then each block finishes alone.
    Index done = 0;
    if (group.blocks == lanes) {
        done = *std::min_element(group.length.begin(), group.length.end());
        if (wideRegisters)
            recurseAnyOrderWide<lanes>(b.data(), a.data(), order, pointers, group.step, done);
        else
            recurseAnyOrder<lanes>(b.data(), a.data(), order, pointers, group.step, done);
    }
    for (int l = 0; l < group.blocks; ++l) {
        const Index at = done * group.step;
        recurseAnyOrder<1>(b.data(), a.data(), order, {{pointers.in[l] + at}, {pointers.out[l] + at}, {pointers.state[l]}},
                           group.step, group.length[l] - done);
    }
}

void BlockRecursion::addFreeResponse(Group& group) const
{
    LanePointers pointers {};
    std::array<Index, lanes> samples {};
    for (int l = 0; l < group.blocks; ++l) {
        pointers.out[l] = group.out[l];
        pointers.state[l] = group.startState[l];
        samples[l] = std::min(freeResponseLength, group.length[l]);
    }
    // As for the zero-state response: side by side as far as the shortest goes.
    Index done = 0;
    if (group.blocks == lanes) {
        done = *std::min_element(samples.begin(), samples.end());
        addFreeResponseAnyOrder<lanes>(a.data(), order, pointers, group.step, done);
    }
    for (int l = 0; l < group.blocks; ++l) {
        LanePointers one {{nullptr}, {pointers.out[l] + done * group.step}, {pointers.state[l]}};
        addFreeResponseAnyOrder<1>(a.data(), order, one, group.step, samples[l] - done);
    }
}

// A pass ends where its last block's zero-state response ends, plus the free response of the
// block's start state when that ran to the end of the block; else it has died away.
void BlockRecursion::takeFinalStates(std::vector<Pass>& passes, const std::vector<double>& states) const
{
    const double* next = states.data();
    for (Pass& pass : passes) {
        const Index blocks = (pass.length + blockLength - 1) / blockLength;
        const Index lastLength = pass.length - (blocks - 1) * blockLength;
        pass.state = Eigen::Map<const VectorXd>(next + blocks * order, order);
        if (lastLength <= freeResponseLength)
            pass.state += Eigen::Map<const VectorXd>(next + (blocks - 1) * order, order);
        next += (blocks + 1) * order;
    }
}

namespace {

// The groups in an order in which the threads that start together take groups far apart: where
// the output is fresh memory, their first writes then fault different pages side by side instead
// of queueing for the same huge page.
template <typename Group>
std::vector<Group*> spreadOrder(std::vector<Group>& groups)
{
    const std::size_t threads = std::size_t(std::max(1, QThreadPool::globalInstance()->maxThreadCount()));
    const std::size_t stride = (groups.size() + threads - 1) / threads;
    std::vector<Group*> order;
    order.reserve(groups.size());
    for (std::size_t first = 0; first < stride; ++first) {
        for (std::size_t g = first; g < groups.size(); g += stride)
            order.push_back(&groups[g]);
    }
    return order;
}

} // namespace

void BlockRecursion::run(std::vector<Pass>& passes) const
{
    std::vector<double> states;
    std::vector<Group> groups = groupsOf(passes, states);
    std::vector<Group*> spread = spreadOrder(groups);
    forEachSideBySide(spread.size(), [this, &spread](std::size_t g) { runFromZeroState(*spread[g]); });
    forEachSideBySide(groups.size(), [this, &groups](std::size_t g) { addFreeResponse(groups[g]); });
    takeFinalStates(passes, states);
}
