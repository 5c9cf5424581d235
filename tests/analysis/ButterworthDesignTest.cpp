/*
 * Checks the Butterworth design against scipy references read from files, and its refusal of
 * filters that are unstable in double precision. It also checks the messages and unchanged outputs
 * on misuse, and the helpers: polynomial from roots, normalization, binomial coefficients and
 * log-gamma. A reference whose Wn[1] is -1 has a single cut-off and goes through
 * designButterworth; two cut-offs go through designIirFilter. Coefficients are compared with an
 * absolute tolerance that scales with the reference, and messages are read from a DebugMessageLog
 * made before the design.
 */
#include "ButterworthDesign.h"
#include "DebugMessageLog.h"
#include "FilterReference.h"
#include "FilterStability.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using Eigen::VectorXcd;
using Eigen::VectorXd;

namespace {

// Roots of a[0] z^n + a[1] z^(n-1) + ... + a[n], the poles of a digital filter.
VectorXcd polynomialRoots(const VectorXd& a)
{
    // The companion matrix has -a[1..n]/a[0] in its first row and ones below the diagonal, and its
    // eigenvalues are the roots. For a = (1, -1.8, 0.81) the first row is (1.8, -0.81), which
    // gives a double root at 0.9; a constant a gives no roots.
    const Eigen::Index n = a.size() - 1;
    Eigen::MatrixXd companion = Eigen::MatrixXd::Zero(n, n);
    companion.row(0) = -a.tail(n).transpose() / a[0];
    companion.diagonal(-1).setOnes();
    return companion.eigenvalues();
}

// 1e-12, relative to the largest coefficient where that exceeds 1: the high-order band filters
// have coefficients in the hundreds, and both routes round at their last digits.
double coefficientTolerance(const VectorXd& reference)
{
    // A largest coefficient of 300 allows 3e-10; below 1 the tolerance stays at 1e-12.
    return 1e-12 * std::max(1.0, reference.cwiseAbs().maxCoeff());
}

} // namespace

TEST(ButterworthDesign, MatchesScipyForEveryTypeOrderAndCutoff)
{
    const std::vector<ButterworthReference> references = readButterworthReference();
    // The file must hold all 98 designs, so a short read fails here rather than testing fewer.
    ASSERT_EQ(references.size(), 98u);
    for (const ButterworthReference& reference : references) {
        SCOPED_TRACE(testing::Message() << "type " << reference.filterType << ", order " << reference.order
                                        << ", Wn " << reference.Wn.transpose());
        VectorXd b;
        VectorXd a;
        const bool designed = reference.Wn[1] == -1.0
            ? designButterworth(b, a, reference.order, reference.Wn[0], reference.filterType)
            : designIirFilter(b, a, reference.order, reference.Wn, reference.filterType, ButterworthFilter);
        ASSERT_TRUE(designed);
        // Sizes are asserted first, because the Eigen differences below need equal sizes.
        ASSERT_EQ(b.size(), reference.b.size());
        ASSERT_EQ(a.size(), reference.a.size());
        EXPECT_LE((b - reference.b).cwiseAbs().maxCoeff(), coefficientTolerance(reference.b)) << b.transpose();
        EXPECT_LE((a - reference.a).cwiseAbs().maxCoeff(), coefficientTolerance(reference.a)) << a.transpose();
    }
}

