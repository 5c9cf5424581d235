#include "BlockRecursion.h"

#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <array>
#include <cmath>

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

// The free response of a block ends once its state has shrunk below this fraction of the state
// the block started in: what is left lies far below the rounding of the samples it would touch.
constexpr double negligibleDecay = 1e-20;
// Samples between two looks at the decay of the free response.
constexpr Index decayCheckInterval = 32;

} // namespace

// Up to `lanes` consecutive blocks of one pass.
struct BlockRecursion::Group
{
    std::size_t pass = 0;
    Index firstBlock = 0;
    int blocks = 0;
    std::array<Index, lanes> start {};
    std::array<Index, lanes> length {};
    std::array<VectorXd, lanes> zeroStateEnd;
    std::array<VectorXd, lanes> startState;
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
// their states, over `samples` samples each.
template <int Count>
void recurse(const double* b, const double* a, Index order, LanePointers pointers, Index step, Index samples)
{
    double* zs[Count];
    for (int l = 0; l < Count; ++l)
        zs[l] = pointers.state[l];
    const Index last = order - 1;
    for (Index t = 0; t < samples; ++t) {
        const Index at = t * step;
        double x[Count];
        double y[Count];
        for (int l = 0; l < Count; ++l) {
            x[l] = pointers.in[l][at];
            y[l] = b[0] * x[l] + zs[l][0];
        }
        for (Index j = 0; j < last; ++j) {
            for (int l = 0; l < Count; ++l)
                zs[l][j] = zs[l][j + 1] + b[j + 1] * x[l] - a[j + 1] * y[l];
        }
        for (int l = 0; l < Count; ++l) {
            zs[l][last] = b[last + 1] * x[l] - a[last + 1] * y[l];
            pointers.out[l][at] = y[l];
        }
    }
}

// Adds the free response (x = 0) of each state to out: y = z[0]; z[j] = z[j+1] - a[j+1] y.
// Returns once every state has decayed below its limit or the samples are done.
template <int Count>
void addDecay(const double* a, Index order, LanePointers pointers, const double* limit, Index step, Index samples)
{
    const Index last = order - 1;
    for (Index t = 0; t < samples; ++t) {
        if (t % decayCheckInterval == 0) {
            bool decayed = true;
            for (int l = 0; l < Count; ++l) {
                for (Index j = 0; j <= last; ++j)
                    decayed = decayed && std::abs(pointers.state[l][j]) <= limit[l];
            }
            if (decayed)
                return;
        }
        const Index at = t * step;
        for (int l = 0; l < Count; ++l) {
            double* z = pointers.state[l];
            const double y = z[0];
            for (Index j = 0; j < last; ++j)
                z[j] = z[j + 1] - a[j + 1] * y;
            z[last] = -a[last + 1] * y;
            pointers.out[l][at] += y;
        }
    }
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

std::vector<BlockRecursion::Group> BlockRecursion::groupsOf(std::vector<Pass>& passes) const
{
    std::vector<Group> groups;
    for (std::size_t p = 0; p < passes.size(); ++p) {
        Pass& pass = passes[p];
        const Index blocks = (pass.length + blockLength - 1) / blockLength;
        const bool forward = pass.direction == Direction::Forward;
        for (Index first = 0; first < blocks; first += lanes) {
            Group group;
            group.pass = p;
            group.firstBlock = first;
            group.blocks = int(std::min<Index>(lanes, blocks - first));
            group.step = forward ? 1 : -1;
            for (int l = 0; l < group.blocks; ++l) {
                const Index start = (first + l) * blockLength;
                const Index at = forward ? start : pass.length - 1 - start;
                group.start[l] = start;
                group.length[l] = std::min(blockLength, pass.length - start);
                group.in[l] = pass.in + at;
                group.out[l] = pass.out + at;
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
        group.zeroStateEnd[l] = VectorXd::Zero(order);
        pointers.in[l] = group.in[l];
        pointers.out[l] = group.out[l];
        pointers.state[l] = group.zeroStateEnd[l].data();
    }
    // Only the last block of a pass can be shorter: the group runs side by side as far as its
    // shortest block goes, then each block finishes alone.
    const Index common = *std::min_element(group.length.begin(), group.length.begin() + group.blocks);
    if (group.blocks == lanes)
        recurse<lanes>(b.data(), a.data(), order, pointers, group.step, common);
    else
        for (int l = 0; l < group.blocks; ++l)
            recurse<1>(b.data(), a.data(), order, {{pointers.in[l]}, {pointers.out[l]}, {pointers.state[l]}}, group.step, common);
    for (int l = 0; l < group.blocks; ++l) {
        const Index done = common * group.step;
        recurse<1>(b.data(), a.data(), order, {{pointers.in[l] + done}, {pointers.out[l] + done}, {pointers.state[l]}},
                   group.step, group.length[l] - common);
    }
}

void BlockRecursion::joinBlocks(std::vector<Group>& groups, std::vector<Pass>& passes) const
{
    for (Group& group : groups) {
        Pass& pass = passes[group.pass];
        for (int l = 0; l < group.blocks; ++l) {
            group.startState[l] = pass.state;
            const MatrixXd& across = group.length[l] == blockLength ? blockTransition : transition(group.length[l]);
            pass.state = across * pass.state + group.zeroStateEnd[l];
        }
    }
}

void BlockRecursion::addFreeResponse(Group& group) const
{
    LanePointers pointers {};
    double limit[lanes];
    for (int l = 0; l < group.blocks; ++l) {
        pointers.out[l] = group.out[l];
        pointers.state[l] = group.startState[l].data();
        limit[l] = negligibleDecay * group.startState[l].cwiseAbs().maxCoeff();
    }
    const Index common = *std::min_element(group.length.begin(), group.length.begin() + group.blocks);
    if (group.blocks == lanes) {
        addDecay<lanes>(a.data(), order, pointers, limit, group.step, common);
        if (common == group.length[lanes - 1])
            return;
    }
    // The rest of longer blocks, or groups of fewer blocks than lanes: one block at a time.
    for (int l = 0; l < group.blocks; ++l) {
        const Index done = group.blocks == lanes ? common : 0;
        LanePointers one {{nullptr}, {pointers.out[l] + done * group.step}, {pointers.state[l]}};
        addDecay<1>(a.data(), order, one, &limit[l], group.step, group.length[l] - done);
    }
}

void BlockRecursion::run(std::vector<Pass>& passes) const
{
    std::vector<Group> groups = groupsOf(passes);
    QtConcurrent::blockingMap(groups, [this](Group& group) { runFromZeroState(group); });
    joinBlocks(groups, passes);
    QtConcurrent::blockingMap(groups, [this](Group& group) { addFreeResponse(group); });
}
