// What recording costs the polling thread: one pass over 16 plates at 1000 Hz, each plate
// bringing one traditional frame that is decoded and calibrated, with and without writing each
// read as a record to the plate's data file (under its file lock, as the polling thread does).
// At 1000 Hz the polling thread has 1000 such passes a second; "passes/s" is how many one core
// manages.
#include "CUsbDevice.h"
#include "DeviceLibrary.h"
#include "PlateCalibration.h"
#include "PlateFrames.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

namespace {

constexpr int plates = 16;
constexpr int signals = 6;
constexpr int framesPerPlate = 4096;

struct BenchPlate
{
    std::unique_ptr<CUsbDevice> device;
    std::vector<talvon::sim::Bytes> frames;
};

BenchPlate makePlate(int index, const talvon::sim::PlateCalibration& calibration, const std::string& eprom)
{
    DeviceInfo info {};
    std::snprintf(info.serial, sizeof info.serial, "TP%06d", index + 1);
    info.sampling = 1000;
    info.syncMaster = 1;
    BenchPlate plate {std::make_unique<CUsbDevice>(TheDeviceLibrary().context, info, signals, eprom.c_str()), {}};
    plate.device->UseRecordedFrameFormat(false, 0);
    for (int i = 0; i < framesPerPlate; ++i) {
        const double t = i / 1000.0;
        const talvon::sim::Channels load {20 * std::sin(t), -15 * std::cos(t), 750 + 300 * std::sin(3 * t), 4 * std::sin(t), -3 * std::cos(t), 0.5};
        talvon::sim::Bytes frame;
        if (i == 0)
            frame.push_back(talvon::sim::kFrameDelimiter);
        talvon::sim::appendTraditionalFrame(frame, talvon::sim::traditionalPayload(static_cast<std::uint8_t>(i % 208), calibration.rawValues(load)));
        plate.frames.push_back(std::move(frame));
    }
    return plate;
}

void passOverSixteenPlates(benchmark::State& state)
{
    const bool recording = state.range(0) != 0;
    const talvon::sim::PlateCalibration calibration(signals, 600, 400);
    const std::string eprom = calibration.epromText(talvon::sim::CalibrationVariant::Standard, "TP000001");
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "talvon-stream-recording-bench";
    std::filesystem::create_directories(folder);
    std::vector<BenchPlate> benchPlates;
    for (int i = 0; i < plates; ++i) {
        benchPlates.push_back(makePlate(i, calibration, eprom));
        if (recording && !benchPlates.back().device->OpenRecordFile((folder / ("bench.data" + std::to_string(i))).string())) {
            state.SkipWithError("cannot create the data files");
            return;
        }
    }

    double out[TalvonMaxChannels];
    std::size_t frame = 0;
    for (auto _ : state) {
        for (BenchPlate& plate : benchPlates) {
            CUsbDevice& device = *plate.device;
            const talvon::sim::Bytes& bytes = plate.frames[frame];
            if (recording)
                device.WriteRecordingRecord(static_cast<std::uint32_t>(bytes.size()), bytes.data());
            device.Receive(bytes.data(), static_cast<int>(bytes.size()));
            while (device.ProcessSamples(out) > 0)
                benchmark::DoNotOptimize(out);
        }
        frame = (frame + 1) % framesPerPlate;
    }
    for (BenchPlate& plate : benchPlates)
        plate.device->CloseDataFile();
    std::filesystem::remove_all(folder);
    state.counters["passes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

} // namespace

// Argument: recording (0 or 1).
BENCHMARK(passOverSixteenPlates)->Arg(0)->Arg(1);
BENCHMARK_MAIN();
