#include "AnalysisRun.h"
#include "LandingModel.h"
#include "ManualClock.h"
#include "computeSingleLegLandingResults.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace {

const QString missingWeight = QStringLiteral("Missing weight");

double valueAt(const AnalysisRun& run, const char* key)
{
    return run.results.value(QLatin1String(key)).toDouble();
}

PlateSample withForce(float fz)
{
    PlateSample sample;
    sample.connected = true;
    sample.FZ = fz;
    return sample;
}

// An analysis on a clock that the test moves.
struct LiveAnalysis
{
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    computeSingleLegLandingResults analysis {clock};

    bool begin(QVariantMap request, QVariantMap* input = nullptr)
    {
        QVariantMap parameters {{QStringLiteral("MaxSamples"), 300000}, {QStringLiteral("MaxMSOffPlate"), 0}};
        QString reason;
        const bool ok = analysis.setParameters(request, parameters, reason);
        if (input)
            *input = parameters;
        EXPECT_EQ(reason, ok ? QString() : missingWeight);
        return ok;
    }

    // The index of the sample that ends the recording, or -1. Samples arrive in blocks, the clock
    // moving by one millisecond per sample before each block.
    int endOf(const QVector<float>& fz, int blockSize = 1)
    {
        for (int i = 0; i < fz.size(); ++i) {
            if (i % blockSize == 0)
                clock->advance(blockSize);
            if (!analysis.checkLiveSample(withForce(fz[i])))
                return i;
        }
        return -1;
    }
};

AnalysisRun computeLanding(const ChannelData& data, const QVariantMap& request = {})
{
    LiveAnalysis live;
    QVariantMap withWeight = request;
    withWeight.insert(QStringLiteral("WeightKG"), 70.0);
    live.begin(withWeight);
    return runAnalysis(live.analysis, data);
}

// Where the running mean of a push of `force` over samples a .. a + m - 1 of n samples (zero
// elsewhere) first lies within a quarter of a standard deviation of the mean, from its maximum
// on: the running mean is 0 before the push, rises to its maximum f m / (a + m) at its end and
// then falls as f m / (i + 1) towards the mean f m / n. The standard deviation is
// |f| sqrt(p (1 - p)) with p = m / n.
struct Settling
{
    double seconds = 0.0;
    double runningMean = 0.0;
};

Settling pushSettling(double force, int a, int m, int n)
{
    const double p = double(m) / n;
    const double mean = force * p;
    const double spread = 0.25 * std::fabs(force) * std::sqrt(p * (1.0 - p));
    if (force < 0.0)
        return mean + spread > 0.0 ? Settling {0.001, 0.0} : Settling {};
    // f m / (i + 1) < mean + spread from i + 1 > m / (p + spread / f) on.
    const double bound = m / (p + spread / force);
    EXPECT_GT(std::fabs(bound - std::round(bound)), 1e-6) << "the fixture sits on the band's edge";
    const int k = int(std::floor(bound));
    EXPECT_GE(k, a + m - 1);
    return {(k + 1) / 1000.0, force * m / (k + 1)};
}

} // namespace

