#include "CountermovementMeasures.h"
#include "JumpModel.h"
#include "computeCountermovementResults.h"

#include <benchmark/benchmark.h>

#include <QRandomGenerator>

namespace {

// A jump inside a recording of the given length: long stances before and after it.
QVector<float> recordingOf(JumpModel model, int length)
{
    model.afterLandingSamples = 0;
    model.afterLandingSamples = length - buildJump(model).landing;
    return buildJump(model).fz;
}

void runAnalysis(benchmark::State& state, const QVector<float>& fz)
{
    computeCountermovementResults analysis;
    const ChannelData recording = channelsWith(fz);
    for (auto _ : state) {
        ChannelData data = recording;
        QVariantMap results;
        QString reason;
        if (!analysis.computeResults(data, results, reason)) {
            state.SkipWithError(qPrintable(reason));
            return;
        }
        benchmark::DoNotOptimize(results);
    }
    state.SetComplexityN(fz.size());
}

void BM_CountermovementRecording(benchmark::State& state)
{
    JumpModel model;
    model.standSamples = int(state.range(0)) / 3;
    runAnalysis(state, recordingOf(model, int(state.range(0))));
}
BENCHMARK(BM_CountermovementRecording)
    ->Arg(37500)
    ->Arg(75000)
    ->Arg(150000)
    ->Arg(300000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// The force stays below body weight for most of the recording between its peak and take-off, the
// worst case of the second-switch search.
void BM_SecondSwitchSearch(benchmark::State& state)
{
    const int length = int(state.range(0));
    QVector<float> fz(length);
    QRandomGenerator random(1);
    for (float& value : fz)
        value = float(random.bounded(1000.0));
    for (auto _ : state)
        benchmark::DoNotOptimize(secondSwitchIndex(fz, 0, length / 2, length - 1));
    state.SetComplexityN(length);
}
BENCHMARK(BM_SecondSwitchSearch)->RangeMultiplier(4)->Range(1 << 12, 300000)->Complexity(benchmark::oN);

} // namespace

BENCHMARK_MAIN();
