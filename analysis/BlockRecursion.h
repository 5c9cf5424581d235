#pragma once

#include <Eigen/Dense>

#include <optional>
#include <vector>

// An IIR filter pass in transposed direct form II, split into blocks of a fixed length that run in
// parallel. The output of a block is its response from a zero state plus the free response
// (x = 0) to the state it starts in, which is where the block before it ends from a zero state.
// That leaves out the free response of that block's own start state after a whole block, so the
// blocks are only used for a filter whose free response has died away within a block: checked
// when the filter is set up, together with how far the filter amplifies rounding. The blocks do
// not depend on the number of cores, so neither does the result.
class BlockRecursion
{
public:
    enum class Direction { Forward, Backward };

    // The samples in[0 .. length-1] filtered into out (which may be in), in order or from the
    // end. state holds the initial state and receives the final one.
    struct Pass
    {
        const double* in = nullptr;
        double* out = nullptr;
        Eigen::Index length = 0;
        Direction direction = Direction::Forward;
        Eigen::VectorXd state;
    };

    static constexpr Eigen::Index blockLength = 8192;
    // Blocks run side by side in one loop, so that their independent recursions overlap in the
    // processor's pipeline instead of each waiting for its last result.
    static constexpr int lanes = 4;

    // The blocks for b and a (padded to one length, a[0] = 1), or nothing where they are not
    // proven to give the one-piece recursion's result within rounding: a free response that lasts
    // longer than a block, a filter that amplifies rounding too far, or one that is not stable in
    // double precision.
    static std::optional<BlockRecursion> forFilter(const Eigen::VectorXd& b, const Eigen::VectorXd& a);

    // Every pass, their blocks spread over the thread pool together.
    void run(std::vector<Pass>& passes) const;

private:
    BlockRecursion(const Eigen::VectorXd& b, const Eigen::VectorXd& a, Eigen::Index freeResponseLength);

    struct Group;

    std::vector<Group> groupsOf(std::vector<Pass>& passes, std::vector<double>& states) const;
    void runFromZeroState(Group& group) const;
    void addFreeResponse(Group& group) const;
    void takeFinalStates(std::vector<Pass>& passes, const std::vector<double>& states) const;

    Eigen::VectorXd b;
    Eigen::VectorXd a;
    Eigen::Index order = 0;
    // Samples after which the free response of any state lies below the rounding of the output.
    Eigen::Index freeResponseLength = 0;
};