TEST(SingleLegLanding, LandingGivesPeakImpulseAndStabilisationTimes)
{
    LandingModel alongX;
    LandingModel alongY;
    alongY.pushAlongY = true;
    alongY.pushForce = 55.0f;
    alongY.pushSamples = 170;
    alongY.stanceSamples = 3100;
    LandingModel backwards;
    backwards.pushForce = -80.0f;
    for (const LandingModel& model : {alongX, alongY, backwards}) {
        SCOPED_TRACE(testing::Message() << model.pushForce << " N along " << (model.pushAlongY ? "y" : "x"));
        const LandingTrace landing = buildLanding(model);
        const AnalysisRun run = computeLanding(landing.channels());
        ASSERT_TRUE(run.ok) << run.reason.toStdString();
        EXPECT_EQ(run.results.keys(), QStringList({"AP_SA", "ML_SA", "RVTTS", "Rel_Fz", "Rel_Res_I", "Result",
                                                   "TTS_AP", "TTS_ML", "TimeToStabilization"}));
        for (const QVariant& value : run.results) {
            if (value.typeId() != QMetaType::QString) {
                EXPECT_EQ(value.typeId(), QMetaType::Double);
            }
        }

        const double w = landing.bodyWeight();
        EXPECT_DOUBLE_EQ(valueAt(run, "Rel_Fz"), landing.fz[landing.peak] / w);
        EXPECT_NEAR(valueAt(run, "Rel_Fz"), model.peakTimesWeight, 1e-6);
        EXPECT_NEAR(valueAt(run, "Rel_Res_I"), landing.impulse() / (w * w), 1e-3 * landing.impulse() / (w * w));
        // The rows start at the last sample in the air and end with the last one on the plate.
        const int n = landing.stepOff - landing.touchdown;
        EXPECT_DOUBLE_EQ(valueAt(run, "TimeToStabilization"), (landing.settled - landing.touchdown) / 1000.0);

        const Settling pushed = pushSettling(model.pushForce, landing.pushStart - landing.touchdown, model.pushSamples, n);
        // A horizontal force that stays zero has an empty band and never settles.
        const char* pushedTime = model.pushAlongY ? "TTS_AP" : "TTS_ML";
        const char* pushedMean = model.pushAlongY ? "AP_SA" : "ML_SA";
        const char* quietTime = model.pushAlongY ? "TTS_ML" : "TTS_AP";
        const char* quietMean = model.pushAlongY ? "ML_SA" : "AP_SA";
        EXPECT_DOUBLE_EQ(valueAt(run, pushedTime), pushed.seconds);
        EXPECT_DOUBLE_EQ(valueAt(run, pushedMean), pushed.runningMean);
        EXPECT_EQ(valueAt(run, quietTime), 0.0);
        EXPECT_EQ(valueAt(run, quietMean), 0.0);
        EXPECT_EQ(valueAt(run, "RVTTS"), pushed.seconds);
    }
}

TEST(SingleLegLanding, BothHorizontalForcesSettle)
{
    LandingTrace landing = buildLanding(LandingModel());
    // The same push along y, later.
    for (int i = 0; i < 100; ++i)
        landing.fy[landing.pushStart + 500 + i] = 80.0f;
    const AnalysisRun run = computeLanding(landing.channels());
    ASSERT_TRUE(run.ok) << run.reason.toStdString();
    const int n = landing.stepOff - landing.touchdown;
    const Settling x = pushSettling(80.0, 1, 100, n);
    const Settling y = pushSettling(80.0, 501, 100, n);
    EXPECT_DOUBLE_EQ(valueAt(run, "TTS_ML"), x.seconds);
    EXPECT_DOUBLE_EQ(valueAt(run, "TTS_AP"), y.seconds);
    EXPECT_DOUBLE_EQ(valueAt(run, "RVTTS"), std::sqrt(x.seconds * x.seconds + y.seconds * y.seconds));
}

