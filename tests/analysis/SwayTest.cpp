/*
 * Checks the sway analysis against plate data made by SwayCircle, whose exact travel, path length
 * and peak counts give the expected velocities and frequencies. It also checks the analysis's
 * interface and result map, its refusal of too little or malformed data, and the peak, segment and
 * difference helpers. Each analysis case runs computeSwayResults through runAnalysis and reads its
 * numbers from the "Sway" map in the run's results.
 */
#include "AnalysisRun.h"
#include "PeakFinding.h"
#include "SegmentVelocity.h"
#include "SwayModel.h"
#include "computeSwayResults.h"

#include <gtest/gtest.h>

#include <cmath>

using Eigen::VectorXd;

namespace {

// Samples are 1 ms apart, as in SwayCircle::channels, which places sample k at k * 0.001 s.
constexpr double dt = 0.001;
constexpr double pi = 3.14159265358979323846;

// Copies a brace list into an Eigen vector in order, so that expected vectors can be written
// inline.
VectorXd vector(std::initializer_list<double> values)
{
    VectorXd v(values.size());
    Eigen::Index i = 0;
    for (double value : values)
        v[i++] = value;
    return v;
}

// A key that is missing from the "Sway" map gives a default QVariant, which reads as 0.
double swayValue(const AnalysisRun& run, const char* key)
{
    return run.results.value(QStringLiteral("Sway")).toMap().value(QLatin1String(key)).toDouble();
}

// Six rows of a subject standing still with the centre of pressure at (x, y) metres.
ChannelData standingStill(int samples, double x = 0.02, double y = 0.01, float force = 650.0f)
{
    // Zero radii make copX and copY the constant centre, so every sample has the same FZ, MX and
    // MY.
    SwayCircle still;
    still.radiusX = 0.0;
    still.radiusY = 0.0;
    still.centreX = x;
    still.centreY = y;
    still.force = force;
    still.samples = samples;
    return still.channels();
}

} // namespace

