#pragma once

#include <Eigen/Dense>

#include <vector>

// An IIR filter pass in transposed direct form II, split into blocks of a fixed length that run in
// parallel. With the state s and the companion matrix A of the denominator, the output of a block
// is its response from a zero state plus the free response y[n] = (A^n s)[0] to the state it
// starts in, and the blocks are joined by s(k+1) = A^B s(k) + (zero-state end state of block k).
// The blocks do not depend on the number of cores, so neither does the result; it differs from
// the serial recursion only by rounding.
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

    // b and a padded to one length, a[0] = 1.
    BlockRecursion(const Eigen::VectorXd& b, const Eigen::VectorXd& a);

    // Every pass, their blocks spread over the thread pool together.
    void run(std::vector<Pass>& passes) const;

private:
    struct Group;

    std::vector<Group> groupsOf(std::vector<Pass>& passes, std::vector<double>& states) const;
    void runFromZeroState(Group& group) const;
    void joinBlocks(std::vector<Group>& groups, std::vector<Pass>& passes) const;
    void addFreeResponse(Group& group) const;
    Eigen::MatrixXd transition(Eigen::Index samples) const;

    Eigen::VectorXd b;
    Eigen::VectorXd a;
    Eigen::Index order = 0;
    Eigen::MatrixXd companion;
    Eigen::MatrixXd blockTransition;
};
