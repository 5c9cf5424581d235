/*
 * Designs digital Butterworth IIR filters in the steps that designIirFilter calls in order:
 * prototype poles, their product as polynomials in s stored highest power first, a change of
 * variable in s for lowpass, highpass, bandpass or bandstop at prewarped frequencies, then the
 * bilinear transform to b and a, where index i holds the coefficient of z^-i. Each step rescales
 * its output so that the denominator leads with 1. Binomial coefficients come from a log-gamma
 * approximation, so they may differ from the integers by rounding. A design whose denominator is
 * not stable in double precision is refused.
 */
#include "ButterworthDesign.h"

#include "FilterStability.h"

#include <QDebug>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

using Eigen::Index;
using Eigen::VectorXcd;
using Eigen::VectorXd;
using Complex = std::complex<double>;

namespace {

// The design works at a sampling frequency of 2, so that a cut-off of 1 is the Nyquist frequency.
constexpr double designSamplingFrequency = 2.0;
constexpr double pi = 3.14159265358979323846;

template <typename Vector>
void normalizeByLeadingDenominator(Vector& numerator, Vector& denominator)
{
    using Scalar = typename Vector::Scalar;
    // Leading zeros of the denominator are dropped, stopping at one element, so that the division
    // below uses its first nonzero coefficient; the numerator keeps its length.
    while (denominator.size() >= 2 && denominator[0] == Scalar(0)) {
        denominator = Vector(denominator.tail(denominator.size() - 1));
    }
    // Shared by the complex s-domain steps and the real z-domain result, so both end with
    // denominator[0] equal to 1 up to rounding.
    const Scalar scale = Scalar(1) / denominator[0];
    numerator *= scale;
    denominator *= scale;
}

// Coefficient of s^power in a polynomial stored highest power first.
Complex& coefficientOfPower(VectorXcd& polynomial, Index power)
{
    // Example: for [1, 1.414, 1], meaning s^2 + 1.414 s + 1, power 0 is index 2 and power 2 is
    // index 0.
    return polynomial[polynomial.size() - 1 - power];
}

Complex coefficientOfPower(const VectorXcd& polynomial, Index power)
{
    return polynomial[polynomial.size() - 1 - power];
}

// s replaced by (s^2 + Wo^2) / (Bw s), multiplied by s^t.
VectorXcd bandpassSubstitution(const VectorXcd& polynomial, Index t, double Wo, double Bw)
{
    const Index degree = polynomial.size() - 1;
    VectorXcd result = VectorXcd::Zero(t + degree + 1);
    const double WoSquared = Wo * Wo;
    for (Index f = 0; f <= degree; ++f) {
        const Complex pf = coefficientOfPower(polynomial, f);
        for (Index m = 0; m <= f; ++m) {
            // Each term pf s^f becomes pf (s^2 + Wo^2)^f s^(t-f) / Bw^f, and expanding the
            // binomial puts C(f, m) Wo^(2(f-m)) at power t - f + 2m. That power is at most t +
            // degree, which sets the size, and it is never negative because t is at least the
            // degree.
            coefficientOfPower(result, t - f + 2 * m) += binomialCoefficient(f, m) * pf
                * std::pow(WoSquared, f - m) / std::pow(Bw, f);
        }
    }
    return result;
}

// s replaced by Bw s / (s^2 + Wo^2), multiplied by (s^2 + Wo^2)^t.
VectorXcd bandstopSubstitution(const VectorXcd& polynomial, Index t, double Wo, double Bw)
{
    const Index degree = polynomial.size() - 1;
    VectorXcd result = VectorXcd::Zero(2 * t + 1);
    const double WoSquared = Wo * Wo;
    for (Index f = 0; f <= degree; ++f) {
        const Complex pf = coefficientOfPower(polynomial, f);
        for (Index m = 0; m <= t - f; ++m) {
            // Each term pf s^f becomes pf (Bw s)^f (s^2 + Wo^2)^(t-f), and the binomial puts it at
            // power f + 2m with m up to t - f, so 2t + 1 slots hold every power.
            coefficientOfPower(result, f + 2 * m) += binomialCoefficient(t - f, m) * pf
                * std::pow(WoSquared, t - f - m) * std::pow(Bw, f);
        }
    }
    return result;
}

// s replaced by K (z - 1) / (z + 1), multiplied by (z + 1)^N; element i multiplies z^-i.
VectorXd bilinearSubstitution(const VectorXcd& polynomial, Index N, double K)
{
    const Index degree = polynomial.size() - 1;
    VectorXd result = VectorXd::Zero(N + 1);
    for (Index u = 0; u <= degree; ++u) {
        // Only real parts are used: the prototype's poles come in conjugate pairs, so the
        // imaginary parts of the coefficients are rounding left over.
        const double pu = coefficientOfPower(polynomial, u).real() * std::pow(K, u);
        for (Index v = 0; v <= u; ++v) {
            const double sign = v % 2 == 0 ? 1.0 : -1.0;
            for (Index l = 0; l <= N - u; ++l) {
                // Dividing (K(z - 1))^u (z + 1)^(N-u) by z^N gives K^u (1 - z^-1)^u (1 +
                // z^-1)^(N-u), and taking v factors of -z^-1 and l of z^-1 lands at z^-(v+l).
                // Example: N = 1, s + 1 and K = 4 give 5 - 3 z^-1.
                result[v + l] += binomialCoefficient(N - u, l) * binomialCoefficient(u, v) * pu * sign;
            }
        }
    }
    return result;
}

// Rational function with the published eight-term numerator and denominator.
double rational(const double (&numerator)[8], const double (&denominator)[8], double y,
                double denominatorStart)
{
    double num = 0.0;
    double den = denominatorStart;
    for (int i = 0; i < 8; ++i) {
        // Horner's rule for both: den is y^8 + Q[0] y^7 + ... + Q[7] when denominatorStart is 1,
        // and the same with a leading -y^8 when it is -1.
        num = num * y + numerator[i];
        den = den * y + denominator[i];
    }
    return num / den;
}

} // namespace