TEST(Sway, CirclesAndAnEllipseGiveTheirVelocitiesAndFrequencies)
{
    SwayCircle slow;
    SwayCircle fast;
    fast.radiusX = 0.004;
    fast.radiusY = 0.004;
    fast.frequency = 1.3;
    fast.phase = 1.1;
    fast.centreX = -0.015;
    fast.centreY = 0.045;
    fast.force = 950.0;
    fast.samples = 6000;
    // Wide from side to side, narrow from front to back.
    SwayCircle ellipse;
    ellipse.radiusX = 0.012;
    ellipse.radiusY = 0.003;
    ellipse.frequency = 0.8;
    ellipse.phase = -0.4;
    ellipse.samples = 8000;
    // Each model runs through a fresh analysis, and the trace names the radii and frequency of any
    // failing one.
    for (const SwayCircle& circle : {slow, fast, ellipse}) {
        SCOPED_TRACE(testing::Message() << circle.radiusX << " by " << circle.radiusY << " m at " << circle.frequency << " Hz");
        computeSwayResults analysis;
        const AnalysisRun run = runAnalysis(analysis, circle.channels());
        ASSERT_TRUE(run.ok) << run.reason.toStdString();

        // The centre of pressure is never at x = 0, so the halves split all the samples: the first
        // one sample shorter than the second.
        const int n = circle.samples;
        const int last = n - 1;
        // For the slow circle, n = 10000 gives last = 9999 and firstHalfEnd = 4999 - 1 = 4998, so
        // split = 4.998 s and next = 4.999 s.
        const int firstHalfEnd = last / 2 - 1;
        const double end = last * dt;
        const double split = firstHalfEnd * dt;
        const double next = (firstHalfEnd + 1) * dt;
        // The centre of pressure moves fastest along the larger radius, at the angular rate times
        // that radius: slow gives 2 pi 0.5 0.01, about 0.0314 m/s.
        const double topSpeed = 2.0 * pi * circle.frequency * std::max(circle.radiusX, circle.radiusY);

        // The filter passes 0.5 to 1.3 Hz unchanged, but the zero-phase filter's short padding
        // leaves a transient at each end of the recording: it starts each pass as if the path
        // stood still, while the path runs on. Its path is bounded by how far the path moves in
        // the filter's group delay (fourth-order Butterworth at 13 Hz: sum of sin((2k+1)pi/8)
        // over 2 pi 13 Hz, 32 ms).
        const double groupDelay = 2.0 * (std::sin(pi / 8.0) + std::sin(3.0 * pi / 8.0)) / (2.0 * pi * 13.0);
        // The most path that one end's transient can add, in mm. The group delay is 2 (0.383 +
        // 0.924) / 81.7, about 0.032 s, so the slow circle gives about 1.0 mm. Values over the
        // whole recording have two ends and allow 2 edgeMm; each half has one end and allows
        // edgeMm.
        const double edgeMm = 1000.0 * topSpeed * groupDelay;
        // Millimetres per sample are metres per second; the whole velocities divide by all n samples.
        const struct {
            const char* key;
            double expected;
            double tolerance;
        } velocities[] = {
            {"MLVelocityMs", 1000.0 * circle.travelX(0.0, end) / n, 2.0 * edgeMm / n},
            {"APVelocityMs", 1000.0 * circle.travelY(0.0, end) / n, 2.0 * edgeMm / n},
            {"TotalVelocityMs", 1000.0 * circle.pathLength(0.0, end) / n, 2.0 * edgeMm / n},
            {"ML_Vel_1", 1000.0 * circle.travelX(0.0, split) / firstHalfEnd, edgeMm / firstHalfEnd},
            {"ML_Vel_2", 1000.0 * circle.travelX(next, end) / (last - firstHalfEnd - 1), edgeMm / (last - firstHalfEnd - 1)},
            {"AP_Vel_1", 1000.0 * circle.travelY(0.0, split) / firstHalfEnd, edgeMm / firstHalfEnd},
            {"AP_Vel_2", 1000.0 * circle.travelY(next, end) / (last - firstHalfEnd - 1), edgeMm / (last - firstHalfEnd - 1)},
        };
        // Each failure names its key, because the table gives no other way to tell the rows apart.
        for (const auto& velocity : velocities)
            EXPECT_NEAR(swayValue(run, velocity.key), velocity.expected, velocity.tolerance) << velocity.key;

        // One peak of x per turn, counted per second of the samples looked at.
        EXPECT_DOUBLE_EQ(swayValue(run, "f_ML"), circle.maximaOfX(0.0, end) * 1000.0 / n);
        // Peak counts are integers, so each frequency must match exactly. Each count covers maxima
        // strictly inside its span and is scaled to samples per second: the first half divides by
        // 4999 samples for the slow circle, and the second half divides by last - firstHalfEnd =
        // 5001.
        EXPECT_DOUBLE_EQ(swayValue(run, "f_ML_1"), circle.maximaOfX(0.0, split) * 1000.0 / (firstHalfEnd + 1));
        EXPECT_DOUBLE_EQ(swayValue(run, "f_ML_2"), circle.maximaOfX(next, end) * 1000.0 / (last - firstHalfEnd));
        // The tolerance reduces to 1 / (n dt), one peak over the recording's length: 0.1 Hz for
        // the slow circle's 10 s.
        EXPECT_NEAR(swayValue(run, "f_ML"), circle.frequency, circle.frequency / (n * dt * circle.frequency));
        // channels stores the force as a float, so the average of constant samples equals that
        // float exactly.
        EXPECT_EQ(swayValue(run, "AverageFZ"), float(circle.force));
    }
}

