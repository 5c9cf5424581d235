#include "ButterworthDesign.h"
#include "ZeroPhaseFilter.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

namespace {

// A centre-of-pressure-like path in metres: slow sway with measurement noise.
Eigen::VectorXd swaySignal(Eigen::Index length)
{
    std::mt19937_64 generator(20240501);
    std::normal_distribution<double> noise(0.0, 0.0005);
    Eigen::VectorXd x(length);
    for (Eigen::Index k = 0; k < length; ++k) {
        x[k] = 0.01 * std::sin(2.0 * M_PI * 0.4 * k / 1000.0) + noise(generator);
    }
    return x;
}

// The sway analysis' filter: fourth-order low-pass at 0.026 of the Nyquist frequency.
void zeroPhaseFiltering(benchmark::State& state)
{
    Eigen::VectorXd b;
    Eigen::VectorXd a;
    designButterworth(b, a, 4, 0.026, LowpassFilter);
    const Eigen::VectorXd x = swaySignal(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(zeroPhaseFilter(b, a, x));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetComplexityN(state.range(0));
}

} // namespace

BENCHMARK(zeroPhaseFiltering)->Arg(300000)->Unit(benchmark::kMillisecond);
// The cost must grow linearly with the signal length.
BENCHMARK(zeroPhaseFiltering)->RangeMultiplier(4)->Range(1 << 12, 1 << 20)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