bool designButterworth(VectorXd& b, VectorXd& a, int order, double Wn, int filterType)
{
    return designIirFilterSingleCutoff(b, a, order, Wn, filterType, ButterworthFilter);
}

bool designIirFilterSingleCutoff(VectorXd& b, VectorXd& a, int order, double Wn, int filterType,
                                 int prototypeKind)
{
    if (filterType == BandpassFilter || filterType == BandstopFilter) {
        qDebug() << "This function is not adapted for bandpass/bandstop filter as Wn must contain 2 values.";
        return false;
    }
    // The -1 in the second slot marks a single cut-off, which is what the lowpass and highpass
    // check in designIirFilter expects.
    return designIirFilter(b, a, order, Eigen::Vector2d(Wn, -1.0), filterType, prototypeKind);
}

bool designIirFilter(VectorXd& b, VectorXd& a, int order, const Eigen::Vector2d& Wn, int filterType,
                     int prototypeKind)
{
    if ((filterType == LowpassFilter || filterType == HighpassFilter) && Wn[1] != -1.0) {
        qDebug() << "This function is not adapted for lowpass/highpass filter as Wn must contain only 1 value.";
        return false;
    }

    const double fs = designSamplingFrequency;
    // Prewarping for the bilinear transform at fs = 2 gives u = 4 tan(pi Wn / 2), so Wn = 0.5
    // gives u = 4, and u grows without bound as Wn nears 1. With a single cut-off, u2 is computed
    // from the -1 but only the band cases use it.
    const double u1 = 2.0 * fs * std::tan(pi * Wn[0] / fs);
    const double u2 = 2.0 * fs * std::tan(pi * Wn[1] / fs);

    double Wo = 0.0;
    double Bw = 0.0;
    switch (filterType) {
    case LowpassFilter:
    case HighpassFilter:
        Wo = u1;
        break;
    case BandpassFilter:
    case BandstopFilter:
        // Bandwidth and geometric centre of the prewarped edges: Wn = (0.25, 0.5) gives u1 ≈
        // 1.657, u2 = 4, Bw ≈ 2.343 and Wo ≈ 2.574.
        Bw = u2 - u1;
        Wo = std::sqrt(u1 * u2);
        break;
    default:
        qDebug() << "Invalid type of filter";
        return false;
    }

    switch (prototypeKind) {
    case ButterworthFilter:
        break;
    case 0:
    case 2:
    case 3:
    case 4:
        qDebug() << "The chosen filter is not yet implemented. Please contact the developers for more informations.";
        return false;
    default:
        qDebug() << "Invalid basic IIR filter.";
        return false;
    }

    // Order 0 passes: the prototype has no poles, both polynomials are [1], and the result is b =
    // a = [1]. This check comes after the type checks, so a bad type is reported first.
    if (order < 0) {
        qDebug() << "Invalid order of filter";
        return false;
    }

    VectorXcd zeros;
    VectorXcd poles;
    double gain = 0.0;
    butterworthPrototype(zeros, poles, gain, order);
    VectorXcd numerator;
    VectorXcd denominator;
    zeroPoleToTransferFunction(numerator, denominator, zeros, poles, gain);
    switch (filterType) {
    case LowpassFilter:
        lowpassToLowpass(numerator, denominator, Wo);
        break;
    case HighpassFilter:
        lowpassToHighpass(numerator, denominator, Wo);
        break;
    case BandpassFilter:
        lowpassToBandpass(numerator, denominator, Wo, Bw);
        break;
    case BandstopFilter:
        lowpassToBandstop(numerator, denominator, Wo, Bw);
        break;
    }
    // K = 2 fs = 4 here, the same factor as in the prewarping, so the cut-offs land on Wn after
    // the transform.
    bilinearTransform(b, a, numerator, denominator, fs);
    // Narrow filters of high order crowd their poles near z = 1 (or -1), where rounding the
    // coefficients to double can move a pole out of the unit circle.
    if (!isStableDenominator(a)) {
        qDebug() << "The designed filter is unstable in double precision: use a lower order, or cut-offs further from 0, "
                    "from 1 and from each other.";
        return false;
    }
    return true;
}

