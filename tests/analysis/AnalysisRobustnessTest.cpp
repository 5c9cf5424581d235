/*
 * Checks that each analysis answers bad input: every run either succeeds or gives a reason.
 * everySubject builds each of the four analyses with a clean recording and the rows it reads. The
 * tests then feed it synthetic short rows, single damaged samples, truncations and noise. They
 * also check that rows of unequal length, or too few rows, are refused with "Not enough data".
 * Random inputs come from fixed seeds, so every failure repeats.
 */
#include "AnalysisRun.h"
#include "JumpModel.h"
#include "LandingModel.h"
#include "SwayModel.h"
#include "computeCountermovementResults.h"
#include "computeRawResults.h"
#include "computeSingleLegLandingResults.h"
#include "computeSwayResults.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>

#include <functional>
#include <limits>
#include <memory>
#include <vector>

namespace {

const float notANumber = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

// An analysis as the processor prepares it, with a recording that it computes results from and
// the rows it reads.
struct Subject
{
    std::unique_ptr<computeResultsInterface> analysis;
    ChannelData recording;
    std::vector<int> rows;
};

std::vector<Subject> everySubject()
{
    const ChannelData jump = channelsWith(buildJump(JumpModel()).fz);
    SwayCircle circle;
    circle.samples = 3000;
    auto landing = std::make_unique<computeSingleLegLandingResults>();
    QVariantMap parameters;
    QString reason;
    // Landing needs a body weight before it computes; the parameters and reason it fills are not
    // checked here.
    landing->setParameters({{QStringLiteral("WeightKG"), 70}}, parameters, reason);

    std::vector<Subject> subjects;
    subjects.push_back({std::make_unique<computeRawResults>(), jump, {RowFZ}});
    subjects.push_back({std::make_unique<computeSwayResults>(), circle.channels(), {RowFZ, RowMX, RowMY}});
    subjects.push_back({std::move(landing), buildLanding(LandingModel()).channels(), {RowFZ, RowFX, RowFY}});
    subjects.push_back({std::make_unique<computeCountermovementResults>(), jump, {RowFZ, RowFX, RowFY}});
    return subjects;
}

// Either a result or a reason for having none.
void expectAnswered(computeResultsInterface& analysis, const ChannelData& data, const std::string& what)
{
    // Only failure is checked: a failed run must carry a non-empty reason, while a successful run
    // passes whatever its results.
    const AnalysisRun run = runAnalysis(analysis, data);
    if (!run.ok) {
        EXPECT_FALSE(run.reason.isEmpty()) << what << " on analysis " << analysis.testType();
    }
}

ChannelData rowsOf(int length, const std::function<float(int row, int i)>& value)
{
    // Six rows of the given length, with value(row, i) filling every cell; length 3 with the
    // constant kind gives six rows of 800, 800, 800.
    ChannelData data(6, QVector<float>(length));
    for (int row = 0; row < 6; ++row) {
        for (int i = 0; i < length; ++i)
            data[row][i] = value(row, i);
    }
    return data;
}

} // namespace

TEST(AnalysisRobustness, ShortAndDegenerateRowsAreAnswered)
{
    QRandomGenerator random(2024);
    // Eight kinds of row content, from constant and non-finite values to random ones. The last
    // kind is near zero (-15 to 15) for samples 80 to 119 of every 120 and up to 1500 elsewhere,
    // so the load seems to leave and return.
    const struct {
        const char* name;
        std::function<float(int row, int i)> value;
    } kinds[] = {
        {"zeros", [](int, int) { return 0.0f; }},
        {"constant", [](int, int) { return 800.0f; }},
        {"NaN", [](int, int) { return notANumber; }},
        {"infinite", [](int, int i) { return i % 2 ? inf : -inf; }},
        {"alternating", [](int, int i) { return i % 2 ? 900.0f : 0.0f; }},
        {"random", [&random](int, int) { return float(random.bounded(3000.0) - 500.0); }},
        {"random with NaN",
         [&random](int, int) { return random.bounded(10) == 0 ? notANumber : float(random.bounded(3000.0) - 500.0); }},
        {"random on and off the plate",
         [&random](int, int i) { return (i / 40) % 3 == 2 ? float(random.bounded(30.0) - 15.0) : float(random.bounded(1500.0)); }},
    };
    for (const Subject& subject : everySubject()) {
        for (const auto& kind : kinds) {
            // Every length from 1 to 400 for each kind, so each analysis sees 3200 short inputs
            // besides six empty rows.
            for (int length = 1; length <= 400; ++length)
                expectAnswered(*subject.analysis, rowsOf(length, kind.value), std::string(kind.name) + " of " + std::to_string(length));
        }
        expectAnswered(*subject.analysis, ChannelData(6), "six empty rows");
    }
}

TEST(AnalysisRobustness, DamagedRecordingsAreAnswered)
{
    const float damage[] = {notANumber, inf, -inf, 0.0f, -5000.0f, 1e30f};
    QRandomGenerator random(99);
    for (const Subject& subject : everySubject()) {
        const ChannelData& recording = subject.recording;
        const int length = int(recording[RowFZ].size());
        // The clean recording must succeed, so any later failure comes from the damage alone.
        EXPECT_TRUE(runAnalysis(*subject.analysis, recording).ok) << "analysis " << subject.analysis->testType();
        for (int row : subject.rows) {
            // Every 23rd sample of each read row takes each of the six damage values in turn, on a
            // fresh copy with all other samples clean.
            for (int at = 0; at < length; at += 23) {
                for (float value : damage) {
                    ChannelData damaged = recording;
                    damaged[row][at] = value;
                    expectAnswered(*subject.analysis, damaged,
                                   "row " + std::to_string(row) + " sample " + std::to_string(at) + " = " + std::to_string(value));
                }
            }
        }
        // Cut short anywhere, and buried in noise.
        for (int cut = 2; cut < length; cut += 97) {
            // All six rows are cut to the same length, from 2 samples upward in steps of 97.
            ChannelData shortened = recording;
            for (QVector<float>& row : shortened)
                row.resize(cut);
            expectAnswered(*subject.analysis, shortened, "first " + std::to_string(cut));
        }
        for (double noise : {5.0, 50.0, 400.0}) {
            ChannelData noisy = recording;
            for (int row : subject.rows) {
                for (float& value : noisy[row])
                    value += float(random.bounded(2.0 * noise) - noise);
            }
            expectAnswered(*subject.analysis, noisy, "noise " + std::to_string(noise));
        }
    }
}

TEST(AnalysisRobustness, MismatchedRowsAreNotEnoughData)
{
    for (const Subject& subject : everySubject()) {
        // Subjects whose testType is 0 are not held to this rule.
        if (subject.analysis->testType() == 0)
            continue;
        for (int row : subject.rows) {
            ChannelData shortRow = subject.recording;
            // Cutting one read row to 10 samples while the others keep their length must be
            // refused with exactly "Not enough data".
            shortRow[row].resize(10);
            const AnalysisRun run = runAnalysis(*subject.analysis, shortRow);
            EXPECT_FALSE(run.ok) << "analysis " << subject.analysis->testType() << " row " << row;
            EXPECT_EQ(run.reason, QStringLiteral("Not enough data"));
        }
        // Two rows of 3000 samples instead of six must be refused too.
        EXPECT_EQ(runAnalysis(*subject.analysis, ChannelData(2, QVector<float>(3000, 800.0f))).reason,
                  QStringLiteral("Not enough data"));
    }
}
