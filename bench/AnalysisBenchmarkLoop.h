#pragma once

#include "KeepFreedMemory.h"
#include "computeResultsInterface.h"

#include <benchmark/benchmark.h>

// Times computeResults of the analysis on a copy of the recording, as the server runs it on a
// recording of its own: the copy is made outside the timing, the analysis may change it.
inline void runAnalysisBenchmark(benchmark::State& state, computeResultsInterface& analysis,
                                 const ChannelData& recording)
{
    // As the server at its start.
    keepFreedMemoryForReuse();
    for (auto _ : state) {
        state.PauseTiming();
        ChannelData data = recording;
        for (QVector<float>& row : data)
            row.detach();
        QVariantMap results;
        QString reason;
        state.ResumeTiming();
        if (!analysis.computeResults(data, results, reason)) {
            state.SkipWithError(qPrintable(reason));
            return;
        }
        benchmark::DoNotOptimize(results);
    }
    state.SetItemsProcessed(state.iterations() * recording.value(RowFZ).size());
    state.SetComplexityN(recording.value(RowFZ).size());
}
