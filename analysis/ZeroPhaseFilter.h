#pragma once

#include <Eigen/Dense>

#include <vector>

// Digital IIR filtering of a signal with coefficient vectors b and a (element i multiplies z to
// the minus i). b and a are used padded with zeros to the longer of the two, nfilt elements; the
// filter state has nfilt - 1 elements. Misuse is reported as one line on the debug output and the
// signal is returned unfiltered.

// Forward and backward filtering without phase shift. The ends are extended by odd reflection of
// 3 (nfilt - 1) samples each and both passes start from the steady state, so the ends carry no
// start-up transients. The signal needs more samples than that padding, and the filter must be
// stable with its coefficients as given (isStableDenominator).
Eigen::VectorXd zeroPhaseFilter(const Eigen::VectorXd& b, const Eigen::VectorXd& a,
                                const Eigen::VectorXd& x);
// How a long signal's recursion runs. In blocks (in parallel, the result independent of the
// number of cores) it differs from the one-piece recursion only by rounding; filters for which
// that is not proven when they are set up run in one piece all the same. One piece keeps the
// result of the recursion run in order to the bit, the signals side by side on their own threads.
enum class FilterRecursion { Blocked, OnePiece };

// zeroPhaseFilter of each signal, in place and side by side. Signals that cannot be filtered stay
// as they are.
void zeroPhaseFilterInPlace(const Eigen::VectorXd& b, const Eigen::VectorXd& a,
                            std::vector<Eigen::Map<Eigen::VectorXd>> signalsToFilter,
                            FilterRecursion recursion = FilterRecursion::Blocked);

// filterWithState without the final state.
Eigen::VectorXd filter(const Eigen::VectorXd& b, const Eigen::VectorXd& a, const Eigen::VectorXd& x,
                       const Eigen::VectorXd& zi);

// Transposed direct form II from the initial state zi; zf receives the final state.
Eigen::VectorXd filterWithState(const Eigen::VectorXd& b, const Eigen::VectorXd& a,
                                const Eigen::VectorXd& x, const Eigen::VectorXd& zi,
                                Eigen::VectorXd& zf);