void butterworthPrototype(VectorXcd& zeros, VectorXcd& poles, double& gain, int order)
{
    // A negative order gives no poles, the same as order 0.
    const int poleCount = std::max(order, 0);
    zeros.resize(0);
    poles.resize(poleCount);
    const Complex i(0.0, 1.0);
    for (int k = 0; k < poleCount; ++k) {
        // Pole k lies on the unit circle at angle pi/2 + pi(2k+1)/(2N), which is in the left half
        // plane. For example, N = 2 gives -0.707 ± 0.707i, so the denominator is s^2 + 1.414 s +
        // 1.
        poles[k] = i * std::exp(i * (pi * (2 * k + 1) / (2.0 * poleCount)));
    }
    gain = 1.0;
}

void zeroPoleToTransferFunction(VectorXcd& numerator, VectorXcd& denominator, const VectorXcd& zeros,
                                const VectorXcd& poles, double gain)
{
    // With no zeros the numerator is just the constant gain.
    polynomialFromRoots(numerator, zeros);
    numerator *= gain;
    polynomialFromRoots(denominator, poles);
}

void lowpassToLowpass(VectorXcd& numerator, VectorXcd& denominator, double Wo)
{
    const Index Ln = numerator.size();
    const Index Ld = denominator.size();
    // This substitutes s/Wo and rescales so that the denominator leads with 1: w holds descending
    // powers of Wo, and g and h offset the shorter polynomial. Example: 1 / (s + 1) gives m = 2
    // and w = [Wo, 1], hence Wo / (s + Wo).
    const Index m = std::max(Ln, Ld);
    VectorXd w(m);
    for (Index i = 0; i < m; ++i) {
        w[i] = std::pow(Wo, m - 1 - i);
    }
    const Index g = std::max<Index>(Ln - Ld, 0);
    const Index h = std::max<Index>(Ld - Ln, 0);
    for (Index j = 0; j < Ln; ++j) {
        numerator[j] = numerator[j] * w[g] / w[h + j];
    }
    for (Index j = 0; j < Ld; ++j) {
        denominator[j] = denominator[j] * w[g] / w[g + j];
    }
    normalizeComplexCoefficients(numerator, denominator);
}

