// The stand-in as the device library meets it: a shared library linked by name, its exports, its
// world taken from the environment, and the control socket from outside. The library takes its
// world once per process, as a driver would: each test needs a process of its own, as ctest
// gives it (run one at a time with --gtest_filter when running the program by hand).
#include "ControlClient.h"
#include "Ftd2xx.h"
#include "FreshRoot.h"
#include "OutputCapture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Returns the command's standard output, read until end of file, or an empty string if popen
// fails. Standard error is not captured. The unique_ptr runs pclose on every return.
std::string runCommand(const std::string& command)
{
    std::string output;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe)
        return output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe.get()))
        output += buffer;
    return output;
}

// ASSERT in a void helper returns only from the helper; the calling test carries on.
void writeFile(const QString& path, const char* text)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
}

// Uses the same line settings as the bench's openPlate: 8 data bits, two stop bits, no parity,
// 1500000 baud and time-outs of 200/100 ms.
FT_HANDLE openPlate(const char* serial)
{
    FT_HANDLE handle = nullptr;
    EXPECT_EQ(FT_OpenEx(const_cast<char*>(serial), FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_OK);
    EXPECT_EQ(FT_SetDataCharacteristics(handle, FT_BITS_8, FT_STOP_BITS_2, FT_PARITY_NONE), FT_OK);
    EXPECT_EQ(FT_SetBaudRate(handle, 1500000), FT_OK);
    EXPECT_EQ(FT_SetTimeouts(handle, 200, 100), FT_OK);
    return handle;
}

} // namespace

