// Samples per second through a recording: the per-sample path of the data-collection processor
// (the device library's data thread, both locks held, one record written per sample).
#include "DataCollectionProcessor.h"
#include "ProcessorHost.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

namespace {

// Answers every host query with zero and drops every message, progress report and results stream,
// so the timed loop measures only the processor's own per-sample work.
class QuietHost : public ProcessorHost
{
public:
    int autostartStillnessSeconds() const override { return 0; }
    float autostartStillnessLevel() const override { return 0.0f; }
    void sendProgressToConnection(quint64, TestState, float, TestType, const QString&, const QString&) override {}
    void sendJsonMapToConnection(quint64, const QVariantMap&) override {}
    void sendResultsStreamToConnection(quint64, std::shared_ptr<ResultsStream>) override {}
};

// The processor's 30 ms reset happens at once, so that the next test can begin.
class ImmediateTimers : public TimerScheduler
{
public:
    void singleShot(int, QObject*, std::function<void()> action) override { action(); }
};

void recordSamples(benchmark::State& state)
{
    // The sample count per iteration comes from the argument; the registration below gives
    // 1,000,000.
    const int samples = static_cast<int>(state.range(0));
    QTemporaryDir folder;
    QuietHost host;
    DataCollectionProcessor processor;
    processor.setHost(&host);
    processor.setTimerScheduler(std::make_shared<ImmediateTimers>());
    std::string error;
    // Records go under the temporary folder, which QTemporaryDir removes when `folder` leaves
    // scope at the end of the function.
    processor.initialize(talvon::OwnedFolder::open(folder.path().toStdString(), false, 0, error));
    processor.setChannelNames({"FX", "FY", "FZ", "MX", "MY", "MZ"});
    PlateSample sample;
    sample.FZ = 700.0f;
    const QVector<float> values {1.0f, 2.0f, 700.0f, 4.0f, 5.0f, 6.0f};
    quint64 connection = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QVariantMap reply;
        // Each iteration starts an untimed test under a new connection number (1, 2, 3, …); a
        // refusal ends the run with an error.
        if (!processor.startTest(++connection, QStringLiteral("bench"),
                {{"Command", "BEGIN"}, {"JumpType", "RAW"}, {"MaxSamples", 0}}, reply)) {
            state.SkipWithError("the test did not start");
            break;
        }
        state.ResumeTiming();
        // Only this loop is timed: the same sample and values are added `samples` times.
        for (int i = 0; i < samples; ++i)
            processor.addSample(sample, values);
        state.PauseTiming();
        // Aborting is untimed; with ImmediateTimers the reset runs inside this call, before the
        // next iteration's startTest.
        processor.abortTest(connection);
        state.ResumeTiming();
    }
    // Items are samples, so 3 iterations of 1,000,000 give 3,000,000 items and the items rate
    // reads as samples per second.
    state.SetItemsProcessed(state.iterations() * samples);
}

} // namespace

BENCHMARK(recordSamples)->Arg(1000000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
