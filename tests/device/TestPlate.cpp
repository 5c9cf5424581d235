#include "TestPlate.h"

#include <cstdint>
#include <cstring>

void makeTestPlate(CUsbDevice& plate, bool checksummed, bool master)
{
    std::strcpy(plate.serial, "TP1");
    plate.signals = 2;
    plate.channelCount = 2;
    plate.fzIndex = 1;
    plate.matrix[0][0] = 0.5;
    plate.matrix[0][1] = -0.25;
    plate.matrix[1][0] = 0.125;
    plate.matrix[1][1] = 2;
    plate.checksummed = checksummed;
    plate.syncMaster = master;
    plate.payloadLength = checksummed ? 6 : 5;
}

void pushFrame(CUsbDevice& plate, int sequence, int a, int b)
{
    std::vector<std::uint8_t> payload;
    payload.push_back(static_cast<std::uint8_t>(sequence & 0xFF));
    if (plate.checksummed)
        payload.push_back(static_cast<std::uint8_t>(sequence >> 8));
    for (int value : {a, b}) {
        const int raw = 0x8000 + value;
        payload.push_back(static_cast<std::uint8_t>(raw & 0xFF));
        payload.push_back(static_cast<std::uint8_t>(raw >> 8));
    }
    plate.decodedRing.Write(payload.data(), static_cast<int>(payload.size()));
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
    double out[TalvonMaxChannels] = {};
    const int written = plate.ProcessSamples(out);
    return std::vector<double>(out, out + written);
}

int TestPlate::processAll()
{
    int samples = 0;
    while (!process().empty())
        ++samples;
    return samples;
}