TEST(Ftd2xxLibrary, ExportsTheDriverOperationsOnlyUnderItsSoname)
{
    const std::string library = TALVON_FTD2XX_FILE;
    // Lists only the dynamic symbols the library defines; each line's last field is the symbol
    // name.
    const std::string symbols = runCommand("nm -D --defined-only '" + library + "'");
    std::set<std::string> exported;
    std::size_t start = 0;
    for (std::size_t end; (end = symbols.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = symbols.substr(start, end - start);
        exported.insert(line.substr(line.rfind(' ') + 1));
    }
    const std::set<std::string> expected = {"FT_CreateDeviceInfoList", "FT_GetDeviceInfoList", "FT_Open", "FT_OpenEx", "FT_Close",
        "FT_CyclePort", "FT_Reload", "FT_EEPROM_Read", "FT_SetDataCharacteristics", "FT_SetBaudRate", "FT_SetFlowControl",
        "FT_SetLatencyTimer", "FT_SetResetPipeRetryCount", "FT_SetTimeouts", "FT_SetChars", "FT_SetUSBParameters",
        "FT_SetEventNotification", "FT_Purge", "FT_Write", "FT_Read", "FT_GetQueueStatus"};
    // An exact set, so any extra export fails the test as much as a missing one.
    EXPECT_EQ(exported, expected);
    EXPECT_NE(runCommand("readelf -d '" + library + "'").find("Library soname: [libtalvon_ftd2xx.so.1]"), std::string::npos);
}

TEST(Ftd2xxLibrary, WithoutAScenarioTheDemoPlateIsAttached)
{
    FreshRoot root;
    // The library reads its world once per process, so both variables must be cleared before the
    // first driver call.
    qunsetenv("TALVON_SIM_SCENARIO");
    qunsetenv("TALVON_SIM_CONTROL");
    DWORD count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    ASSERT_EQ(count, 1u);
    FT_DEVICE_LIST_INFO_NODE node{};
    ASSERT_EQ(FT_GetDeviceInfoList(&node, &count), FT_OK);
    EXPECT_EQ(std::string(node.SerialNumber), "TP000101");
    EXPECT_EQ(node.ID, 0x04036001u);
    // Without a scenario or control path, nothing is created under the root.
    EXPECT_TRUE(QDir(root.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty()) << "nothing written";
}

TEST(Ftd2xxLibrary, BrokenScenarioIsReportedAndLeavesTheBusEmpty)
{
    FreshRoot root;
    writeFile(root.file("broken.ini"), "[plate]\nrate = fast\n");
    qputenv("TALVON_SIM_SCENARIO", root.file("broken.ini").toLocal8Bit());
    OutputCapture output;
    // Starts at 7 so the test sees the count reset to 0.
    DWORD count = 7;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    output.finish();
    EXPECT_EQ(count, 0u);
    // The message names the file and line, and says the bus is left empty.
    EXPECT_TRUE(output.standardError().contains("broken.ini:2: 'rate' needs a number, not 'fast'; no converters are attached"))
        << output.standardError().toStdString();
}

TEST(Ftd2xxLibrary, ControlSocketUnderTheRootDrivesTheWorldFromOutside)
{
    FreshRoot root;
    writeFile(root.file("plates.ini"), "[world]\nclock = manual\n[plate]\nserial = TP000101\n[plate]\nserial = TP000102\n");
    qputenv("TALVON_SIM_SCENARIO", root.file("plates.ini").toLocal8Bit());
    qputenv("TALVON_SIM_CONTROL", "sim/control.sock");

    DWORD count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    ASSERT_EQ(count, 2u);
    const std::string socketPath = root.file("sim/control.sock").toStdString();
    struct stat info {};
    ASSERT_EQ(::lstat(socketPath.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // Only the owner may read or write the socket.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    ControlClient control(socketPath);
    ASSERT_TRUE(control.isConnected());
    EXPECT_EQ(control.ask("time"), "OK t=0.000000");
    // plate=2 is the second plate, counted from 1.
    EXPECT_EQ(control.ask("stepon plate=2"), "OK t=0.000000");
    // A jump is refused while the step-on is still in progress.
    EXPECT_EQ(control.ask("jump plate=2"), "ERROR the subject is not standing on the plate");
    EXPECT_EQ(control.ask("fly"), "ERROR unknown action 'fly'");

    // The plate streams as the control channel moves its clock.
    FT_HANDLE handle = openPlate("TP000102");
    std::uint8_t start[] = {0x06, 0xFF};
    DWORD written = 0;
    ASSERT_EQ(FT_Write(handle, start, 2, &written), FT_OK);
    // From another process, with the tool a developer uses.
    EXPECT_EQ(runCommand("/usr/bin/python3 '" TALVON_SOURCE_DIR "/tools/sim-control' advance ms=100"), "OK t=0.100000\n");
    DWORD waiting = 0;
    ASSERT_EQ(FT_GetQueueStatus(handle, &waiting), FT_OK);
    // 100 ms of streaming leaves more than 100 frames of 13 bytes queued.
    EXPECT_GT(waiting, 100u * 13);
    EXPECT_EQ(control.ask("jump plate=TP000102"), "ERROR the subject is not standing on the plate") << "still stepping on";
    EXPECT_EQ(control.ask("advance ms=900"), "OK t=1.000000");
    // After a full second the step-on has finished, so the jump is accepted.
    EXPECT_EQ(control.ask("jump plate=TP000102"), "OK t=1.000000");
}

TEST(Ftd2xxLibrary, UnplugFromOutsideFailsTheOpenHandle)
{
    FreshRoot root;
    writeFile(root.file("plates.ini"), "[world]\nclock = manual\n[plate]\nserial = TP000101\n");
    qputenv("TALVON_SIM_SCENARIO", root.file("plates.ini").toLocal8Bit());
    qputenv("TALVON_SIM_CONTROL", "control.sock");
    FT_HANDLE handle = openPlate("TP000101");
    ControlClient control(root.file("control.sock").toStdString());
    ASSERT_TRUE(control.isConnected());
    // With no plate named, the only plate is unplugged.
    EXPECT_EQ(control.ask("unplug"), "OK t=0.000000");
    DWORD waiting = 0;
    EXPECT_EQ(FT_GetQueueStatus(handle, &waiting), FT_IO_ERROR);
    EXPECT_EQ(control.ask("replug"), "OK t=0.000000");
    // The old handle can still be closed after the replug, and a new open then works.
    EXPECT_EQ(FT_Close(handle), FT_OK);
    handle = openPlate("TP000101");
    EXPECT_EQ(FT_GetQueueStatus(handle, &waiting), FT_OK);
}
