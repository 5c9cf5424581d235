/*
 * Installs a simulated driver, built from a scenario on a manual clock, as the driver behind this
 * process's FT_ calls, and wraps the steps tests repeat: open with line settings, write,
 * write-then-read, drain the queue and let plate time pass. Failed calls are reported as gtest
 * expectations, so each method still returns whatever was read. capture alternates advancing time
 * with draining, so the receive queue is emptied after every 10 ms of plate time.
 */
#include "PlateBench.h"

#include "ProcessDriver.h"
#include "Scenario.h"

#include <gtest/gtest.h>

using namespace talvon::sim;

PlateBench::PlateBench(const std::string& body, const std::string& folder)
{
    auto driver = std::make_unique<SimulatedDriver>(Scenario::parse("[world]\nclock = manual\n" + body, "test scenario", folder));
    // Raw pointer taken before ownership moves; it stays usable until the destructor replaces the
    // driver with null.
    simulated = driver.get();
    replaceProcessDriver(std::move(driver));
}

PlateBench::~PlateBench()
{
    replaceProcessDriver(nullptr);
}

FT_HANDLE PlateBench::openPlate(const char* serial, DWORD readTimeoutMs)
{
    FT_HANDLE handle = nullptr;
    EXPECT_EQ(FT_OpenEx(const_cast<char*>(serial), FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_OK);
    EXPECT_EQ(FT_SetDataCharacteristics(handle, FT_BITS_8, FT_STOP_BITS_2, FT_PARITY_NONE), FT_OK);
    EXPECT_EQ(FT_SetBaudRate(handle, 1500000), FT_OK);
    EXPECT_EQ(FT_SetTimeouts(handle, readTimeoutMs, 100), FT_OK);
    return handle;
}

void PlateBench::send(FT_HANDLE handle, const Bytes& command)
{
    DWORD written = 0;
    EXPECT_EQ(FT_Write(handle, const_cast<std::uint8_t*>(command.data()), static_cast<DWORD>(command.size()), &written), FT_OK);
    EXPECT_EQ(written, command.size());
}

Bytes PlateBench::transact(FT_HANDLE handle, const Bytes& command, std::size_t replyLength)
{
    send(handle, command);
    Bytes reply(replyLength);
    DWORD read = 0;
    EXPECT_EQ(FT_Read(handle, reply.data(), static_cast<DWORD>(replyLength), &read), FT_OK);
    reply.resize(read);
    return reply;
}

Bytes PlateBench::readEprom(FT_HANDLE handle)
{
    const Bytes information = transact(handle, {0x02}, 24);
    EXPECT_EQ(information.size(), 24u);
    if (information.size() < 24)
        return {};
    // The EPROM length is the little-endian word at bytes 3 and 4 of the information reply, e.g.
    // 0x1F, 0x00 asks for 31 bytes.
    return transact(handle, {0x03}, static_cast<std::size_t>(information[3] | (information[4] << 8)));
}

Bytes PlateBench::drain(FT_HANDLE handle)
{
    DWORD waiting = 0;
    EXPECT_EQ(FT_GetQueueStatus(handle, &waiting), FT_OK);
    Bytes bytes(waiting);
    DWORD read = 0;
    if (waiting > 0) {
        EXPECT_EQ(FT_Read(handle, bytes.data(), waiting, &read), FT_OK);
    }
    // read stays 0 when nothing waited, so an empty queue gives an empty vector.
    bytes.resize(read);
    return bytes;
}

Bytes PlateBench::capture(FT_HANDLE handle, double milliseconds)
{
    Bytes stream;
    // Steps of at most 10 ms, the last one shortened: 25 ms runs as 10, 10 and 5.
    for (double done = 0; done < milliseconds; done += 10) {
        advanceMs(std::min(10.0, milliseconds - done));
        const Bytes part = drain(handle);
        stream.insert(stream.end(), part.begin(), part.end());
    }
    return stream;
}

void PlateBench::advanceMs(double milliseconds)
{
    // ASSERT_TRUE in a void function returns from advanceMs only; the calling test carries on.
    ASSERT_TRUE(simulated->advance(secondsToNanos(milliseconds / 1000)));
}