TEST(SingleLegLanding, FailureReasons)
{
    LandingModel standingBefore;
    // No sample in the air and a touch-down so steep that no sample of it is below 15 N either.
    LandingModel steep;
    steep.riseSamples = 10;
    LandingTrace noAir = buildLanding(steep);
    for (int i = 0; i <= noAir.touchdown; ++i)
        noAir.fz[i] = 500.0f;
    // In the air the force only alternates: it never rises or falls twice in a row.
    LandingTrace flicker = buildLanding(steep);
    for (int i = 0; i <= flicker.touchdown; ++i)
        flicker.fz[i] = i % 2 ? 5.0f : 0.0f;
    // Touch-down from standing: only the first two samples of the rise are below 15 N.
    LandingTrace fromStanding = buildLanding(standingBefore);
    for (int i = 0; i <= fromStanding.touchdown; ++i)
        fromStanding.fz[i] = 500.0f;
    LandingModel shortStance;
    shortStance.stanceSamples = 201;
    LandingModel longEnoughStance;
    longEnoughStance.stanceSamples = 202;
    LandingModel stance151;
    stance151.stanceSamples = 151;
    LandingModel stance152;
    stance152.stanceSamples = 152;

    const QString notLanded = QStringLiteral("Athlete did not land on plate (unable to determine inflection point).");
    const QString unstable = QStringLiteral("Unable to locate where athlete was within required stability duration bounds of %1");
    const struct {
        const char* name;
        ChannelData data;
        QVariantMap request;
        QString reason; // empty: computed
        bool relativeForces;
    } cases[] = {
        {"one sample", ChannelData(6, QVector<float>(1, 900.0f)), {}, "Not enough data", false},
        {"no rows", ChannelData(), {}, "Not enough data", false},
        {"horizontal row short", [] { ChannelData d = buildLanding(LandingModel()).channels(); d[RowFY].removeLast(); return d; }(),
         {}, "Not enough data", false},
        {"never below 15 N", noAir.channels(), {}, "Plate not zeroed; FZ never below 15 Newtons", false},
        {"once below 12.5 N", fromStanding.channels(), {{"MinForceThreshold", 12.5}},
         "Plate not zeroed; FZ never below 12.5 Newtons", false},
        {"twice below 15 N, once rising", fromStanding.channels(), {}, notLanded, false},
        {"flickering in the air", flicker.channels(), {}, notLanded, false},
        {"stance of 201 samples", buildLanding(shortStance).channels(), {}, unstable.arg(200), true},
        {"stance of 202 samples", buildLanding(longEnoughStance).channels(), {}, {}, true},
        {"stance of 151 samples for 150.9", buildLanding(stance151).channels(), {{"RequiredStabilityDuration", 150.9}},
         unstable.arg(150), true},
        {"stance of 152 samples for 150.9", buildLanding(stance152).channels(), {{"RequiredStabilityDuration", 150.9}}, {},
         true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const AnalysisRun run = computeLanding(testCase.data, testCase.request);
        EXPECT_EQ(run.ok, testCase.reason.isEmpty());
        EXPECT_EQ(run.reason, testCase.reason);
        EXPECT_EQ(run.results.contains(QStringLiteral("Rel_Fz")), testCase.relativeForces);
        EXPECT_EQ(run.results.contains(QStringLiteral("Rel_Res_I")), testCase.relativeForces);
        EXPECT_EQ(run.results.contains(QStringLiteral("TimeToStabilization")), testCase.reason.isEmpty());
    }
}

TEST(SingleLegLanding, ParametersAndRefusals)
{
    const int intMax = std::numeric_limits<int>::max();
    const struct {
        const char* name;
        QVariantMap request;
        QVariantMap input; // empty: refused with "Missing weight"
    } cases[] = {
        {"no weight", {}, {}},
        {"half a kilogram", {{"WeightKG", 0.5}}, {}},
        {"weight no number", {{"WeightKG", "heavy"}}, {}},
        {"weight not a number", {{"WeightKG", "nan"}}, {}},
        {"infinite weight", {{"WeightKG", "inf"}}, {}},
        {"defaults", {{"WeightKG", 70}},
         {{"MaxSamples", 300000}, {"WeightKG", 70.0}, {"MinForceThreshold", 15.0}, {"RequiredStabilityDuration", 200},
          {"MaxMSOffPlate", 500}}},
        {"every key, as texts too", {{"WeightKG", "82.5"}, {"MinForceThreshold", "12.5"}, {"RequiredStabilityDuration", 150.9},
          {"MaxMSOffPlate", "-3.7"}},
         {{"MaxSamples", 300000}, {"WeightKG", 82.5}, {"MinForceThreshold", 12.5}, {"RequiredStabilityDuration", 150},
          {"MaxMSOffPlate", -3}}},
        {"no numbers, and numbers beyond int", {{"WeightKG", 1}, {"MinForceThreshold", "low"}, {"RequiredStabilityDuration", 1e30},
          {"MaxMSOffPlate", "inf"}},
         {{"MaxSamples", 300000}, {"WeightKG", 1.0}, {"MinForceThreshold", 15.0}, {"RequiredStabilityDuration", intMax},
          {"MaxMSOffPlate", 500}}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        LiveAnalysis live;
        QVariantMap input;
        ASSERT_EQ(live.begin(testCase.request, &input), !testCase.input.isEmpty());
        if (testCase.input.isEmpty()) {
            EXPECT_EQ(input.keys(), QStringList({"MaxMSOffPlate", "MaxSamples", "WeightKG"}));
            // Refused: the off-plate rule is not armed.
            EXPECT_EQ(live.endOf(buildLanding(LandingModel()).fz), -1);
            continue;
        }
        EXPECT_EQ(input, testCase.input);
        for (auto it = input.begin(); it != input.end(); ++it) {
            const bool whole = it.key() == "MaxSamples" || it.key() == "RequiredStabilityDuration" || it.key() == "MaxMSOffPlate";
            EXPECT_EQ(it.value().typeId(), whole ? QMetaType::Int : QMetaType::Double) << it.key().toStdString();
        }
    }

    computeSingleLegLandingResults analysis;
    EXPECT_EQ(analysis.testType(), 3);
    EXPECT_TRUE(analysis.collectionFlags().skipStillnessWait);
    EXPECT_TRUE(analysis.collectionFlags().handlesOffPlate);
}

TEST(SingleLegLanding, OffPlateRuleTimesOnTheClock)
{
    LiveAnalysis live;
    ASSERT_TRUE(live.begin({{"WeightKG", 70}}));
    auto sample = [&](float fz, int advanceMs = 0) {
        live.clock->advance(advanceMs);
        return live.analysis.checkLiveSample(withForce(fz));
    };
    EXPECT_TRUE(sample(0.0f));
    EXPECT_TRUE(sample(200.0f));
    EXPECT_TRUE(sample(200.0f));
    EXPECT_TRUE(sample(50.0f, 10000)); // leaves the plate: not timed yet
    EXPECT_TRUE(sample(50.0f, 10000)); // the timing starts
    EXPECT_TRUE(sample(50.0f, 499));
    EXPECT_TRUE(sample(200.0f, 1)); // back on the plate: the timing stops
    EXPECT_TRUE(sample(50.0f, 1000));
    EXPECT_TRUE(sample(50.0f, 499));
    EXPECT_FALSE(sample(50.0f, 1));
    // The force is compared in double precision, where 133.45f lies just below 133.45 N.
    ASSERT_TRUE(live.begin({{"WeightKG", 70}}));
    EXPECT_TRUE(sample(133.45f, 1000)); // not on the plate yet
    EXPECT_TRUE(sample(133.45f, 1000));
    EXPECT_TRUE(sample(133.46f));
    EXPECT_TRUE(sample(133.45f)); // left it
    EXPECT_TRUE(sample(133.45f));
    EXPECT_FALSE(sample(133.45f, 500));
}

TEST(SingleLegLanding, RecordingEndsMaxMsOffPlateAfterLeavingIt)
{
    const LandingTrace landing = buildLanding(LandingModel());
    // The sample after the step off starts the timing.
    const int timed = landing.stepOff + 1;
    const struct {
        const char* name;
        QVariantMap request;
        int blockSize;
        int end;
    } cases[] = {
        {"default 500 ms", {}, 1, timed + 500},
        {"250 ms", {{"MaxMSOffPlate", 250}}, 1, timed + 250},
        {"0 ms", {{"MaxMSOffPlate", 0}}, 1, timed},
        {"negative", {{"MaxMSOffPlate", -20}}, 1, timed},
        // Samples arriving 8 at a time carry the time of their block.
        {"500 ms in blocks of 8", {}, 8, (timed / 8 + (500 + 7) / 8) * 8},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        LiveAnalysis live;
        QVariantMap request = testCase.request;
        request.insert(QStringLiteral("WeightKG"), 70);
        ASSERT_TRUE(live.begin(request));
        EXPECT_EQ(live.endOf(landing.fz, testCase.blockSize), testCase.end);
    }

    // Never on the plate: the rule never ends the recording.
    LiveAnalysis light;
    ASSERT_TRUE(light.begin({{"WeightKG", 70}, {"MaxMSOffPlate", 0}}));
    EXPECT_EQ(light.endOf(QVector<float>(20000, 133.0f)), -1);
}

TEST(SingleLegLanding, MaxMsOffPlateCarriesOverToLaterTests)
{
    const LandingTrace landing = buildLanding(LandingModel());
    LiveAnalysis live;
    QVariantMap input;
    ASSERT_TRUE(live.begin({{"WeightKG", 70}, {"MaxMSOffPlate", 600}, {"RequiredStabilityDuration", 50}}));
    EXPECT_EQ(live.endOf(landing.fz), landing.stepOff + 1 + 600);
    // The next test lacks the key, or holds no number in it: the last value stays; the other
    // settings are back at their defaults.
    for (const QVariantMap& request : {QVariantMap {{"WeightKG", 70}}, QVariantMap {{"WeightKG", 70}, {"MaxMSOffPlate", "long"}}}) {
        ASSERT_TRUE(live.begin(request, &input));
        EXPECT_EQ(input.value("MaxMSOffPlate"), QVariant(600));
        EXPECT_EQ(input.value("RequiredStabilityDuration"), QVariant(200));
        EXPECT_EQ(live.endOf(landing.fz), landing.stepOff + 1 + 600);
    }
    // A refused test leaves it too.
    ASSERT_FALSE(live.begin({{"MaxMSOffPlate", 100}}));
    ASSERT_TRUE(live.begin({{"WeightKG", 70}}, &input));
    EXPECT_EQ(input.value("MaxMSOffPlate"), QVariant(600));
}
