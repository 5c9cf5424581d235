#include "BlockRecursion.h"
#include "ButterworthDesign.h"
#include "DebugMessageLog.h"
#include "FilterReference.h"
#include "FilterStability.h"
#include "ZeroPhaseFilter.h"

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>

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

// Its recursion would give inf, NaN or values near 1e300.
TEST(ZeroPhaseFilter, AFilterUnstableInDoubleIsRefusedAndTheSignalPassesUnfiltered)
{
    VectorXd b;
    VectorXd a;
    ASSERT_FALSE(designButterworth(b, a, 6, 0.001, LowpassFilter));
    const VectorXd x = referenceSignal(3, 40000, 0.01, 0.003);
    const QStringList refusal {QStringLiteral("Impossible to filter the signal, the filter is unstable in double precision.")};
    {
        DebugMessageLog log;
        EXPECT_EQ(zeroPhaseFilter(b, a, x), x);
        EXPECT_EQ(log.lines(), refusal);
    }
    {
        VectorXd y = x;
        DebugMessageLog log;
        zeroPhaseFilterInPlace(b, a, {{y.data(), y.size()}}, FilterRecursion::OnePiece);
        EXPECT_EQ(y, x);
        EXPECT_EQ(log.lines(), refusal);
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

// The definition: reflected ends, the steady state of a unit step (M zi = b[1..] - b[0] a[1..],
// M the identity with a[1..] added to its first column and -1 above its diagonal), a forward and
// a backward pass of the direct form II transposed, in the precision T.
template <typename T>
VectorXd definedZeroPhaseFilter(const VectorXd& bd, const VectorXd& ad, const VectorXd& x)
{
    using Vector = Eigen::Matrix<T, Eigen::Dynamic, 1>;
    const Vector b = bd.cast<T>();
    const Vector a = ad.cast<T>();
    const Eigen::Index states = a.size() - 1;
    const Eigen::Index nfact = 3 * states;
    const Eigen::Index length = x.size();
    Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic> M = decltype(M)::Identity(states, states);
    M.col(0) += a.tail(states);
    for (Eigen::Index j = 1; j < states; ++j)
        M(j - 1, j) = -1;
    const Vector zi = M.partialPivLu().solve(Vector(b.tail(states) - b[0] * a.tail(states)));
    Vector y(length + 2 * nfact);
    for (Eigen::Index k = 0; k < nfact; ++k) {
        y[k] = 2 * T(x[0]) - T(x[nfact - k]);
        y[nfact + length + k] = 2 * T(x[length - 1]) - T(x[length - 2 - k]);
    }
    y.segment(nfact, length) = x.cast<T>();
    for (int pass = 0; pass < 2; ++pass) {
        Vector z = zi * y[0];
        for (T& sample : y) {
            const T in = sample;
            sample = b[0] * in + z[0];
            for (Eigen::Index j = 0; j + 1 < states; ++j)
                z[j] = z[j + 1] + b[j + 1] * in - a[j + 1] * sample;
            z[states - 1] = b[states] * in - a[states] * sample;
        }
        y.reverseInPlace();
    }
    return y.segment(nfact, length).template cast<double>();
}

// Every filter of the table, low-pass of orders 1 to 10 from narrow to wide, high-pass, band-pass
// and band-stop, on both sides of the length from which the filter may run in blocks: filtfilt's
// result within 1e-8 of the signal's peak. Narrow filters of high order amplify rounding so far
// that filtfilt's own result in double is further than that from the exact one (here in long
// double): there the margin grows by ten times filtfilt's own distance. Filters that are unstable
// in double precision are refused, where filtfilt blows up or gives values that are not finite;
// what remains of filtfilt's blow-ups must blow up here too.
TEST(ZeroPhaseFilter, LongSignalsMatchScipyFiltfiltForEveryFilter)
{
    const std::vector<FiltfiltTableCase> cases = readFiltfiltTable();
    ASSERT_EQ(cases.size(), 3u * 104u);
    for (const FiltfiltTableCase& reference : cases) {
        SCOPED_TRACE(reference.describe().toStdString());
        const VectorXd y = zeroPhaseFilter(reference.b, reference.a, reference.x);
        ASSERT_EQ(y.size(), reference.x.size());
        if (!isStableDenominator(reference.a)) {
            EXPECT_EQ(y, reference.x) << "refused";
            continue;
        }
        if (!reference.finite) {
            EXPECT_FALSE(y.allFinite());
            continue;
        }
        // A Butterworth filter's gain is at most 1: far above the signal, filtfilt has blown up.
        const double peak = reference.x.cwiseAbs().maxCoeff();
        const double scipyPeak = Eigen::Map<const VectorXd>(reference.values.data(), Eigen::Index(reference.values.size())).cwiseAbs().maxCoeff();
        if (scipyPeak > 10.0 * peak) {
            EXPECT_FALSE(y.cwiseAbs().maxCoeff() <= 10.0 * peak);
            continue;
        }
        if (!y.allFinite()) {
            ADD_FAILURE() << "values that are not finite";
            continue;
        }
        const VectorXd exact = definedZeroPhaseFilter<long double>(reference.b, reference.a, reference.x);
        double scipyError = 0.0;
        for (size_t i = 0; i < reference.indices.size(); ++i)
            scipyError = std::max(scipyError, std::abs(reference.values[i] - exact[reference.indices[i]]));
        const double tolerance = 1e-8 * peak + 10.0 * scipyError;
        for (size_t i = 0; i < reference.indices.size(); ++i) {
            EXPECT_NEAR(y[reference.indices[i]], reference.values[i], tolerance) << "at " << reference.indices[i];
        }
        const double length = double(y.size());
        EXPECT_NEAR(y.sum(), reference.sum, tolerance * length);
        EXPECT_NEAR(y.norm(), reference.norm, tolerance * std::sqrt(length));
    }
}

// Long signals run in blocks where the filter allows. Narrow low-pass filters amplify rounding,
// so that the one-piece recursion in double is itself some 1e-11 (order 4 at 0.026) to 1e-10
// (order 8 at 0.1, which runs in one piece) from the exact result; the blocks round differently
// but must be no further from it.
TEST(ZeroPhaseFilter, LongSignalsAreAsExactAsTheOnePieceRecursion)
{
    const struct {
        const char* name;
        int order;
        double Wn;
        int type;
    } filters[] = {
        {"sway low-pass", 4, 0.026, LowpassFilter},
        {"slow low-pass", 2, 0.002, LowpassFilter},
        {"high-pass", 3, 0.3, HighpassFilter},
        {"order 8 low-pass", 8, 0.1, LowpassFilter},
    };
    // Shorter than a block, a whole number of blocks side by side, then ragged ends.
    const Eigen::Index lengths[] = {5000, 4 * 8192, 100003};
    for (const auto& f : filters) {
        VectorXd b;
        VectorXd a;
        designButterworth(b, a, f.order, f.Wn, f.type);
        for (Eigen::Index length : lengths) {
            SCOPED_TRACE(std::string(f.name) + ", " + std::to_string(length) + " samples");
            const VectorXd x = referenceSignal(7, length, 0.01, 0.003);
            const VectorXd exact = definedZeroPhaseFilter<long double>(b, a, x);
            const double scale = exact.cwiseAbs().maxCoeff();
            const VectorXd onePiece = definedZeroPhaseFilter<double>(b, a, x);
            const double onePieceError = (onePiece - exact).cwiseAbs().maxCoeff();

            const VectorXd y = zeroPhaseFilter(b, a, x);
            ASSERT_EQ(y.size(), length);
            EXPECT_LE((y - exact).cwiseAbs().maxCoeff(), std::max(3.0 * onePieceError, 1e-14 * scale));

            // Side by side with another signal, each comes out as alone.
            const VectorXd other = referenceSignal(8, length / 2 + 1, -0.02, 0.001);
            VectorXd first = x;
            VectorXd second = other;
            zeroPhaseFilterInPlace(b, a, {{first.data(), length}, {second.data(), second.size()}});
            EXPECT_EQ(first, y);
            EXPECT_EQ(second, zeroPhaseFilter(b, a, other));

            // Asked for one piece, each is the recursion run in order, to the bit.
            first = x;
            second = other;
            zeroPhaseFilterInPlace(b, a, {{first.data(), length}, {second.data(), second.size()}},
                                   FilterRecursion::OnePiece);
            EXPECT_EQ(first, onePiece);
            EXPECT_EQ(second, definedZeroPhaseFilter<double>(b, a, other));
        }
    }
}

// The server analyses on the pool's threads. With the only thread of the pool taken by the
// caller, the other path cannot wait for a thread of its own: the caller filters it too.
TEST(ZeroPhaseFilter, OnePieceFromTheOnlyThreadOfThePool)
{
    VectorXd b;
    VectorXd a;
    designButterworth(b, a, 4, 0.026, LowpassFilter);
    const VectorXd x = referenceSignal(7, 50000, 0.01, 0.003);
    const VectorXd other = referenceSignal(8, 40000, -0.02, 0.001);
    VectorXd first = x;
    VectorXd second = other;

    QThreadPool* pool = QThreadPool::globalInstance();
    const int threads = pool->maxThreadCount();
    pool->setMaxThreadCount(1);
    std::promise<void> done;
    std::future<void> filtered = done.get_future();
    QFuture<void> task = QtConcurrent::run([&] {
        zeroPhaseFilterInPlace(b, a, {{first.data(), first.size()}, {second.data(), second.size()}},
                               FilterRecursion::OnePiece);
        done.set_value();
    });
    const bool finished = filtered.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    pool->setMaxThreadCount(threads);
    ASSERT_TRUE(finished);
    task.waitForFinished();
    EXPECT_EQ(first, definedZeroPhaseFilter<double>(b, a, x));
    EXPECT_EQ(second, definedZeroPhaseFilter<double>(b, a, other));
}

namespace {

struct DesignedFilter {
    QString name;
    VectorXd b;
    VectorXd a;
};

// Every kind of filter the design makes, of orders 1 to 10, from narrow to wide.
std::vector<DesignedFilter> designedFilters()
{
    std::vector<DesignedFilter> filters;
    for (int order = 1; order <= 10; ++order) {
        for (int type : {LowpassFilter, HighpassFilter}) {
            for (double Wn : {0.002, 0.005, 0.026, 0.1, 0.4}) {
                DesignedFilter f {QStringLiteral("type %1, order %2, Wn %3").arg(type).arg(order).arg(Wn), {}, {}};
                designButterworth(f.b, f.a, order, Wn, type);
                filters.push_back(f);
            }
        }
        for (int type : {BandpassFilter, BandstopFilter}) {
            for (const Eigen::Vector2d& Wn : {Eigen::Vector2d(0.005, 0.026), Eigen::Vector2d(0.026, 0.1),
                                             Eigen::Vector2d(0.1, 0.4), Eigen::Vector2d(0.4, 0.8)}) {
                DesignedFilter f {QStringLiteral("type %1, order %2, Wn %3 %4").arg(type).arg(order).arg(Wn[0]).arg(Wn[1]), {}, {}};
                designIirFilter(f.b, f.a, order, Wn, type, ButterworthFilter);
                filters.push_back(f);
            }
        }
    }
    return filters;
}

bool sameBits(const VectorXd& x, const VectorXd& y)
{
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), std::size_t(x.size()) * sizeof(double)) == 0;
}

} // namespace

