#include "AnalysisBenchmarkLoop.h"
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

void BM_CountermovementRecording(benchmark::State& state)
{
    JumpModel model;
    model.standSamples = int(state.range(0)) / 3;
    computeCountermovementResults analysis;
    runAnalysisBenchmark(state, analysis, channelsWith(recordingOf(model, int(state.range(0)))));
}

// One call only: run alone in a fresh process (--benchmark_filter=FirstCall) it pays what the
// server pays for its one analysis of a test.
void BM_CountermovementRecordingFirstCall(benchmark::State& state)
{
    BM_CountermovementRecording(state);
}
BENCHMARK(BM_CountermovementRecording)
    ->Arg(37500)
    ->Arg(75000)
    ->Arg(150000)
    ->Arg(300000)
    ->Arg(3000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Complexity(benchmark::oN);
BENCHMARK(BM_CountermovementRecordingFirstCall)
    ->Arg(300000)
    ->Arg(3000000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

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
