// The plate commands against the simulated firmware: port set-up, the information replies, the
// EPROM, sync mode, both streaming starts with their retries and workarounds, and the stop.
#include "CDeviceManager.h"
#include "PlateRig.h"
#include "PlateTestAccess.h"
#include "ScopedDeviceSettings.h"
#include "StreamingStart.h"
#include "SyncApi.h"

#include <algorithm>
#include <string>
#include <vector>
#include <gtest/gtest.h>

using talvon::sim::CallRecord;

namespace {

// The bytes written to the plate, one text per write ("0A", "12 12 32").
std::vector<std::string> writes(const PlateRig& rig)
{
    // Each FT_Write record's argument text holds the written bytes in hex, kept in the order the
    // plate received them.
    std::vector<std::string> bytes;
    for (const CallRecord& record : rig.callRecords("FT_Write"))
        bytes.push_back(record.arguments);
    return bytes;
}

int writesOf(const PlateRig& rig, const std::string& command)
{
    const std::vector<std::string> all = writes(rig);
    // Only exact matches count, so "06 FF" does not count a "06 FF FF" write.
    return static_cast<int>(std::count(all.begin(), all.end(), command));
}

// The start commands written, in order.
std::vector<std::string> startCommands(const PlateRig& rig)
{
    std::vector<std::string> starts;
    for (const std::string& command : writes(rig)) {
        // A prefix test: checksummed starts begin with 12 and traditional ones with 06, and every
        // other write is left out.
        if (command.rfind("06", 0) == 0 || command.rfind("12", 0) == 0)
            starts.push_back(command);
    }
    return starts;
}

} // namespace

