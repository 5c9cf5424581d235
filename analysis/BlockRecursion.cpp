#include "BlockRecursion.h"

#include "SideBySide.h"

#include <QThreadPool>

#include <algorithm>
#include <array>
#include <cmath>

using Eigen::Index;
using Eigen::MatrixXd;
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

// The free response of a block ends once its state has shrunk below this fraction of the state
// the block started in: what is left lies far below the rounding of the samples it would touch.
constexpr double negligibleDecay = 1e-20;
// Samples between two looks at the decay of the free response.
constexpr Index decayCheckInterval = 32;

} // namespace

// Up to `lanes` consecutive blocks of one pass. Their states lie in one buffer of the run, so that
// the pool's threads allocate nothing.
struct BlockRecursion::Group
{
    std::size_t pass = 0;
    int blocks = 0;
    std::array<Index, lanes> length {};
    std::array<double*, lanes> zeroStateEnd {};
    std::array<double*, lanes> startState {};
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


// Adds the free response (x = 0) of each state to out: y = z[0]; z[j] = z[j+1] - a[j+1] y.
// Returns once every state has decayed below its limit or the samples are done. Order as for
// recurse.
template <int Count, int Order>
void addDecay(const double* a, Index order, LanePointers pointers, const double* limit, Index step, Index samples)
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
        if (t % decayCheckInterval == 0) {
            bool decayed = true;
            for (int l = 0; l < Count; ++l) {
                for (Index j = 0; j <= last; ++j)
                    decayed = decayed && std::abs(z(j, l)) <= limit[l];
            }
            if (decayed)
                break;
        }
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
void addDecayAnyOrder(const double* a, Index order, LanePointers pointers, const double* limit, Index step, Index samples)
{
    if (order == 4)
        addDecay<Count, 4>(a, order, pointers, limit, step, samples);
    else
        addDecay<Count, 0>(a, order, pointers, limit, step, samples);
}

} // namespace

BlockRecursion::BlockRecursion(const VectorXd& numerator, const VectorXd& denominator)
    : b(numerator)
    , a(denominator)
    , order(numerator.size() - 1)
    , companion(MatrixXd::Zero(order, order))
{
    for (Index j = 0; j < order; ++j) {
        companion(j, 0) = -a[j + 1];
        if (j + 1 < order)
            companion(j, j + 1) = 1.0;
    }
    blockTransition = transition(blockLength);
}

// A^samples by repeated squaring.
MatrixXd BlockRecursion::transition(Index samples) const
{
    MatrixXd result = MatrixXd::Identity(order, order);
    MatrixXd power = companion;
    for (Index n = samples; n > 0; n /= 2) {
        if (n % 2 == 1)
            result = result * power;
        if (n > 1)
            power = power * power;
    }
    return result;
}

std::vector<BlockRecursion::Group> BlockRecursion::groupsOf(std::vector<Pass>& passes, std::vector<double>& states) const
{
    Index allBlocks = 0;
    for (const Pass& pass : passes)
        allBlocks += (pass.length + blockLength - 1) / blockLength;
    // Two states a block: where its zero-state response ends and where the block starts.
    states.assign(std::size_t(2 * allBlocks * order), 0.0);
    double* next = states.data();
    std::vector<Group> groups;
    for (std::size_t p = 0; p < passes.size(); ++p) {
        Pass& pass = passes[p];
        const Index blocks = (pass.length + blockLength - 1) / blockLength;
        const bool forward = pass.direction == Direction::Forward;
        for (Index first = 0; first < blocks; first += lanes) {
            Group group;
            group.pass = p;
            group.blocks = int(std::min<Index>(lanes, blocks - first));
            group.step = forward ? 1 : -1;
            for (int l = 0; l < group.blocks; ++l) {
                const Index start = (first + l) * blockLength;
                const Index at = forward ? start : pass.length - 1 - start;
                group.length[l] = std::min(blockLength, pass.length - start);
                group.in[l] = pass.in + at;
                group.out[l] = pass.out + at;
                group.zeroStateEnd[l] = next;
                group.startState[l] = next + order;
                next += 2 * order;
            }
            groups.push_back(std::move(group));
        }
    }
    return groups;
}

void BlockRecursion::runFromZeroState(Group& group) const
{
    LanePointers pointers {};
    for (int l = 0; l < group.blocks; ++l) {
        pointers.in[l] = group.in[l];
        pointers.out[l] = group.out[l];
        pointers.state[l] = group.zeroStateEnd[l];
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

void BlockRecursion::joinBlocks(std::vector<Group>& groups, std::vector<Pass>& passes) const
{
    for (Group& group : groups) {
        Pass& pass = passes[group.pass];
        for (int l = 0; l < group.blocks; ++l) {
            Eigen::Map<VectorXd>(group.startState[l], order) = pass.state;
            const MatrixXd& across = group.length[l] == blockLength ? blockTransition : transition(group.length[l]);
            pass.state = across * pass.state + Eigen::Map<const VectorXd>(group.zeroStateEnd[l], order);
        }
    }
}

void BlockRecursion::addFreeResponse(Group& group) const
{
    LanePointers pointers {};
    double limit[lanes];
    for (int l = 0; l < group.blocks; ++l) {
        pointers.out[l] = group.out[l];
        pointers.state[l] = group.startState[l];
        limit[l] = negligibleDecay * Eigen::Map<const VectorXd>(group.startState[l], order).cwiseAbs().maxCoeff();
    }
    // As for the zero-state response: side by side as far as the shortest block goes.
    Index done = 0;
    if (group.blocks == lanes) {
        done = *std::min_element(group.length.begin(), group.length.end());
        addDecayAnyOrder<lanes>(a.data(), order, pointers, limit, group.step, done);
    }
    for (int l = 0; l < group.blocks; ++l) {
        LanePointers one {{nullptr}, {pointers.out[l] + done * group.step}, {pointers.state[l]}};
        addDecayAnyOrder<1>(a.data(), order, one, &limit[l], group.step, group.length[l] - done);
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
    joinBlocks(groups, passes);
    forEachSideBySide(groups.size(), [this, &groups](std::size_t g) { addFreeResponse(groups[g]); });
}
