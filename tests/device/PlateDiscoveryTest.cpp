// Finding the plates among the simulated converters: IDs, manufacturer texts, port cycling, the
// reload calls, the treadmill rule, the plate limit, the sync master, the port settings, and the
// plates that are dropped or refused.
#include "PlateDiscovery.h"
#include "PlateRig.h"
#include "ScopedDeviceSettings.h"

#include <algorithm>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

// Collects each plate's serial in the order discovery returned them, so one vector comparison
// checks both which plates were kept and their order.
std::vector<std::string> serials(const std::vector<std::unique_ptr<CUsbDevice>>& plates)
{
    std::vector<std::string> result;
    for (const auto& plate : plates)
        result.emplace_back(plate->Serial());
    return result;
}

// Builds count plate sections numbered from TP000101: entry i gets "TP" plus 100 + i padded to six
// digits, so plates(17) ends with TP000117, and each one sets firmware = 580.
std::string plates(int count)
{
    std::string body;
    for (int i = 1; i <= count; ++i) {
        char serial[16];
        std::snprintf(serial, sizeof serial, "TP%06d", 100 + i);
        body += std::string("[plate]\nserial = ") + serial + "\nfirmware = 580\n";
    }
    return body;
}

// Counts the recorded texts of one driver function that contain part anywhere; callers pass "("
// plus a serial to match only calls whose device argument is that serial, or a longer piece that
// also pins the arguments and the status.
int callsWith(const PlateRig& rig, const std::string& function, const std::string& part)
{
    const std::vector<std::string> texts = rig.calls(function);
    return static_cast<int>(std::count_if(texts.begin(), texts.end(), [&](const std::string& text) { return text.find(part) != std::string::npos; }));
}

// Opens of either kind whose texts hold `part`.
int opens(const PlateRig& rig, const std::string& part)
{
    return callsWith(rig, "FT_Open", part) + callsWith(rig, "FT_OpenEx", part);
}

} // namespace

TEST(PlateDiscovery, ConvertersCarryPlatesByTheirIdsAndManufacturerText)
{
    PlateRig rig(R"(
[plate]
serial = TP000101
[converter]
serial = FT000002
[plate]
serial = TP000103
product = 0x6015
[plate]
serial = TP000104
manufacturer = talvonics
[converter]
serial = FT000005
manufacturer = TALVO
[plate]
serial = TP000106
product = 0xFE80
manufacturer = FTDI
[plate]
serial = TP000107
vendor = 0x1234
[plate]
serial = TP000108
eeprom = fails
[plate]
serial = TP000109
product = 0x6010
[plate]
serial = TP000110
unknown-until-cycled = yes
)");
    // Turns on the diagnostic log so that the sync-master DIAG line checked below is written.
    rig.settings->extraDiagnostic = true;
    const auto found = rig.discover();
    // Kept in port order are the default plate, TP000103, TP000104 and TP000106 with their product
    // or manufacturer texts, and TP000110 once its port is cycled; both converters, the plate
    // whose EEPROM fails and the foreign vendor and product are left out.
    EXPECT_EQ(serials(found), (std::vector<std::string> {"TP000101", "TP000103", "TP000104", "TP000106", "TP000110"}));
    // Port 9 is TP000110's place when converters and plates in the body are counted together from
    // 0.
    EXPECT_TRUE(rig.log.contains("NOTE: got unknown zero device for usb port 9, attempting to cycle port"));
    EXPECT_EQ(rig.calls("FT_CyclePort").size(), 1u);
    // The test expects two device listings alongside the single port cycle.
    EXPECT_EQ(rig.calls("FT_CreateDeviceInfoList").size(), 2u);
    // The "Device n" lines number the kept plates 0 to 4, not their ports.
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(rig.log.contains("INFO: Device " + std::to_string(i) + " " + serials(found)[static_cast<std::size_t>(i)] + " found"));
    // The x-series converter answers only the 56-byte record of its own type.
    EXPECT_EQ(callsWith(rig, "FT_EEPROM_Read", "TP000103, 5, 32) = 6"), 1);
    EXPECT_EQ(callsWith(rig, "FT_EEPROM_Read", "TP000103, 9, 56) = 0"), 1);
    // Plates whose vendor or product says they are none are not even opened.
    for (const char* serial : {"TP000107", "TP000109"})
        EXPECT_EQ(opens(rig, serial), 0) << serial;

    // Guards the indexing of found below.
    ASSERT_FALSE(found.empty());
    EXPECT_TRUE(found[0]->Identity().syncMaster);
    EXPECT_TRUE(found[0]->Identity().synchronized);
    EXPECT_TRUE(rig.log.contains("DIAG: Device 0 TP000101 set as sync master"));
    // Every plate after the first is synchronized as a slave.
    for (std::size_t i = 1; i < found.size(); ++i) {
        EXPECT_FALSE(found[i]->Identity().syncMaster);
        EXPECT_TRUE(found[i]->Identity().synchronized) << "in slave mode";
    }
}