// Where the blocks are allowed for a filter they give the one-piece recursion's result within
// rounding; everywhere else the filter runs in one piece, to the bit.
TEST(ZeroPhaseFilter, BlocksAgreeWithTheOnePieceRecursionForEveryFilter)
{
    for (const DesignedFilter& f : designedFilters()) {
        const bool inBlocks = BlockRecursion::forFilter(f.b, f.a).has_value();
        for (Eigen::Index length : {16384, 32769}) {
            SCOPED_TRACE(f.name.toStdString() + ", " + std::to_string(length) + " samples");
            const VectorXd x = referenceSignal(9, length, 0.01, 0.003);
            const VectorXd y = zeroPhaseFilter(f.b, f.a, x);
            VectorXd onePiece = x;
            zeroPhaseFilterInPlace(f.b, f.a, {{onePiece.data(), length}}, FilterRecursion::OnePiece);
            if (!inBlocks) {
                EXPECT_TRUE(sameBits(y, onePiece));
                continue;
            }
            ASSERT_TRUE(onePiece.allFinite());
            ASSERT_TRUE(y.allFinite());
            EXPECT_LE((y - onePiece).cwiseAbs().maxCoeff(), 1e-8 * x.cwiseAbs().maxCoeff());
        }
    }
    // The sway analysis' filter runs in blocks; the narrow filters whose blocks gave NaN do not.
    const SwayFilter sway;
    EXPECT_TRUE(BlockRecursion::forFilter(sway.b, sway.a).has_value());
    VectorXd b;
    VectorXd a;
    designButterworth(b, a, 4, 0.005, LowpassFilter);
    EXPECT_FALSE(BlockRecursion::forFilter(b, a).has_value());
}