void lowpassToHighpass(VectorXcd& numerator, VectorXcd& denominator, double Wo)
{
    const Index m = std::max(numerator.size(), denominator.size());
    // Substitutes Wo/s and multiplies through by s^(m-1). The coefficient of s^k moves to index k
    // times Wo^k, and the shorter polynomial is padded with zeros at the low powers. Example: 1 /
    // (s + 1) becomes s / (s + Wo).
    const auto substitute = [m, Wo](const VectorXcd& polynomial) {
        const Index L = polynomial.size();
        VectorXcd result = VectorXcd::Zero(m);
        for (Index k = 0; k < L; ++k) {
            result[k] = polynomial[L - 1 - k] * std::pow(Wo, k);
        }
        return result;
    };
    numerator = substitute(numerator);
    denominator = substitute(denominator);
    normalizeComplexCoefficients(numerator, denominator);
}

void lowpassToBandpass(VectorXcd& numerator, VectorXcd& denominator, double Wo, double Bw)
{
    // t is the larger degree, so the factor that the substitution clears is the same for both
    // polynomials and the ratio is unchanged.
    const Index t = std::max(numerator.size(), denominator.size()) - 1;
    numerator = bandpassSubstitution(numerator, t, Wo, Bw);
    denominator = bandpassSubstitution(denominator, t, Wo, Bw);
    normalizeComplexCoefficients(numerator, denominator);
}

void lowpassToBandstop(VectorXcd& numerator, VectorXcd& denominator, double Wo, double Bw)
{
    const Index t = std::max(numerator.size(), denominator.size()) - 1;
    numerator = bandstopSubstitution(numerator, t, Wo, Bw);
    denominator = bandstopSubstitution(denominator, t, Wo, Bw);
    normalizeComplexCoefficients(numerator, denominator);
}

void bilinearTransform(VectorXd& b, VectorXd& a, const VectorXcd& numerator,
                       const VectorXcd& denominator, double fs)
{
    // Both use the common degree N, so the same (z + 1)^N clears both and cancels in b / a.
    const Index N = std::max(numerator.size(), denominator.size()) - 1;
    const double K = 2.0 * fs;
    b = bilinearSubstitution(numerator, N, K);
    a = bilinearSubstitution(denominator, N, K);
    normalizeCoefficients(b, a);
}

void polynomialFromRoots(VectorXcd& coefficients, const VectorXcd& roots)
{
    // Multiplies by (s - r) for each root, highest power first: each new coefficient is the old
    // one minus r times the one before it. Example: roots {-1, -2} give [1, 1], then [1, 3, 2].
    coefficients = VectorXcd::Ones(1);
    for (Index r = 0; r < roots.size(); ++r) {
        VectorXcd product(coefficients.size() + 1);
        product[0] = coefficients[0];
        for (Index j = 1; j < coefficients.size(); ++j) {
            product[j] = coefficients[j] - roots[r] * coefficients[j - 1];
        }
        product[coefficients.size()] = -roots[r] * coefficients[coefficients.size() - 1];
        coefficients = product;
    }
}

void normalizeComplexCoefficients(VectorXcd& numerator, VectorXcd& denominator)
{
    normalizeByLeadingDenominator(numerator, denominator);
}

void normalizeCoefficients(VectorXd& b, VectorXd& a)
{
    normalizeByLeadingDenominator(b, a);
}

double binomialCoefficient(double n, double k)
{
    // Zero outside 0 <= k <= n; otherwise n! / ((n-k)! k!) through log-gamma, so C(4, 2) comes out
    // as 6 up to the rounding of exp and of the approximation.
    if (n < k || n < 0.0 || k < 0.0) {
        return 0.0;
    }
    return std::exp(logGamma(n + 1.0) - logGamma(n - k + 1.0) - logGamma(k + 1.0));
}