TEST(PlatePort, OpeningSetsTheLineUpStopsThePlateAndWatchesForBytes)
{
    PlateRig rig("[plate]\nserial = TP000101\n");
    CUsbDevice plate {LibraryContext()};
    ASSERT_TRUE(plate.Open("TP000101"));
    std::vector<std::string> calls;
    for (const CallRecord& record : rig.driver().callLog())
        calls.push_back(record.text());
    // After the line set-up, the plate is purged and sent a stop (0A) with a one-byte read. It is
    // then purged and sent a reset (01), and only after that is event notification turned on.
    EXPECT_EQ(calls, (std::vector<std::string> {
                         "FT_OpenEx(TP000101, \"TP000101\", 1) = 0",
                         "FT_Purge(TP000101, 3) = 0",
                         "FT_SetDataCharacteristics(TP000101, 8, 2, 0) = 0",
                         "FT_SetBaudRate(TP000101, 1500000) = 0",
                         "FT_SetFlowControl(TP000101, 0x100, 0, 0) = 0",
                         "FT_SetLatencyTimer(TP000101, 2) = 0",
                         "FT_SetResetPipeRetryCount(TP000101, 100) = 0",
                         "FT_SetTimeouts(TP000101, 400, 100) = 0",
                         "FT_SetChars(TP000101, 0x0, 0, 0x0, 0) = 0",
                         "FT_Purge(TP000101, 3) = 0",
                         "FT_Write(TP000101, 0A) = 0",
                         "FT_Read(TP000101, 1 -> 1) = 0",
                         "FT_Purge(TP000101, 3) = 0",
                         "FT_Write(TP000101, 01) = 0",
                         "FT_Read(TP000101, 1 -> 1) = 0",
                         "FT_SetEventNotification(TP000101, 1) = 0",
                     }));
    const talvon::sim::PortSettings port = rig.driver().portSettings(0);
    EXPECT_EQ(port.baudRate, 1500000u);
    EXPECT_EQ(port.flowControl, FT_FLOW_RTS_CTS);
    EXPECT_EQ(port.latencyMs, 2);
    EXPECT_EQ(plate.Port().readTimeout, 400u);
    EXPECT_EQ(plate.Port().writeTimeout, 100u);

    // Bytes arriving set the plate's event.
    WaitForSingleObject(plate.Port().rxEvent, 0);
    EXPECT_EQ(WaitForSingleObject(plate.Port().rxEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    const std::uint8_t information = 0x02;
    DWORD written = 0;
    // Writing one byte (0x02) to the simulated plate draws a reply, and advancing its time by 1 ms
    // lets the reply arrive and set the event.
    FT_Write(plate.Port().handle, const_cast<std::uint8_t*>(&information), 1, &written);
    rig.advanceMs(1);
    EXPECT_EQ(WaitForSingleObject(plate.Port().rxEvent, 0), static_cast<DWORD>(WAIT_OBJECT_0));
}

TEST(PlatePort, AConverterWithoutAnAnsweringPlateGetsSixStopsAndThreeResets)
{
    PlateRig rig("[converter]\nserial = FT000001\nmanufacturer = TALVON\n");
    CUsbDevice plate {LibraryContext()};
    EXPECT_TRUE(plate.Open("FT000001"));
    // The unanswered stops and resets are repeated, six and three times, and Open still returns
    // true.
    EXPECT_EQ(writesOf(rig, "0A"), 6);
    EXPECT_EQ(writesOf(rig, "01"), 3);
}

TEST(PlatePort, AConverterThatCannotBeOpenedIsNoPlate)
{
    PlateRig rig("[plate]\nserial = TP000101\n");
    CUsbDevice plate {LibraryContext()};
    EXPECT_FALSE(plate.Open("TP999999"));
    EXPECT_EQ(plate.Port().handle, nullptr);
    // FT_OpenEx is tried twice before giving up, and the handle stays null.
    EXPECT_EQ(rig.calls("FT_OpenEx").size(), 2u) << "by serial, then by description";
    // With no port, StopStreaming has nothing to send and returns true.
    EXPECT_TRUE(plate.StopStreaming()) << "nothing to stop";
}

TEST(PlatePort, TimeoutsBelow20MsAreRefused)
{
    PlateRig rig("[plate]\nserial = TP000101\n");
    CUsbDevice plate {LibraryContext()};
    ASSERT_TRUE(plate.Open("TP000101"));
    rig.driver().clearCallLog();
    // Either value below 20 refuses the whole call without reaching the driver, and the earlier
    // 400 ms read timeout stays. 20 itself is accepted.
    EXPECT_FALSE(plate.SetTimeouts(19, 100));
    EXPECT_FALSE(plate.SetTimeouts(100, 19));
    EXPECT_TRUE(rig.calls("FT_SetTimeouts").empty());
    EXPECT_EQ(plate.Port().readTimeout, 400u);
    EXPECT_TRUE(rig.log.contains("INFO: Timeouts too low to be set: 19 and 100 for TP000101"));
    EXPECT_TRUE(plate.SetTimeouts(20, 20));
    EXPECT_EQ(plate.Port().readTimeout, 20u);
    EXPECT_EQ(rig.driver().portSettings(0).readTimeoutMs, 20u);
}

TEST(PlatePort, DriverFailuresAreLoggedAndReturnedNegated)
{
    PlateRig rig("[plate]\nserial = TP000101\n");
    CUsbDevice plate {LibraryContext()};
    ASSERT_TRUE(plate.Open("TP000101"));
    // The simulated driver fails two calls with FT_IO_ERROR (4). The log checks below show they
    // land on Transact's FT_Write and on ReadData's FT_GetQueueStatus.
    rig.driver().control("ioerror count=2");
    std::uint8_t reply = 0x55;
    const std::uint8_t stop = 0x0A;
    const TransactResult exchange = plate.Transact(&stop, 1, &reply, 1);
    EXPECT_EQ(exchange.driverStatus, FT_STATUS(FT_IO_ERROR));
    // LogCode negates the driver status, so 4 becomes -4.
    EXPECT_EQ(exchange.LogCode(), -4);
    // While payloadLength is 0, ReadData returns 0. Setting it to 13 through PlateTestAccess lets
    // it query the driver, which fails, and it then returns -4.
    EXPECT_EQ(plate.ReadData(), 0) << "no payload length yet";
    PlateTestAccess::Decoding(plate).payloadLength = 13;
    EXPECT_EQ(plate.ReadData(), -4);
    // The failed write leaves the reply buffer as it was.
    EXPECT_EQ(reply, 0x55);
    EXPECT_TRUE(rig.log.contains("ERROR: FT_Write returned 4 for TP000101"));
    EXPECT_TRUE(rig.log.contains("ERROR: FT_GetQueueStatus returned 4 for TP000101"));

    // After unplug, Purge fails too and is logged with the same status 4.
    ASSERT_EQ(rig.driver().control("unplug").rfind("OK", 0), 0u);
    EXPECT_FALSE(plate.Purge());
    EXPECT_TRUE(rig.log.contains("ERROR: FT_Purge returned 4 for TP000101"));
}

TEST(PlateInformation, TheRepliesFillTheRecordAndThePlate)
{
    PlateRig rig(R"(
[plate]
serial = TP1
rate = 390.625
reported-rate = 391
signals = 8
width-mm = 500
height-mm = 300
)");
    auto plate = rig.discoverOne();
    ASSERT_TRUE(plate);
    DeviceInfo info {};
    ASSERT_TRUE(plate->QueryDeviceInfo(info));
    EXPECT_EQ(info.version, 601);
    EXPECT_EQ(info.versionLow, 0x59);
    EXPECT_EQ(info.versionHigh, 0x02);
    // The scenario's rate is 390.625 and its reported rate 391, yet both the record's sampling and
    // the identity's sampleRate come out as 390.
    EXPECT_EQ(info.sampling, 390);
    EXPECT_EQ(plate->Identity().sampleRate, 390.0);
    // The serial field is compared in full, 17 bytes: "TP1" followed by 14 zero bytes.
    EXPECT_EQ(std::string(info.serial, sizeof info.serial), std::string("TP1") + std::string(14, '\0'));
    EXPECT_EQ(info.channelCount, 6);
    EXPECT_STREQ(info.channelNames[2], "FZ");
    EXPECT_EQ(info.widthMM, 500);
    EXPECT_EQ(info.heightMM, 300);
    EXPECT_EQ(info.syncMaster, 1) << "the plate's own fields";
    EXPECT_EQ(info.synchronized, 1);
    EXPECT_EQ(plate->Identity().signals, 8);
    EXPECT_EQ(plate->Decoding().payloadLength, 17);
    EXPECT_EQ(plate->Decoding().fzIndex, 2);
    EXPECT_FALSE(plate->Identity().extendedInfoUnsupported);
    // The information and the extended information each read the EPROM.
    EXPECT_EQ(writesOf(rig, "03"), 4);
}

TEST(PlateInformation, APlateWithoutExtendedInformationKeepsItsFirstReply)
{
    // Three scenarios are run: no extended information, and unsupported with code 119 or 110. Each
    // keeps the first reply's six channels and reads the EPROM once, and only the two with the
    // unsupported key set the flag.
    for (const char* keys : {"extended-info = none\n", "extended-info = unsupported\nunsupported-code = 119\n",
             "extended-info = unsupported\nunsupported-code = 110\n"}) {
        SCOPED_TRACE(keys);
        PlateRig rig(std::string("[plate]\nserial = TP000101\n") + keys);
        auto plate = rig.discoverOne();
        ASSERT_TRUE(plate);
        EXPECT_EQ(plate->Identity().extendedInfoUnsupported, std::string(keys).find("unsupported") != std::string::npos);
        EXPECT_EQ(plate->Decoding().channelCount, 6);
        EXPECT_EQ(writesOf(rig, "03"), 1);
    }
}

TEST(PlateInformation, AnExtendedReplyOutsideTheUnsupportedRangeIsTaken)
{
    // Code 120 lies outside the unsupported range, so the extended reply is decoded, and with zero
    // signals the plate is refused.
    PlateRig rig("[plate]\nserial = TP000101\nextended-info = unsupported\nunsupported-code = 120\n");
    // This plate's extended reply holds nothing but the code, so taking it refuses the plate.
    EXPECT_TRUE(rig.discover().empty());
    EXPECT_TRUE(rig.log.contains("ERROR: TP000101 reports 0 signals, expected 1 to 16; device refused"));
}

TEST(PlateSync, OnlySyncCapablePlatesAreAskedAndTheFirstIsMaster)
{
    {
        // Firmware 592 is not sync capable, yet the first plate counts as synchronized and master.
        // The other two each get 0D 02, and no plate gets 0D 01.
        PlateRig rig("[plate]\nserial = TP000101\nfirmware = 592\n[plate]\nserial = TP000102\n[plate]\nserial = TP000103\n");
        const auto plates = rig.discover();
        ASSERT_EQ(plates.size(), 3u);
        EXPECT_FALSE(plates[0]->Identity().syncCapable);
        EXPECT_TRUE(plates[0]->Identity().synchronized) << "takes no part in sync";
        EXPECT_TRUE(plates[0]->Identity().syncMaster);
        EXPECT_EQ(writesOf(rig, "0D 01"), 0) << "never sent";
        EXPECT_EQ(writesOf(rig, "0D 02"), 2);
        EXPECT_TRUE(plates[1]->Identity().synchronized);
        EXPECT_FALSE(plates[1]->Identity().syncMaster);
    }
    {
        // The second plate is sync capable by firmware, but its scenario refuses the sync command,
        // so it ends neither synchronized nor master.
        PlateRig rig("[plate]\nserial = TP000101\n[plate]\nserial = TP000102\nsync = no\n");
        const auto plates = rig.discover();
        ASSERT_EQ(plates.size(), 2u);
        EXPECT_TRUE(plates[1]->Identity().syncCapable) << "by its firmware version";
        EXPECT_FALSE(plates[1]->Identity().synchronized) << "the plate did not take the sync command";
        EXPECT_FALSE(plates[1]->Identity().syncMaster);
    }
    {
        PlateRig rig("[plate]\nserial = TP000101\n[plate]\nserial = TP000102\n");
        // With the sync cable disabled, the second plate is not sync capable and no 0D command is
        // written.
        rig.settings->disableSyncCable = true;
        const auto plates = rig.discover();
        ASSERT_EQ(plates.size(), 2u);
        EXPECT_FALSE(plates[1]->Identity().syncCapable);
        EXPECT_EQ(writesOf(rig, "0D 01") + writesOf(rig, "0D 02"), 0);
    }
}

TEST(StreamingStart, EachFirmwareVariantStartsAsItCan)
{
    struct Case
    {
        const char* name;
        std::string keys;
        bool disableChecksums;
        int pacing;
        bool started;
        bool checksummed;
        std::vector<std::string> starts;
        std::vector<std::string> lines;
    };
    // Each row gives the scenario keys, the disableChecksums and pacing settings, whether the
    // start succeeds and ends checksummed, the start commands in order, and log lines that must
    // appear. The last byte of a checksummed start is the pacing in hex: 0x32 is 50 and 0x14 is
    // 20. A plate that stays busy gets fifteen traditional tries before the start fails.
    const std::vector<Case> cases {
        {"checksummed", "", false, 50, true, true, {"12 12 32"}, {"DIAG: Enabled device TP000101 checksum mode: pacing=50, frame length=19"}},
        {"checksummed, pacing 20", "", false, 20, true, true, {"12 12 14"}, {}},
        {"long commands, checksummed", "command-form = long\n", false, 50, true, true, {"12 12 32", "12 12 32 32"}, {}},
        {"no checksummed start", "checksum = no\n", false, 50, true, false, {"12 12 32", "06 FF"},
            {"DIAG: Running device TP000101 in traditional mode"}},
        {"long commands, traditional", "checksum = no\ncommand-form = long\n", false, 50, true, false, {"12 12 32", "06 FF", "06 FF FF"},
            {"WORKAROUND: InvokeFILTRD for TP000101 timed out, setting command length to 3 bytes, yielding and trying again"}},
        {"checksums off", "", true, 50, true, false, {"06 FF"}, {}},
        {"pacing 0", "", false, 0, true, false, {"06 FF"}, {}},
        {"extended information unsupported", "extended-info = unsupported\nunsupported-code = 119\n", false, 50, true, false, {"06 FF"}, {}},
        {"busy three times", "checksum = no\nfiltrd-busy = 3\nfiltrd-busy-reply = 254\n", false, 50, true, false,
            {"12 12 32", "06 FF", "06 FF", "06 FF", "06 FF"},
            {"ERROR: InvokeFILTRD for TP000101 returned 254, result 1, yielding and trying again"}},
        {"timed out again with three bytes", "checksum = no\ncommand-form = long\nfiltrd-busy = 1\nfiltrd-busy-reply = 253\n", false, 50,
            true, false, {"12 12 32", "06 FF", "06 FF FF", "06 FF FF"},
            {"ERROR: InvokeFILTRD for TP000101 returned 253, result 1, yielding and trying again"}},
        {"an unknown answer", "checksum = no\nfiltrd-reply = 5\n", false, 50, false, false, {"12 12 32", "06 FF"},
            {"ERROR: InvokeFILTRD for TP000101 returned 5, result 1, yielding and trying again",
                "ERROR: InvokeFILTRD return code was 5 for TP000101"}},
        {"refused fifteen times", "filtrd-busy = 100\n", true, 50, false, false, std::vector<std::string>(15, "06 FF"),
            {"ERROR: InvokeFILTRD return code was 0 for TP000101"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        PlateRig rig("[plate]\nserial = TP000101\n" + test.keys);
        rig.settings->extraDiagnostic = true;
        rig.settings->disableChecksums = test.disableChecksums;
        rig.settings->checksumPacing = test.pacing;
        auto plate = rig.discoverOne();
        ASSERT_TRUE(plate);
        // Clearing after discovery keeps discovery's own writes out of startCommands. The time
        // read next lets the traditional waits be checked below.
        rig.driver().clearCallLog();
        const talvon::sim::Nanos before = rig.driver().now();
        EXPECT_EQ(InvokeFILTRD(*plate), test.started);
        EXPECT_EQ(plate->Decoding().checksummed, test.checksummed);
        EXPECT_EQ(startCommands(rig), test.starts);
        for (const std::string& line : test.lines)
            EXPECT_TRUE(rig.log.contains(line)) << line;
        const talvon::sim::PortSettings port = rig.driver().portSettings(0);
        if (test.checksummed) {
            EXPECT_EQ(plate->Decoding().payloadLength, 14);
            EXPECT_EQ(port.eventChar, 0x7C);
            EXPECT_TRUE(port.eventCharEnabled);
            // For pacing 50, (20 * 50 + 62) / 62 is 17 in integer division, and times 64 that
            // gives 1088. For pacing 20 it is 7 * 64 = 448.
            EXPECT_EQ(port.inTransferSize, static_cast<DWORD>((20 * test.pacing + 62) / 62 * 64));
            // The read timeout is the pacing plus 100 ms, which is 150 for pacing 50.
            EXPECT_EQ(port.readTimeoutMs, static_cast<DWORD>(test.pacing + 100));
            EXPECT_EQ(port.writeTimeoutMs, 50u);
        } else {
            EXPECT_EQ(plate->Decoding().payloadLength, 13);
            EXPECT_FALSE(port.eventCharEnabled);
            EXPECT_EQ(port.inTransferSize, 64u);
            EXPECT_EQ(port.outTransferSize, 64u);
            EXPECT_EQ(port.readTimeoutMs, 400u) << "put back after the start";
            // Each traditional try waits 110 ms first.
            const int tries = static_cast<int>(std::count_if(test.starts.begin(), test.starts.end(),
                [](const std::string& command) { return command.rfind("06", 0) == 0; }));
            // For the busy-three-times row, four 06 FF tries mean at least 440 ms of plate time
            // passed.
            EXPECT_GE(rig.driver().now() - before, tries * 110 * talvon::sim::kNanosPerMs);
        }
        rig.advanceMs(100);
        // After 100 ms, the plate has sent frames exactly when the start succeeded.
        EXPECT_EQ(rig.driver().plateStats(0).framesSent > 0, test.started);
    }
}

TEST(StreamingStop, ThirtyTwoStopsForAnAnsweringPlateFourForASilentOne)
{
    PlateRig rig("[plate]\nserial = TP000101\n");
    auto plate = rig.discoverOne();
    ASSERT_TRUE(plate);
    ASSERT_TRUE(InvokeFILTRD(*plate));
    rig.advanceMs(100);
    rig.driver().clearCallLog();
    EXPECT_TRUE(plate->StopStreaming());
    // An answering plate gets 32 stops and two purges. Once silent, it gets only four stops and
    // StopStreaming returns false.
    EXPECT_EQ(writesOf(rig, "0A"), 32);
    EXPECT_EQ(rig.calls("FT_Purge").size(), 2u);

    rig.driver().control("silent");
    rig.driver().clearCallLog();
    EXPECT_FALSE(plate->StopStreaming());
    EXPECT_EQ(writesOf(rig, "0A"), 4);
}

TEST(AcquireRate, ReadTimeoutsOfTraditionalPlatesFollowTheRate)
{
    PlateRig rig("[plate]\nserial = TP000101\n[plate]\nserial = TP000102\nchecksum = no\n");
    CDeviceManager manager {LibraryContext()};
    manager.Devices() = rig.discover();
    ASSERT_EQ(manager.Devices().size(), 2u);
    for (const auto& plate : manager.Devices())
        ASSERT_TRUE(InvokeFILTRD(*plate));
    CUsbDevice& checksummed = *manager.Devices()[0];
    CUsbDevice& traditional = *manager.Devices()[1];
    ASSERT_TRUE(checksummed.Decoding().checksummed);

    // At rate 10, the traditional plate's read timeout becomes 200 ms on both the port record and
    // the driver, while the checksummed one keeps the pacing-based 150.
    EXPECT_EQ(manager.SetAcquireRate(10), 0);
    EXPECT_EQ(traditional.Port().readTimeout, 200u);
    EXPECT_EQ(rig.driver().portSettings(1).readTimeoutMs, 200u);
    EXPECT_EQ(checksummed.Port().readTimeout, 150u);
    // The traditional timeout follows the rate: 51 gives 400 and 1 gives 20. Rate 0 takes the
    // readTimeout setting, 250 here, and the write timeout stays 100.
    manager.SetAcquireRate(51);
    EXPECT_EQ(traditional.Port().readTimeout, 400u);
    manager.SetAcquireRate(1);
    EXPECT_EQ(traditional.Port().readTimeout, 20u);
    rig.settings->readTimeout = 250;
    manager.SetAcquireRate(0);
    EXPECT_EQ(traditional.Port().readTimeout, 250u);
    EXPECT_EQ(traditional.Port().writeTimeout, 100u);
    manager.DeleteDevices();
}
