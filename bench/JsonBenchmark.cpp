// The server's JSON writer and reader against Qt's on a RESULTS message: a few small keys and
// eight channels of 300,000 samples each, as QVariantList of QVariant(float) the way the server
// builds it. Each run also counts the page faults per iteration: touching fresh memory can cost
// more than the conversion itself, and the counts tell where.
#include "FixedNumber.h"
#include "JsonText.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantList>
#include <benchmark/benchmark.h>
#include <cmath>
#include <random>
#include <sys/resource.h>
#include <vector>

namespace {

constexpr int resultsChannels = 8;
constexpr int samplesPerChannel = 300000;

// Forces of a few hundred newtons and moments of tens of newton metres with sensor noise, so the
// numbers have the integer parts and full float mantissas of real plate data.
QVariantMap resultsMessage()
{
    static const char* const channels[resultsChannels] = {"FX", "FY", "FZ", "MX", "MY", "MZ", "COPX", "COPY"};
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    QVariantMap message {{"Command", "RESULTS"}, {"ID", "Run1"}, {"Result", "OK"}, {"JumpType", "COUNTERMOVEMENT"},
        {"Samples", samplesPerChannel}, {"Timestamp", 1718000000000ll}, {"PacketNum", 12}};
    for (int channel = 0; channel < resultsChannels; ++channel) {
        const float scale = channel == 2 ? 700.0f : channel < 6 ? 40.0f : 0.2f;
        QVariantList values;
        values.reserve(samplesPerChannel);
        for (int i = 0; i < samplesPerChannel; ++i)
            values.append(scale * std::sin(0.001f * static_cast<float>(i) + static_cast<float>(channel)) + noise(random));
        message.insert(QString::fromLatin1(channels[channel]), values);
    }
    return message;
}

const QVariantMap& results()
{
    static const QVariantMap message = resultsMessage();
    return message;
}

const QByteArray& resultsText()
{
    static const QByteArray text = toJsonBytes(results());
    return text;
}

long pageFaults()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

// Times `step` (which returns the bytes it wrote or read) and reports bytes per second and page
// faults per iteration.
template <typename Step>
void measure(benchmark::State& state, Step step)
{
    const long faultsBefore = pageFaults();
    int64_t bytes = 0;
    for (auto _ : state)
        bytes += step();
    state.counters["page_faults"] = benchmark::Counter(static_cast<double>(pageFaults() - faultsBefore),
        benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(bytes);
}

// One number in fixed notation: 20 decimals as in JSON, 10 as in the results export.
void fixedNumber(benchmark::State& state)
{
    const int decimals = static_cast<int>(state.range(0));
    std::mt19937 random(11);
    std::uniform_real_distribution<float> force(-5000.0f, 5000.0f);
    std::vector<double> values(4096);
    for (double& value : values)
        value = force(random);
    QByteArray text;
    for (auto _ : state) {
        text.resize(0); // keeps the capacity
        for (const double value : values)
            appendFixedNumber(text, value, decimals);
        benchmark::DoNotOptimize(text.constData());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}

void writeOurs(benchmark::State& state)
{
    const QVariantMap& message = results();
    measure(state, [&message] {
        const QByteArray text = toJsonBytes(message);
        benchmark::DoNotOptimize(text.constData());
        return text.size();
    });
}

void writeQt(benchmark::State& state)
{
    const QVariantMap& message = results();
    measure(state, [&message] {
        const QByteArray text = QJsonDocument(QJsonObject::fromVariantMap(message)).toJson(QJsonDocument::Compact);
        benchmark::DoNotOptimize(text.constData());
        return text.size();
    });
}

// Straight from the UTF-8 bytes, as the server reads a file and as Qt's reader reads.
void readOurs(benchmark::State& state)
{
    const QByteArray& text = resultsText();
    measure(state, [&text] {
        const QVariantMap map = jsonTextToMap(QByteArrayView(text));
        benchmark::DoNotOptimize(map.size());
        return text.size();
    });
}

// The UTF-8 bytes made a QString first, as a caller with bytes had to before it could read them.
void readOursThroughQString(benchmark::State& state)
{
    const QByteArray& text = resultsText();
    measure(state, [&text] {
        const QVariantMap map = jsonTextToMap(QString::fromUtf8(text));
        benchmark::DoNotOptimize(map.size());
        return text.size();
    });
}

// The reader alone on a QString made once, as for a text message that arrives as a QString.
void readOursFromQString(benchmark::State& state)
{
    const QByteArray& text = resultsText();
    const QString utf16 = QString::fromUtf8(text);
    measure(state, [&text, &utf16] {
        const QVariantMap map = jsonTextToMap(utf16);
        benchmark::DoNotOptimize(map.size());
        return text.size();
    });
}

void readQt(benchmark::State& state)
{
    const QByteArray& text = resultsText();
    measure(state, [&text] {
        const QJsonDocument document = QJsonDocument::fromJson(text);
        benchmark::DoNotOptimize(document.isObject());
        return text.size();
    });
}

} // namespace

BENCHMARK(fixedNumber)->Arg(20)->Arg(10);
BENCHMARK(writeOurs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(writeQt)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(readOurs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(readOursThroughQString)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(readOursFromQString)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(readQt)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