// W. J. Cody's rational Chebyshev approximations (Cody and Hillstrom), with their published
// coefficients.
double logGamma(double x)
{
    static constexpr double D1 = -0.5772156649015329;
    static constexpr double D2 = 0.42278433509846713;
    static constexpr double D4 = 1.791759469228055;
    static constexpr double P1[8] = {
        4.945235359296727046734888e0, 2.018112620856775083915565e2,
        2.290838373831346393026739e3, 1.131967205903380828685045e4,
        2.855724635671635335736389e4, 3.848496228443793359990269e4,
        2.637748787624195437963534e4, 7.225813979700288197698961e3,
    };
    static constexpr double Q1[8] = {
        6.748212550303777196073036e1, 1.113332393857199323513008e3,
        7.738757056935398733233834e3, 2.763987074403340708898585e4,
        5.499310206226157329794414e4, 6.161122180066002127833352e4,
        3.635127591501940507276287e4, 8.785536302431013170870835e3,
    };
    static constexpr double P2[8] = {
        4.974607845568932035012064e0, 5.424138599891070494101986e2,
        1.550693864978364947665077e4, 1.847932904445632425417223e5,
        1.088204769468828767498470e6, 3.338152967987029735917223e6,
        5.106661678927352456275255e6, 3.074109054850539556250927e6,
    };
    static constexpr double Q2[8] = {
        1.830328399370592604055942e2, 7.765049321445005871323047e3,
        1.331903827966074194402448e5, 1.136705821321969608938755e6,
        5.267964117437946917577538e6, 1.346701454311101692290052e7,
        1.782736530353274213975932e7, 9.533095591844353613395747e6,
    };
    static constexpr double P4[8] = {
        1.474502166059939948905062e4, 2.426813369486704502836312e6,
        1.214755574045093227939592e8, 2.663432449630976949898078e9,
        2.940378956634553899906876e10, 1.702665737765398868392998e11,
        4.926125793377430887588120e11, 5.606251856223951465078242e11,
    };
    static constexpr double Q4[8] = {
        2.690530175870899333379843e3, 6.393885654300092398984238e5,
        4.135599930241388052042842e7, 1.120872109616147941376570e9,
        1.488613728678813811542398e10, 1.016803586272438228077304e11,
        3.417476345507377132798597e11, 4.463158187419713286462081e11,
    };
    // Asymptotic series, c1 ... c7.
    static constexpr double C[7] = {
        -1.910444077728e-03, 8.4171387781295e-04, -5.952379913043012e-04,
        7.93650793500350248e-04, -2.777777777777681622553e-03,
        8.333333333333333331554247e-02, 5.7083835261e-03,
    };
    static constexpr double logSqrtTwoPi = 0.9189385332046728;

    // Gamma(x) is close to 1/x for tiny x, so -log x is used up to machine epsilon, and x = 0
    // gives infinity.
    if (x == 0.0) {
        return std::numeric_limits<double>::infinity();
    }
    if (x <= std::numeric_limits<double>::epsilon()) {
        return -std::log(x);
    }
    if (x <= 1.5) {
        // Up to 1.5 the range splits at 0.5 and 0.6796875. At or below 0.5 the P1, Q1 fit is taken
        // at y = x, between the two the P2, Q2 fit at x - 1, and above both the P1, Q1 fit at x -
        // 1. The term -log x is added wherever x is below 0.6796875.
        const bool small = x < 0.6796875;
        const double correction = small ? -std::log(x) : 0.0;
        const double y = small ? x : x - 1.0;
        if (x <= 0.5 || x >= 0.6796875) {
            return correction + y * (D1 + y * rational(P1, Q1, y, 1.0));
        }
        const double y2 = x - 1.0;
        return correction + y2 * (D2 + y2 * rational(P2, Q2, y2, 1.0));
    }
    // Between 1.5 and 4 the P2, Q2 fit is taken about x = 2, and between 4 and 12 the P4, Q4 fit
    // about x = 4 with a denominator led by -y^8.
    if (x <= 4.0) {
        const double y = x - 2.0;
        return y * (D2 + y * rational(P2, Q2, y, 1.0));
    }
    if (x <= 12.0) {
        const double y = x - 4.0;
        return D4 + y * rational(P4, Q4, y, -1.0);
    }
    // Above 12 the result is (x - 0.5) log x - x + log sqrt(2 pi) plus a correction over x. That
    // correction is summed by Horner's rule in 1/x^2, starting from C[6] and then adding C[0]
    // through C[5].
    double sum = C[6];
    const double xSquared = x * x;
    for (int i = 0; i < 6; ++i) {
        sum = sum / xSquared + C[i];
    }
    const double logX = std::log(x);
    return sum / x + logSqrtTwoPi - 0.5 * logX + x * (logX - 1.0);
}