TEST(PlateDiscovery, TreadmillAmplifiersAreSkippedUnlessTheSettingAcceptsThem)
{
    const std::string body = R"(
[plate]
serial = TP000101
description = Plate-TM
[plate]
serial = TP000102
description = Plate-TM x
[plate]
serial = TP000103
description = A-TM
[plate]
serial = TP000104
description = Plate-TMxyz
[plate]
serial = TP000105
description = -TMab
)";
    {
        // The inner scope destroys this rig before the next one is built: each rig installs its
        // clock when constructed and clears it when destroyed, so overlapping rigs would leave the
        // second without a clock.
        PlateRig rig(body);
        // With the default setting "Plate-TM" and "Plate-TM x" are skipped, while "A-TM",
        // "Plate-TMxyz" and "-TMab" pass.
        EXPECT_EQ(serials(rig.discover()), (std::vector<std::string> {"TP000103", "TP000104", "TP000105"}));
    }
    PlateRig rig(body);
    // Accepting treadmill amplifiers keeps all five plates.
    rig.settings->useTreadmillAmps = true;
    EXPECT_EQ(rig.discover().size(), 5u);
}

TEST(PlateDiscovery, WithoutConvertersTheDriverReloadsThePlatesIds)
{
    PlateRig rig(R"(
[plate]
serial = TP000101
product = 0x6015
hidden-until-reload = yes
)");
    // The plate stays hidden from the first listing, so this discovery logs only the zero-count
    // error and reloads instead.
    EXPECT_TRUE(rig.discover().empty());
    EXPECT_EQ(rig.log.lines(), std::vector<std::string> {"ERROR: FT_CreateDeviceInfoList returned 0 device count"});
    // One reload per product ID, 0x6001, 0x6015 and 0xFE80, all with vendor 0x403 and in that
    // order.
    EXPECT_EQ(rig.calls("FT_Reload"), (std::vector<std::string> {
                                          "FT_Reload(-, 0x403, 0x6001) = 0",
                                          "FT_Reload(-, 0x403, 0x6015) = 0",
                                          "FT_Reload(-, 0x403, 0xFE80) = 0",
                                      }));
    // After the reloads a second discovery lists the plate.
    EXPECT_EQ(serials(rig.discover()), std::vector<std::string> {"TP000101"});
}

TEST(PlateDiscovery, MoreThan200ConvertersAreNotScanned)
{
    std::string body;
    // 201 empty converter sections, one more than the 200 that discovery still scans.
    for (int i = 0; i < 201; ++i)
        body += "[converter]\n";
    PlateRig rig(body);
    EXPECT_TRUE(rig.discover().empty());
    // Above the limit only the count is logged: nothing is reloaded and no device information list
    // is fetched.
    EXPECT_EQ(rig.log.lines(), std::vector<std::string> {"ERROR: FT_CreateDeviceInfoList returned 201 device count"});
    EXPECT_TRUE(rig.calls("FT_Reload").empty());
    EXPECT_TRUE(rig.calls("FT_GetDeviceInfoList").empty());
}

