// Decoding and calibrating a plate's stream: frames per second on one core, to set against the
// 16 000 frames a second of 16 plates at 1000 Hz. The stream is what a plate sends: the simulated
// plates' calibration and frame encoders make it from a subject's changing load.
#include "CUsbDevice.h"
#include "DeviceLibrary.h"
#include "PlateCalibration.h"
#include "PlateFrames.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr int framesCaptured = 20000;
// A port read brings about this many bytes (a few milliseconds of frames).
constexpr int readSize = 512;

talvon::sim::Bytes captureStream(const talvon::sim::PlateCalibration& calibration, bool checksummed)
{
    talvon::sim::Bytes stream {talvon::sim::kFrameDelimiter};
    for (int i = 0; i < framesCaptured; ++i) {
        const double t = i / 1000.0;
        const talvon::sim::Channels load {20 * std::sin(t), -15 * std::cos(t), 750 + 300 * std::sin(3 * t), 4 * std::sin(t), -3 * std::cos(t), 0.5};
        const std::vector<std::uint16_t> raw = calibration.rawValues(load);
        if (checksummed)
            talvon::sim::appendChecksumFrame(stream, talvon::sim::checksumPayload(static_cast<std::uint16_t>(i % 2000), raw));
        else
            talvon::sim::appendTraditionalFrame(stream, talvon::sim::traditionalPayload(static_cast<std::uint8_t>(i % 208), raw));
    }
    return stream;
}

void decodeAndCalibrate(benchmark::State& state)
{
    const bool checksummed = state.range(0) != 0;
    const int signals = static_cast<int>(state.range(1));
    const talvon::sim::PlateCalibration calibration(signals, 600, 400);
    const std::string eprom = calibration.epromText(talvon::sim::CalibrationVariant::Standard, "TP000101");
    const talvon::sim::Bytes stream = captureStream(calibration, checksummed);

    DeviceInfo info {};
    std::strcpy(info.serial, "TP000101");
    info.sampling = 1000;
    info.syncMaster = 1;
    CUsbDevice plate(TheDeviceLibrary().context, info, signals, eprom.c_str());
    plate.UseRecordedFrameFormat(checksummed, talvon::sim::checksumWireLength(signals));

    double out[TalvonMaxChannels];
    std::int64_t samples = 0;
    for (auto _ : state) {
        plate.ResetBuffers();
        plate.ClearSequenceState();
        for (std::size_t at = 0; at < stream.size(); at += readSize) {
            const int length = static_cast<int>(std::min<std::size_t>(readSize, stream.size() - at));
            plate.Receive(stream.data() + at, length);
            while (plate.ProcessSamples(out) > 0)
                ++samples;
        }
        benchmark::DoNotOptimize(out);
    }
    state.counters["frames"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
    state.counters["plates at 1000 Hz"] = benchmark::Counter(static_cast<double>(samples) / 1000.0, benchmark::Counter::kIsRate);
}

} // namespace

// Arguments: checksummed (0 or 1), signals per frame.
BENCHMARK(decodeAndCalibrate)->Args({0, 6})->Args({1, 6})->Args({0, 16})->Args({1, 16})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