TEST(Sway, InterfaceAndResultMap)
{
    computeSwayResults analysis;
    EXPECT_EQ(analysis.testType(), 1);
    // No parameter is changed by setParameters here: the map passed in must come back equal to the
    // one given.
    const QVariantMap given {{QStringLiteral("MaxSamples"), 300000}, {QStringLiteral("MaxMSOffPlate"), 0}};
    QVariantMap parameters = given;
    QString reason;
    EXPECT_TRUE(analysis.setParameters({{QStringLiteral("JumpType"), QStringLiteral("SWAY")}, {QStringLiteral("WeightKG"), 70}},
                                       parameters, reason));
    EXPECT_EQ(parameters, given);
    EXPECT_TRUE(analysis.checkLiveSample(PlateSample()));
    EXPECT_FALSE(analysis.collectionFlags().skipStillnessWait);
    EXPECT_FALSE(analysis.collectionFlags().handlesOffPlate);

    ChannelData data = SwayCircle().channels();
    // A "Sway" entry is already present: computeResults must replace it with its map and add no
    // other top-level key.
    QVariantMap results {{QStringLiteral("Result"), QStringLiteral("OK")}, {QStringLiteral("Sway"), 5}};
    ASSERT_TRUE(analysis.computeResults(data, results, reason));
    EXPECT_EQ(results.keys(), QStringList({"Result", "Sway"}));
    const QVariantMap sway = results.value(QStringLiteral("Sway")).toMap();
    QStringList keys {"MLVelocityMs", "APVelocityMs", "TotalVelocityMs", "f_ML", "f_ML_1", "f_ML_2",
                      "AP_Vel_1", "AP_Vel_2", "ML_Vel_1", "ML_Vel_2", "AverageFZ"};
    // QVariantMap keeps its keys sorted, so the expected list is sorted before the comparison.
    keys.sort();
    EXPECT_EQ(sway.keys(), keys);
    for (const QVariant& value : sway)
        EXPECT_EQ(value.typeId(), QMetaType::Double);
}

TEST(Sway, StandingStillGivesNoVelocity)
{
    // The altered copy is used only for the average force at the end. The velocities come from an
    // untouched recording.
    ChannelData data = standingStill(3000);
    // A sample without force has no centre of pressure but counts in the average force.
    data[RowFZ][1700] = 0.0f;
    data[RowMX][1700] = 0.0f;
    data[RowMY][1700] = 0.0f;
    computeSwayResults analysis;
    const AnalysisRun run = runAnalysis(analysis, standingStill(3000));
    ASSERT_TRUE(run.ok) << run.reason.toStdString();
    for (const char* key : {"MLVelocityMs", "APVelocityMs", "TotalVelocityMs", "ML_Vel_1", "ML_Vel_2", "AP_Vel_1", "AP_Vel_2"})
        EXPECT_NEAR(swayValue(run, key), 0.0, 1e-9) << key;
    EXPECT_EQ(swayValue(run, "AverageFZ"), 650.0);
    // One zero-force sample among 3000 lowers the mean to 650 * 2999 / 3000, about 649.78 N.
    EXPECT_DOUBLE_EQ(swayValue(runAnalysis(analysis, data), "AverageFZ"), 650.0 * 2999 / 3000);
}

TEST(Sway, TooLittleCentreOfPressureIsNotEnoughData)
{
    // The centre of pressure only where the subject stands, from sample `from` to `to`.
    auto standingBetween = [](int from, int to) {
        // Zeroes the three rows outside from..to inclusive: 40 to 43 leaves 4 samples and 40 to 44
        // leaves 5.
        ChannelData data = standingStill(100);
        for (int row : {RowFZ, RowMX, RowMY}) {
            for (int i = 0; i < 100; ++i) {
                if (i < from || i > to)
                    data[row][i] = 0.0f;
            }
        }
        return data;
    };
    ChannelData noMomentY = standingStill(100);
    noMomentY[RowMY].fill(0.0f);
    ChannelData noForce = standingStill(100);
    noForce[RowFZ].fill(0.0f);
    ChannelData shortMomentX = standingStill(100);
    shortMomentX[RowMX].resize(99);
    // The pairs of cases mark where the analysis starts to accept data: 13 samples but not 12, and
    // ends 4 apart but not 3. A zero row, a short row or missing rows are refused.
    const struct {
        const char* name;
        ChannelData data;
        bool ok;
    } cases[] = {
        {"12 samples", standingStill(12), false},
        {"13 samples", standingStill(13), true},
        {"MY all zero", noMomentY, false},
        {"FZ all zero", noForce, false},
        {"first and last 3 apart", standingBetween(40, 43), false},
        {"first and last 4 apart", standingBetween(40, 44), true},
        {"moment row short", shortMomentX, false},
        {"three rows", ChannelData(3, QVector<float>(100, 700.0f)), false},
    };
    for (const auto& testCase : cases) {
        computeSwayResults analysis;
        const AnalysisRun run = runAnalysis(analysis, testCase.data);
        EXPECT_EQ(run.ok, testCase.ok) << testCase.name;
        // A refusal must give the fixed reason and leave only the "Result" key.
        if (!testCase.ok) {
            EXPECT_EQ(run.reason, QStringLiteral("Not enough data")) << testCase.name;
            EXPECT_EQ(run.results.keys(), QStringList {"Result"}) << testCase.name;
        }
    }
}