TEST(PlateDiscovery, SixteenPlatesAtMostAndTheSeventeenthIsNeverOpened)
{
    // Seventeen plates, TP000101 to TP000117, of which only sixteen fit.
    PlateRig rig(plates(17));
    const auto found = rig.discover();
    ASSERT_EQ(found.size(), 16u);
    EXPECT_EQ(std::string(found[15]->Serial()), "TP000116");
    // The seventeenth is not opened by either kind of open, rather than being opened and dropped
    // later.
    EXPECT_EQ(opens(rig, "TP000117"), 0);
}

TEST(PlateDiscovery, ThePlatesAlreadyListedCountTowardsTheLimit)
{
    PlateRig rig(plates(3));
    std::vector<std::unique_ptr<CUsbDevice>> listed;
    // Fifteen placeholder devices stand for plates already in the list, leaving room for one more.
    for (int i = 0; i < 15; ++i)
        listed.push_back(std::make_unique<CUsbDevice>(LibraryContext()));
    // EnumerateDevices appends after the existing entries, so only TP000101 is added and TP000102
    // gets no FT_OpenEx call.
    EXPECT_TRUE(EnumerateDevices(LibraryContext(), listed));
    ASSERT_EQ(listed.size(), 16u);
    EXPECT_EQ(std::string(listed[15]->Serial()), "TP000101");
    EXPECT_EQ(callsWith(rig, "FT_OpenEx", "TP000102"), 0);
}

// A converter that passes the manufacturer test but whose plate says nothing, and plates whose
// information or calibration cannot be taken, are left out; the others are found, and the first
// plate kept becomes the sync master.
TEST(PlateDiscovery, SilentAndRefusedPlatesAreDroppedWithAnErrorLine)
{
    // Ports in order: a converter with manufacturer TALVON, then the eight plates TP000102 to
    // TP000109.
    PlateRig rig(R"(
[converter]
serial = FT000001
manufacturer = TALVON
[plate]
serial = TP000102
reported-signals = 17
[plate]
serial = TP000103
reported-signals = 0
[plate]
serial = TP000104
calibration = too-many-rows
[plate]
serial = TP000105
calibration = long-line
[plate]
serial = TP000106
calibration = bad-number
[plate]
serial = TP000107
calibration = no-matrix
[plate]
serial = TP000108
[plate]
serial = TP000109
)");
    const auto found = rig.discover();
    // Calibration texts with more rows, longer lines or stranger numbers than a plate writes are
    // read as far as they fit.
    EXPECT_EQ(serials(found), (std::vector<std::string> {"TP000104", "TP000105", "TP000106", "TP000108", "TP000109"}));
    // The first plate kept is TP000104, whose too-many-rows calibration yields 16 channels.
    EXPECT_EQ(found[0]->Decoding().channelCount, 16);
    // The sync master is the first plate kept, not the first port, so the dropped devices before
    // it do not take the role.
    EXPECT_TRUE(found[0]->Identity().syncMaster);
    EXPECT_FALSE(found[1]->Identity().syncMaster);
    for (const char* line : {
             "ERROR: Device FT000001 did not answer the information query; device dropped",
             "ERROR: TP000102 reports 17 signals, expected 1 to 16; device refused",
             "ERROR: TP000103 reports 0 signals, expected 1 to 16; device refused",
             "ERROR: TP000107 has no calibration matrix; device refused",
         }) {
        EXPECT_EQ(rig.log.count(line), 1) << line;
    }
    // Every port opened for a dropped plate is closed again.
    EXPECT_EQ(rig.log.countStartingWith("ERROR:"), 4);
    // For each dropped device, the opens of both kinds must equal the closes whose device argument
    // is that serial.
    for (const char* serial : {"FT000001", "TP000102", "TP000103", "TP000107"}) {
        const std::string device = std::string("(") + serial;
        EXPECT_EQ(opens(rig, device), callsWith(rig, "FT_Close", device))
            << serial;
    }
}
