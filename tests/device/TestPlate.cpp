/*
 * Builds a plate for tests without hardware: it writes the identity and decoding settings directly
 * through PlateTestAccess, applies a 2×2 calibration and puts payloads straight into the decoded
 * ring that ProcessSamples reads. TestPlate wraps one such plate and keeps a counter of pushed
 * frames for pushSequence.
 */
#include "TestPlate.h"

#include "PlateTestAccess.h"

#include <cstdint>
#include <cstring>

void makeTestPlate(CUsbDevice& plate, bool checksummed, bool master)
{
    PlateIdentity& identity = PlateTestAccess::Identity(plate);
    std::strcpy(identity.serial, "TP1");
    identity.signals = 2;
    identity.syncMaster = master;
    CalibrationMatrix calibration;
    calibration.rows = 2;
    calibration.fzIndex = 1;
    calibration.values[0][0] = 0.5;
    calibration.values[0][1] = -0.25;
    calibration.values[1][0] = 0.125;
    calibration.values[1][1] = 2;
    plate.ApplyCalibration(calibration);
    PlateTestAccess::Decoding(plate).checksummed = checksummed;
    // A payload holds one sequence byte, or two when checksummed, plus two 2-byte values: 1 + 4 =
    // 5, or 2 + 4 = 6.
    PlateTestAccess::Decoding(plate).payloadLength = checksummed ? 6 : 5;
}

void pushFrame(CUsbDevice& plate, int sequence, int a, int b)
{
    std::vector<std::uint8_t> payload;
    payload.push_back(static_cast<std::uint8_t>(sequence & 0xFF));
    if (plate.Decoding().checksummed)
        payload.push_back(static_cast<std::uint8_t>(sequence >> 8));
    for (int value : {a, b}) {
        // Values are stored as offsets from 0x8000, low byte first; for example a = -1 gives
        // 0x7FFF, written as 0xFF then 0x7F.
        const int raw = 0x8000 + value;
        payload.push_back(static_cast<std::uint8_t>(raw & 0xFF));
        payload.push_back(static_cast<std::uint8_t>(raw >> 8));
    }
    PlateTestAccess::DecodedRing(plate).Write(payload.data(), static_cast<int>(payload.size()));
}

TestPlate::TestPlate(bool checksummed, bool master)
{
    makeTestPlate(plate, checksummed, master);
}

void TestPlate::pushSequence(const std::vector<int>& bytes)
{
    for (int byte : bytes)
        push(byte, pushed++, 0);
}

std::vector<double> TestPlate::process()
{
    // The zeroed buffer is sized for the most channels; only the count ProcessSamples reports is
    // copied out, so no sample yields an empty vector.
    double out[TalvonMaxChannels] = {};
    const int written = plate.ProcessSamples(out);
    return std::vector<double>(out, out + written);
}

int TestPlate::processAll()
{
    int samples = 0;
    // Calls ProcessSamples until a call produces nothing and counts the calls that did produce a
    // sample.
    while (!process().empty())
        ++samples;
    return samples;
}
