// The filters against SciPy: bench/compare_scipy.py runs scipy.signal.filtfilt and butter on the
// same signals (splitmix64 noise, seeds and scale below) and prints the ratios. zeroPhaseFilter
// runs long signals in blocks on every thread of the pool; the one-piece figures are the path of
// the sway analysis.
#include "AnalysisBenchmarkLoop.h"
#include "ButterworthDesign.h"
#include "FilterReference.h"
#include "ZeroPhaseFilter.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr std::uint64_t signalSeed = 2024;
constexpr double signalOffset = -0.02;
constexpr double signalAmplitude = 0.005;

struct SwayFilter
{
    Eigen::VectorXd b;
    Eigen::VectorXd a;

    // The sway analysis' filter: fourth-order low-pass at 0.026 of the Nyquist frequency.
    SwayFilter() { designButterworth(b, a, 4, 0.026, LowpassFilter); }
};

void filterSignal(benchmark::State& state)
{
    const SwayFilter sway;
    const Eigen::VectorXd x = referenceSignal(signalSeed, state.range(0), signalOffset, signalAmplitude);
    for (auto _ : state) {
        benchmark::DoNotOptimize(zeroPhaseFilter(sway.b, sway.a, x));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetComplexityN(state.range(0));
}

void zeroPhaseFiltering(benchmark::State& state)
{
    startAsServer();
    filterSignal(state);
}

// One call only: run alone in a fresh process (--benchmark_filter=FirstCall) it pays what the
// server's first analysis pays after its start: fresh pages for the result.
void zeroPhaseFilteringFirstCall(benchmark::State& state)
{
    zeroPhaseFiltering(state);
}

// As the first call, in a process that has only set how it keeps freed memory: it starts the
// pool's threads too.
void zeroPhaseFilteringColdProcess(benchmark::State& state)
{
    keepFreedMemoryForReuse();
    filterSignal(state);
}

// The path of the sway analysis: each signal in one piece, the recursion run in order; with two
// signals (the analysis' two paths) side by side on two threads, with one on this thread alone.
void zeroPhaseFilteringOnePiece(benchmark::State& state)
{
    startAsServer();
    const SwayFilter sway;
    std::vector<Eigen::VectorXd> inputs;
    for (int s = 0; s < state.range(0); ++s)
        inputs.push_back(referenceSignal(signalSeed + std::uint64_t(s), state.range(1), signalOffset, signalAmplitude));
    std::vector<Eigen::VectorXd> filtered = inputs;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Eigen::Map<Eigen::VectorXd>> inPlace;
        for (std::size_t s = 0; s < inputs.size(); ++s) {
            filtered[s] = inputs[s];
            inPlace.emplace_back(filtered[s].data(), filtered[s].size());
        }
        state.ResumeTiming();
        zeroPhaseFilterInPlace(sway.b, sway.a, inPlace, FilterRecursion::OnePiece);
        benchmark::DoNotOptimize(filtered.front().data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(1));
}

void butterworthDesign(benchmark::State& state)
{
    Eigen::VectorXd b;
    Eigen::VectorXd a;
    for (auto _ : state) {
        designButterworth(b, a, int(state.range(0)), 0.026, LowpassFilter);
        benchmark::DoNotOptimize(b);
        benchmark::DoNotOptimize(a);
    }
}

} // namespace

BENCHMARK(zeroPhaseFiltering)->Arg(300000)->Arg(1000000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(zeroPhaseFilteringOnePiece)->Args({1, 1000000})->Args({2, 1000000})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(zeroPhaseFilteringFirstCall)->Arg(1000000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(zeroPhaseFilteringColdProcess)->Arg(1000000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
// The cost must grow linearly with the signal length.
BENCHMARK(zeroPhaseFiltering)
    ->RangeMultiplier(4)
    ->Range(1 << 12, 1 << 22)
    ->Complexity(benchmark::oN)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(butterworthDesign)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond);
