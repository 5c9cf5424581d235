#pragma once

#include <Eigen/Dense>

// Digital IIR filter design in transfer-function form: an analog low-pass prototype, a frequency
// transformation and the bilinear transform. Digital coefficients are ordered by powers of z to
// the minus i; analog polynomials are stored highest power first. Cut-offs are fractions of the
// Nyquist frequency. Misuse is reported as one line on the debug output and a false result.

// Filter type codes.
enum IirFilterType {
    LowpassFilter = 0,
    HighpassFilter = 1,
    BandpassFilter = 2,
    BandstopFilter = 3,
};

// Analog prototype kinds; only Butterworth is implemented.
enum BasicIirFilter {
    ButterworthFilter = 1,
};

// False also when the filter designed is unstable as its coefficients are stored (in double): b
// and a then hold it, and zeroPhaseFilter refuses it.
bool designButterworth(Eigen::VectorXd& b, Eigen::VectorXd& a, int order, double Wn, int filterType);
bool designIirFilterSingleCutoff(Eigen::VectorXd& b, Eigen::VectorXd& a, int order, double Wn,
                                 int filterType, int prototypeKind);
// A filter with one cut-off passes -1 as the second element of Wn.
bool designIirFilter(Eigen::VectorXd& b, Eigen::VectorXd& a, int order, const Eigen::Vector2d& Wn,
                     int filterType, int prototypeKind);

void butterworthPrototype(Eigen::VectorXcd& zeros, Eigen::VectorXcd& poles, double& gain, int order);
void zeroPoleToTransferFunction(Eigen::VectorXcd& numerator, Eigen::VectorXcd& denominator,
                                const Eigen::VectorXcd& zeros, const Eigen::VectorXcd& poles,
                                double gain);

void lowpassToLowpass(Eigen::VectorXcd& numerator, Eigen::VectorXcd& denominator, double Wo);
void lowpassToHighpass(Eigen::VectorXcd& numerator, Eigen::VectorXcd& denominator, double Wo);
void lowpassToBandpass(Eigen::VectorXcd& numerator, Eigen::VectorXcd& denominator, double Wo, double Bw);
void lowpassToBandstop(Eigen::VectorXcd& numerator, Eigen::VectorXcd& denominator, double Wo, double Bw);

// Drops the imaginary parts of the analog coefficients.
void bilinearTransform(Eigen::VectorXd& b, Eigen::VectorXd& a, const Eigen::VectorXcd& numerator,
                       const Eigen::VectorXcd& denominator, double fs);

void polynomialFromRoots(Eigen::VectorXcd& coefficients, const Eigen::VectorXcd& roots);

// Strip leading zeros of the denominator (keeping at least one element), then divide both
// polynomials by its first element. The numerator is never shortened.
void normalizeComplexCoefficients(Eigen::VectorXcd& numerator, Eigen::VectorXcd& denominator);
void normalizeCoefficients(Eigen::VectorXd& b, Eigen::VectorXd& a);

// Through logGamma, so not rounded to an integer; 0 unless n >= k >= 0.
double binomialCoefficient(double n, double k);
// Natural logarithm of the gamma function for positive x.
double logGamma(double x);