// Orders 1 to 10 from narrow to wide. Where poles crowd near the unit circle, rounding the
// coefficients to double can move one outside: the design then says so. Where scipy's and ours
// are both stable they agree. The stability test itself agrees with exact rational arithmetic
// on scipy's coefficients.
TEST(ButterworthDesign, ReportsFiltersUnstableInDoubleAndMatchesScipyWhereBothAreStable)
{
    const QString unstableText = QStringLiteral("The designed filter is unstable in double precision: use a lower order, "
                                                "or cut-offs further from 0, from 1 and from each other.");
    const std::vector<ButterworthTableCase> table = readButterworthTable();
    ASSERT_EQ(table.size(), 600u);
    int refused = 0;
    for (const ButterworthTableCase& c : table) {
        const ButterworthReference& scipy = c.scipy;
        SCOPED_TRACE(testing::Message() << "type " << scipy.filterType << ", order " << scipy.order << ", Wn "
                                        << scipy.Wn.transpose());
        // First checks isStableDenominator against the table's stability verdict on scipy's own
        // coefficients.
        EXPECT_EQ(isStableDenominator(scipy.a), c.stable);
        VectorXd b;
        VectorXd a;
        DebugMessageLog log;
        const bool designed = scipy.Wn[1] == -1.0
            ? designButterworth(b, a, scipy.order, scipy.Wn[0], scipy.filterType)
            : designIirFilter(b, a, scipy.order, scipy.Wn, scipy.filterType, ButterworthFilter);
        // Even a refused design fills a, with scipy's size, so that its stability can be checked.
        ASSERT_EQ(a.size(), scipy.a.size());
        // The design succeeds exactly when its own denominator passes the stability test.
        EXPECT_EQ(designed, isStableDenominator(a));
        if (!designed) {
            ++refused;
            EXPECT_EQ(log.lines(), QStringList{unstableText});
            continue;
        }
        EXPECT_TRUE(log.lines().isEmpty());
        // Coefficients are compared only where scipy's design is stable as well; otherwise only
        // the stability verdict is checked.
        if (c.stable) {
            EXPECT_LE((b - scipy.b).cwiseAbs().maxCoeff(), coefficientTolerance(scipy.b)) << b.transpose();
            EXPECT_LE((a - scipy.a).cwiseAbs().maxCoeff(), coefficientTolerance(scipy.a)) << a.transpose();
        }
    }
    // At least one case of the table must be refused, so that the refusal path is exercised.
    EXPECT_GT(refused, 0);
}

// Filters that gave inf, NaN or values near 1e300 when they were used.
TEST(ButterworthDesign, DesignsSeenToBlowUpAreRefused)
{
    VectorXd b;
    VectorXd a;
    EXPECT_FALSE(designButterworth(b, a, 6, 0.001, LowpassFilter));
    EXPECT_FALSE(designButterworth(b, a, 7, 0.003, LowpassFilter));
    EXPECT_FALSE(designButterworth(b, a, 10, 0.015, LowpassFilter));
    EXPECT_FALSE(designIirFilter(b, a, 9, Eigen::Vector2d(0.026, 0.2), BandpassFilter, ButterworthFilter));
    // The order-4, 0.026 lowpass used for sway must still be accepted.
    EXPECT_TRUE(designButterworth(b, a, 4, 0.026, LowpassFilter));
}

