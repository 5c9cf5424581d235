#include "AnalysisBenchmarkLoop.h"
#include "LandingModel.h"
#include "computeSingleLegLandingResults.h"

#include <benchmark/benchmark.h>

namespace {

// A landing whose settled stance fills a recording of the given length.
ChannelData recordingOf(int length)
{
    LandingModel model;
    const LandingTrace shortest = buildLanding(model);
    model.stanceSamples += length - int(shortest.fz.size());
    return buildLanding(model).channels();
}

void BM_LandingRecording(benchmark::State& state)
{
    const ChannelData recording = recordingOf(int(state.range(0)));
    computeSingleLegLandingResults analysis;
    QVariantMap parameters;
    QString reason;
    analysis.setParameters({{QStringLiteral("WeightKG"), 70.0}}, parameters, reason);
    runAnalysisBenchmark(state, analysis, recording);
}

// One call only: run alone in a fresh process (--benchmark_filter=FirstCall) it pays what the
// server pays for its one analysis of a test.
void BM_LandingRecordingFirstCall(benchmark::State& state)
{
    BM_LandingRecording(state);
}

} // namespace

BENCHMARK(BM_LandingRecording)
    ->Arg(37500)
    ->Arg(300000)
    ->Arg(3000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Complexity(benchmark::oN);
BENCHMARK(BM_LandingRecordingFirstCall)->Arg(300000)->Arg(3000000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
