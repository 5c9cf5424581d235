#include "AnalysisBenchmarkLoop.h"
#include "SwayModel.h"
#include "computeSwayResults.h"

namespace {

// 300,000 samples is the longest recording the processor takes by default: five minutes of sway.
void BM_SwayRecording(benchmark::State& state)
{
    SwayCircle circle;
    circle.samples = int(state.range(0));
    computeSwayResults analysis;
    runAnalysisBenchmark(state, analysis, circle.channels());
}

// One call only: run alone in a fresh process (--benchmark_filter=FirstCall) it pays what the
// server pays for its one analysis of a test.
void BM_SwayRecordingFirstCall(benchmark::State& state)
{
    BM_SwayRecording(state);
}

} // namespace

// The cost must grow linearly with the recording's length.
BENCHMARK(BM_SwayRecording)
    ->Arg(37500)
    ->Arg(300000)
    ->Arg(3000000)
    ->Complexity(benchmark::oN)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwayRecordingFirstCall)->Arg(300000)->Arg(3000000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