TEST(SwayHelpers, PeaksSegmentsAndDifferences)
{
    const auto peaks = [](const VectorXd& x, int order) {
        std::vector<std::pair<int, double>> found;
        for (const PeakPoint& peak : findLocalMaxima(x, order))
            found.emplace_back(peak.index, peak.value);
        return found;
    };
    using Found = std::vector<std::pair<int, double>>;
    // The flat top {2, 2} at indices 3 and 4 is not a peak, so only index 1 is found.
    EXPECT_EQ(peaks(vector({0, 1, 0, 2, 2, 0}), 0), (Found {{1, 1.0}}));
    const VectorXd three = vector({5, 0, 3, 0, 1, 0, 2, 1});
    EXPECT_EQ(peaks(three, 0), (Found {{2, 3.0}, {4, 1.0}, {6, 2.0}}));
    // As the expectations show, order picks how peaks are listed: 0 by index, 1 by rising value, 2
    // by falling value. 7 lists them as 0 does.
    EXPECT_EQ(peaks(three, 1), (Found {{4, 1.0}, {6, 2.0}, {2, 3.0}}));
    EXPECT_EQ(peaks(three, 2), (Found {{2, 3.0}, {6, 2.0}, {4, 1.0}}));
    EXPECT_EQ(peaks(three, 7), peaks(three, 0));
    EXPECT_TRUE(peaks(vector({1, 2}), 0).empty());

    // Two peaks in 5 samples at 1 ms give 2 * 1000 / 5 = 400 per second. A single sample has no
    // peak and gives 0.
    EXPECT_EQ(peaksPerSecond(vector({0, 1, 0, 1, 0})), 400.0);
    EXPECT_EQ(peaksPerSecond(vector({3})), 0.0);

    const VectorXd ramp = vector({0, 1, 2, 3, 4, 5, 6});
    // The bounds 5 and 3 may come in either order and are inclusive, giving {3, 4, 5}. Equal
    // bounds give one element.
    EXPECT_EQ(copySegment(ramp, 5, 3), vector({3, 4, 5}));
    EXPECT_EQ(copySegment(ramp, 2, 2), vector({2}));
    // Three steps of 0.001 m over 3 samples give a mean of 0.001 m per ms, that is 1.0. From index
    // 1 to 3, steps of 0.002 give 2.0, and the 9s outside the segment are ignored.
    EXPECT_EQ(meanSegmentVelocity(vector({0, 0.001, 0, 0.001}), 0, 3), 1.0);
    EXPECT_DOUBLE_EQ(meanSegmentVelocity(vector({9, 0, 0.002, 0.004, 9}), 1, 3), 2.0);

    // Second differences of the squares are {2, 2}. Padding appends zeros up to the input's
    // length, order 0 returns the input, and an order beyond the length with padding gives only
    // zeros.
    EXPECT_EQ(differences(vector({1, 4, 9, 16}), 2, false), vector({2, 2}));
    EXPECT_EQ(differences(vector({1, 4, 9, 16}), 2, true), vector({2, 2, 0, 0}));
    EXPECT_EQ(differences(vector({1, 4, 9, 16}), 1, false), vector({3, 5, 7}));
    EXPECT_EQ(differences(vector({1, 4, 9, 16}), 0, false), vector({1, 4, 9, 16}));
    EXPECT_EQ(differences(vector({1, 4}), 3, true), vector({0, 0}));
}
