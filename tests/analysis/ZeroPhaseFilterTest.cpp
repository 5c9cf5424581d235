#include "ButterworthDesign.h"
#include "DebugMessageLog.h"
#include "FilterReference.h"
#include "ZeroPhaseFilter.h"

#include <gtest/gtest.h>

using Eigen::VectorXd;

namespace {

const QString zeroDenominatorText =
    QStringLiteral("Impossible to filter the signal, the first element of the denominator is equal to 0.");

VectorXd vector(std::initializer_list<double> values)
{
    VectorXd v(values.size());
    Eigen::Index i = 0;
    for (double value : values) {
        v[i++] = value;
    }
    return v;
}

struct SwayFilter {
    VectorXd b;
    VectorXd a;

    SwayFilter() { designButterworth(b, a, 4, 0.026, LowpassFilter); }
};

} // namespace

TEST(ZeroPhaseFilter, MatchesScipyFiltfilt)
{
    const std::vector<FiltfiltReference> references = readFiltfiltReference();
    ASSERT_EQ(references.size(), 21u);
    for (const FiltfiltReference& reference : references) {
        SCOPED_TRACE(reference.describe().toStdString());
        DebugMessageLog log;
        const VectorXd y = zeroPhaseFilter(reference.b, reference.a, reference.x);
        EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join('\n').toStdString();
        ASSERT_EQ(y.size(), reference.x.size());
        double scale = 0.0;
        for (double value : reference.values) {
            scale = std::max(scale, std::abs(value));
        }
        for (size_t i = 0; i < reference.indices.size(); ++i) {
            EXPECT_NEAR(y[reference.indices[i]], reference.values[i], 1e-9 * scale)
                << "at " << reference.indices[i];
        }
    }
}

TEST(ZeroPhaseFilter, SignalTooShortForThePaddingPassesUnchanged)
{
    const SwayFilter sway;
    const struct {
        VectorXd b;
        VectorXd a;
        Eigen::Index length;
    } cases[] = {
        {sway.b, sway.a, 12},
        {sway.b, sway.a, 1},
        {sway.b, sway.a, 0},
        {vector({0.5, 0.5}), vector({1, 0}), 3},
        {vector({1}), vector({1}), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " samples, nfilt " << std::max(c.b.size(), c.a.size()));
        const VectorXd x = VectorXd::LinSpaced(c.length, 1.0, 2.0);
        DebugMessageLog log;
        EXPECT_EQ(zeroPhaseFilter(c.b, c.a, x), x);
        EXPECT_EQ(log.lines(), QStringList{QStringLiteral(
                                   "Impossible to filter the signal, it has too few samples for the padding at its ends.")});
    }
}

TEST(ZeroPhaseFilter, ZeroLeadingDenominatorPassesTheSignalUnfiltered)
{
    const VectorXd x = vector({1, -2, 3, 5, 8});
    VectorXd zf = vector({42});
    {
        DebugMessageLog log;
        EXPECT_EQ(filterWithState(vector({1, 1}), vector({0, 1}), x, vector({0}), zf), x);
        EXPECT_EQ(log.lines(), QStringList{zeroDenominatorText});
        EXPECT_EQ(zf, vector({42}));
    }
    {
        DebugMessageLog log;
        EXPECT_EQ(zeroPhaseFilter(vector({1, 1}), vector({0, 1}), x), x);
        EXPECT_EQ(log.lines(), (QStringList{zeroDenominatorText, zeroDenominatorText}));
    }
    {
        // No coefficients at all: there is no denominator either.
        DebugMessageLog log;
        EXPECT_EQ(filter(VectorXd(), VectorXd(), x, VectorXd()), x);
        EXPECT_EQ(log.lines(), QStringList{zeroDenominatorText});
    }
}

