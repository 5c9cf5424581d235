#pragma once

#include <Eigen/Dense>

// Whether the recursion 1/A(z) of a digital filter, a[0] + a[1] z^-1 + ... + a[n] z^-n, is stable
// with its coefficients exactly as stored: every root of A lies inside the unit circle. Tested by
// the Schur-Cohn step-down: with A normalised to a[0] = 1, each step takes the reflection
// coefficient k = a[m] and lowers the degree by a_i <- (a_i - k a_(m-i)) / (1 - k^2); the roots
// all lie inside exactly when every |k| < 1. The steps run in quadruple precision, since the
// recursion amplifies rounding where poles crowd near z = 1; a |k| within 1e-12 of 1 counts as
// unstable, as that precision cannot tell it from a pole on the circle. An empty a, a[0] = 0 or
// a coefficient that is not finite is not stable.
bool isStableDenominator(const Eigen::VectorXd& a);