TEST(ButterworthDesign, StabilityTestOfSmallDenominators)
{
    // An empty denominator, a zero leading coefficient and a NaN all count as unstable, as do
    // poles on or outside the unit circle.
    const struct {
        std::vector<double> a;
        bool stable;
    } cases[] = {
        {{1.0}, true},
        {{1.0, -0.5}, true},
        {{2.0, -1.0}, true},    // the pole 0.5 once a[0] is divided out
        {{1.0, -1.0}, false},   // on the unit circle
        {{1.0, 1.0}, false},
        {{1.0, -1.1}, false},
        {{1.0, 0.0, 0.81}, true},      // poles at +-0.9i
        {{1.0, 0.0, 1.0}, false},      // poles at +-i
        {{1.0, -2.5, 1.0}, false},     // poles 2 and 0.5
        {{1.0, -1.8, 0.81}, true},     // a double pole at 0.9
        {{1.0, -2.0, 1.0}, false},     // a double pole at 1
        {{0.0, 1.0}, false},
        {{1.0, std::nan("")}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        // Maps the std::vector's data into a VectorXd; an empty vector gives size 0.
        const VectorXd a = Eigen::Map<const VectorXd>(c.a.data(), Eigen::Index(c.a.size()));
        EXPECT_EQ(isStableDenominator(a), c.stable) << a.transpose();
    }
}

TEST(ButterworthDesign, SwayFilterIsAStableUnitGainLowpass)
{
    VectorXd b;
    VectorXd a;
    ASSERT_TRUE(designButterworth(b, a, 4, 0.026, LowpassFilter));
    ASSERT_EQ(b.size(), 5);
    ASSERT_EQ(a.size(), 5);
    EXPECT_EQ(a[0], 1.0);
    const double binomials[] = {1, 4, 6, 4, 1};
    for (int i = 0; i < 5; ++i) {
        // An order-4 Butterworth lowpass has a numerator proportional to 1, 4, 6, 4, 1, that is,
        // all its zeros at z = -1.
        EXPECT_NEAR(b[i] / b[0], binomials[i], 1e-9);
    }
    // b.sum()/a.sum() is the gain at z = 1, the zero frequency, which must be 1.
    EXPECT_NEAR(b.sum() / a.sum(), 1.0, 1e-9);
    // Every pole must lie strictly inside the unit circle.
    EXPECT_LT(polynomialRoots(a).cwiseAbs().maxCoeff(), 1.0);
}

TEST(ButterworthDesign, MisuseIsReportedAndLeavesTheCoefficients)
{
    const char* bandpassText = "This function is not adapted for bandpass/bandstop filter as Wn must contain 2 values.";
    const char* lowpassText = "This function is not adapted for lowpass/highpass filter as Wn must contain only 1 value.";
    const char* typeText = "Invalid type of filter";
    const char* notImplementedText = "The chosen filter is not yet implemented. Please contact the developers for more informations.";
    const char* invalidKindText = "Invalid basic IIR filter.";
    const char* orderText = "Invalid order of filter";
    using Design = std::function<bool(VectorXd&, VectorXd&)>;
    const auto pair = [](double first, double second) { return Eigen::Vector2d(first, second); };
    // "type and kind invalid" expects the type message, so the type is checked before the kind; a
    // negative order gives the order message from either design function.
    const struct {
        const char* what;
        Design design;
        const char* text;
    } cases[] = {
        {"butterworth bandpass", [](VectorXd& b, VectorXd& a) { return designButterworth(b, a, 4, 0.1, BandpassFilter); }, bandpassText},
        {"butterworth bandstop", [](VectorXd& b, VectorXd& a) { return designButterworth(b, a, 4, 0.1, BandstopFilter); }, bandpassText},
        {"lowpass with two cut-offs", [&](VectorXd& b, VectorXd& a) { return designIirFilter(b, a, 2, pair(0.1, 0.2), LowpassFilter, ButterworthFilter); }, lowpassText},
        {"highpass with two cut-offs", [&](VectorXd& b, VectorXd& a) { return designIirFilter(b, a, 2, pair(0.1, 0.2), HighpassFilter, ButterworthFilter); }, lowpassText},
        {"type -1", [&](VectorXd& b, VectorXd& a) { return designIirFilter(b, a, 2, pair(0.1, 0.2), -1, ButterworthFilter); }, typeText},
        {"type 4", [&](VectorXd& b, VectorXd& a) { return designIirFilter(b, a, 2, pair(0.1, 0.2), 4, ButterworthFilter); }, typeText},
        {"type and kind invalid", [&](VectorXd& b, VectorXd& a) { return designIirFilter(b, a, 2, pair(0.1, 0.2), 7, 9); }, typeText},
        {"kind 0", [](VectorXd& b, VectorXd& a) { return designIirFilterSingleCutoff(b, a, 2, 0.1, LowpassFilter, 0); }, notImplementedText},
        {"kind 2", [](VectorXd& b, VectorXd& a) { return designIirFilterSingleCutoff(b, a, 2, 0.1, HighpassFilter, 2); }, notImplementedText},
        {"kind 3", [&](VectorXd& b, VectorXd& a) { return designIirFilter(b, a, 2, pair(0.1, 0.2), BandpassFilter, 3); }, notImplementedText},
        {"kind 4", [&](VectorXd& b, VectorXd& a) { return designIirFilter(b, a, 2, pair(0.1, 0.2), BandstopFilter, 4); }, notImplementedText},
        {"kind -1", [](VectorXd& b, VectorXd& a) { return designIirFilterSingleCutoff(b, a, 2, 0.1, LowpassFilter, -1); }, invalidKindText},
        {"kind 5", [](VectorXd& b, VectorXd& a) { return designIirFilterSingleCutoff(b, a, 2, 0.1, LowpassFilter, 5); }, invalidKindText},
        {"negative order", [](VectorXd& b, VectorXd& a) { return designButterworth(b, a, -3, 0.1, LowpassFilter); }, orderText},
        {"negative order bandpass", [&](VectorXd& b, VectorXd& a) { return designIirFilter(b, a, -1, pair(0.1, 0.2), BandpassFilter, ButterworthFilter); }, orderText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Coefficients start as recognisable constants: a refused call must leave both vectors
        // exactly as they were, sizes included.
        VectorXd b = VectorXd::Constant(3, 7.0);
        VectorXd a = VectorXd::Constant(2, 9.0);
        DebugMessageLog log;
        EXPECT_FALSE(c.design(b, a));
        // Exactly one message, the expected one, is logged.
        EXPECT_EQ(log.lines(), QStringList{QString::fromLatin1(c.text)});
        EXPECT_EQ(b, VectorXd::Constant(3, 7.0));
        EXPECT_EQ(a, VectorXd::Constant(2, 9.0));
    }
}

TEST(ButterworthDesign, PolynomialFromRoots)
{
    VectorXcd coefficients;
    // No roots give the constant polynomial 1.
    polynomialFromRoots(coefficients, VectorXcd());
    EXPECT_EQ(coefficients, VectorXcd::Ones(1));

    VectorXcd roots(2);
    roots << 1.0, 2.0;
    polynomialFromRoots(coefficients, roots);
    VectorXcd expected(3);
    // Coefficients come highest power first: (s - 1)(s - 2) = s^2 - 3s + 2.
    expected << 1.0, -3.0, 2.0;
    EXPECT_EQ(coefficients, expected);

    // (s - i)(s + i) = s^2 + 1
    roots << std::complex<double>(0, 1), std::complex<double>(0, -1);
    polynomialFromRoots(coefficients, roots);
    expected << 1.0, 0.0, 1.0;
    // Complex products round, so this case allows 1e-15 instead of exact equality.
    EXPECT_LE((coefficients - expected).cwiseAbs().maxCoeff(), 1e-15);
}

TEST(ButterworthDesign, NormalizingStripsLeadingZerosOfTheDenominatorOnly)
{
    VectorXd b(2);
    VectorXd a(3);
    b << 2, 4;
    a << 0, 2, 8;
    // Leading zeros are stripped from a only, then both are divided by a's new first coefficient:
    // a = (0, 2, 8) becomes (1, 4) and b = (2, 4) becomes (1, 2).
    normalizeCoefficients(b, a);
    EXPECT_EQ(b, (VectorXd(2) << 1, 2).finished());
    EXPECT_EQ(a, (VectorXd(2) << 1, 4).finished());

    VectorXcd numerator(3);
    VectorXcd denominator(3);
    numerator << 0, 0, std::complex<double>(0, 4);
    denominator << 0, 0, std::complex<double>(0, 2);
    // The denominator (0, 0, 2i) is stripped to (2i) and divided out, leaving (1), while the
    // numerator keeps its zeros and 4i / 2i gives 2.
    normalizeComplexCoefficients(numerator, denominator);
    EXPECT_EQ(numerator, (VectorXcd(3) << 0, 0, 2).finished());
    EXPECT_EQ(denominator, VectorXcd::Ones(1));
}

TEST(ButterworthDesign, BinomialCoefficient)
{
    // k above n or below 0 gives 0; the tolerance grows with the value, for instance 792e-12 for
    // 12 over 5.
    const struct {
        double n;
        double k;
        double expected;
    } cases[] = {
        {4, 2, 6}, {6, 0, 1}, {6, 6, 1}, {12, 5, 792}, {0, 0, 1},
        {2, 3, 0}, {-1, -2, 0}, {3, -1, 0},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(binomialCoefficient(c.n, c.k), c.expected, 1e-12 * std::max(1.0, c.expected))
            << c.n << " over " << c.k;
    }
}

TEST(ButterworthDesign, LogGammaMatchesScipy)
{
    for (const LogGammaReference& reference : readLogGammaReference()) {
        EXPECT_NEAR(logGamma(reference.x), reference.value, 4e-16 * std::max(1.0, std::abs(reference.value)))
            << "x = " << reference.x;
    }
    // Γ(1) = Γ(2) = 1, so both logs are 0; Γ has a pole at 0, where the result must be +infinity.
    EXPECT_NEAR(logGamma(1.0), 0.0, 1e-15);
    EXPECT_NEAR(logGamma(2.0), 0.0, 1e-15);
    EXPECT_EQ(logGamma(0.0), std::numeric_limits<double>::infinity());
}