TEST(ZeroPhaseFilter, LeadingDenominatorIsDividedOutBeyondMachineEpsilon)
{
    const VectorXd x = vector({3, 1, -4, 1, 5, -9, 2});
    VectorXd zfScaled;
    VectorXd zfPlain;
    const VectorXd scaled = filterWithState(vector({2, 0}), vector({2, 1}), x, vector({0.25}), zfScaled);
    const VectorXd plain = filterWithState(vector({1, 0}), vector({1, 0.5}), x, vector({0.25}), zfPlain);
    EXPECT_EQ(scaled, plain);
    EXPECT_EQ(zfScaled, zfPlain);

    const double oneUlpAbove = 1.0000000000000002;
    const double twoUlpAbove = 1.0000000000000004;
    EXPECT_EQ(filter(vector({1, 0}), vector({oneUlpAbove, 0.5}), x, vector({0}))[0], 3.0);
    const double divided = filter(vector({1, 0}), vector({twoUlpAbove, 0.5}), x, vector({0}))[0];
    EXPECT_EQ(divided, 3.0 / twoUlpAbove);
    EXPECT_NE(divided, 3.0);
}

TEST(ZeroPhaseFilter, FinalStateContinuesTheSignal)
{
    const SwayFilter sway;
    const VectorXd x = VectorXd::LinSpaced(40, -1.0, 3.0).array().sin();
    const VectorXd zi = vector({0.1, -0.2, 0.3, 0.05});
    VectorXd zfWhole;
    const VectorXd whole = filterWithState(sway.b, sway.a, x, zi, zfWhole);

    VectorXd zfFirst;
    VectorXd zfSecond;
    const VectorXd first = filterWithState(sway.b, sway.a, x.head(15), zi, zfFirst);
    const VectorXd second = filterWithState(sway.b, sway.a, x.tail(25), zfFirst, zfSecond);
    EXPECT_EQ(first, whole.head(15));
    EXPECT_EQ(second, whole.tail(25));
    EXPECT_EQ(zfSecond, zfWhole);

    EXPECT_EQ(filter(vector({1, 0}), vector({1, 0}), x, vector({0})), x);
}

TEST(ZeroPhaseFilter, InitialStateOfTheWrongLengthIsRefused)
{
    const SwayFilter sway;
    const VectorXd x = vector({1, 2, 3});
    VectorXd zf = vector({7});
    DebugMessageLog log;
    EXPECT_EQ(filterWithState(sway.b, sway.a, x, vector({0, 0}), zf), x);
    EXPECT_EQ(filter(sway.b, sway.a, x, VectorXd::Zero(5)), x);
    EXPECT_EQ(zf, vector({7}));
    const QString text = QStringLiteral(
        "Impossible to filter the signal, the initial state must have one element fewer than the longer coefficient vector.");
    EXPECT_EQ(log.lines(), (QStringList{text, text}));
}

TEST(ZeroPhaseFilter, SteadyStateKeepsAConstantSignalFlat)
{
    const SwayFilter sway;
    const double dcGain = sway.b.sum() / sway.a.sum();
    for (Eigen::Index length : {13, 14, 500}) {
        SCOPED_TRACE(length);
        const VectorXd y = zeroPhaseFilter(sway.b, sway.a, VectorXd::Constant(length, 3.0));
        ASSERT_EQ(y.size(), length);
        // Start-up transients would be of the order of the signal.
        EXPECT_LE((y.array() - 3.0 * dcGain * dcGain).abs().maxCoeff(), 1e-10);
    }

    const VectorXd y = zeroPhaseFilter(vector({0.5, 0.5}), vector({1, 0}), vector({1, 2, 3, 4}));
    EXPECT_LE((y - vector({1, 2, 3, 4})).cwiseAbs().maxCoeff(), 1e-15);
}

TEST(ZeroPhaseFilter, FilterWithoutStateIsAGain)
{
    const VectorXd x = vector({1, -2, 4});
    VectorXd zf = vector({9});
    EXPECT_EQ(filterWithState(vector({2}), vector({4}), x, VectorXd(), zf), 0.5 * x);
    EXPECT_EQ(zf.size(), 0);
    EXPECT_EQ(zeroPhaseFilter(vector({2}), vector({4}), x), 0.25 * x);
}
