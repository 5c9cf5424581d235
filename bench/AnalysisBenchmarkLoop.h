#pragma once

#include "AnalysisStartUp.h"
#include "KeepFreedMemory.h"
#include "computeResultsInterface.h"

#include <benchmark/benchmark.h>

// The longest recording the server's processor takes by default, for which the server prepares
// at its start.
constexpr std::size_t longestDefaultRecording = 300000;

// What the server does at its start, before its first test.
inline void startAsServer()
{
    keepFreedMemoryForReuse();
    prepareAnalyses(longestDefaultRecording);
}

// Times computeResults of the analysis on a copy of the recording, as the server runs it on a
// recording of its own: the copy is made outside the timing, the analysis may change it.
inline void runAnalysisBenchmark(benchmark::State& state, computeResultsInterface& analysis,
                                 const ChannelData& recording)
{
    startAsServer();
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
