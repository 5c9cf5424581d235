#include "AnalysisRun.h"
#include "JumpModel.h"
#include "computeCountermovementResults.h"
#include "computeRawResults.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>

#include <functional>
#include <limits>
#include <memory>
#include <vector>

namespace {

const float notANumber = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

std::vector<std::unique_ptr<computeResultsInterface>> everyAnalysis()
{
    std::vector<std::unique_ptr<computeResultsInterface>> analyses;
    analyses.push_back(std::make_unique<computeRawResults>());
    analyses.push_back(std::make_unique<computeCountermovementResults>());
    return analyses;
}

// Either a result or a reason for having none.
void expectAnswered(computeResultsInterface& analysis, const ChannelData& data, const std::string& what)
{
    const AnalysisRun run = runAnalysis(analysis, data);
    if (!run.ok) {
        EXPECT_FALSE(run.reason.isEmpty()) << what << " on analysis " << analysis.testType();
    }
}

ChannelData rowsOf(int length, const std::function<float(int row, int i)>& value)
{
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
    for (const auto& analysis : everyAnalysis()) {
        for (const auto& kind : kinds) {
            for (int length = 1; length <= 400; ++length)
                expectAnswered(*analysis, rowsOf(length, kind.value), std::string(kind.name) + " of " + std::to_string(length));
        }
        expectAnswered(*analysis, ChannelData(6), "six empty rows");
    }
}

TEST(AnalysisRobustness, DamagedJumpsAreAnswered)
{
    const JumpTrace jump = buildJump(JumpModel());
    const float damage[] = {notANumber, inf, -inf, 0.0f, -5000.0f, 1e30f};
    QRandomGenerator random(99);
    for (const auto& analysis : everyAnalysis()) {
        for (int at = 0; at < jump.fz.size(); at += 23) {
            for (float value : damage) {
                QVector<float> fz = jump.fz;
                fz[at] = value;
                expectAnswered(*analysis, channelsWith(fz), "sample " + std::to_string(at) + " = " + std::to_string(value));
            }
        }
        // Cut short anywhere, and buried in noise.
        for (int length = 2; length < jump.fz.size(); length += 97)
            expectAnswered(*analysis, channelsWith(jump.fz.mid(0, length)), "first " + std::to_string(length));
        for (double noise : {5.0, 50.0, 400.0}) {
            QVector<float> fz = jump.fz;
            for (float& value : fz)
                value += float(random.bounded(2.0 * noise) - noise);
            expectAnswered(*analysis, channelsWith(fz), "noise " + std::to_string(noise));
        }
    }
}

TEST(AnalysisRobustness, MismatchedRowsAreNotEnoughData)
{
    computeCountermovementResults analysis;
    ChannelData shortFx = channelsWith(buildJump(JumpModel()).fz);
    shortFx[RowFX].resize(10);
    const AnalysisRun run = runAnalysis(analysis, shortFx);
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.reason, QStringLiteral("Not enough data"));
    EXPECT_EQ(runAnalysis(analysis, ChannelData(2, QVector<float>(3000, 800.0f))).reason, QStringLiteral("Not enough data"));
}
