#include "SwayModel.h"
#include "computeSwayResults.h"

#include <benchmark/benchmark.h>

namespace {

// The longest recording the processor takes by default: 300,000 samples, five minutes of sway.
void BM_SwayRecording(benchmark::State& state)
{
    SwayCircle circle;
    circle.samples = int(state.range(0));
    const ChannelData recording = circle.channels();
    computeSwayResults analysis;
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
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SwayRecording)->Arg(300000)->Unit(benchmark::kMillisecond);
// The cost must grow linearly with the recording's length. Past about 2 MB per buffer glibc hands
// freed buffers back to the kernel, so each run also pays for fresh pages; with
// GLIBC_TUNABLES=glibc.malloc.trim_threshold=1000000000:glibc.malloc.mmap_threshold=1000000000
// the analysis is seen alone.
BENCHMARK(BM_SwayRecording)
    ->RangeMultiplier(4)
    ->Range(1 << 12, 1 << 20)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
