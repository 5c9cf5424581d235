/*
 * Starts a plate streaming, in checksummed frames when it accepts them and in traditional frames
 * otherwise. InvokeFILTRD saves the port's timeouts and raises the read timeout to at least
 * lowestStartReadTimeout. It switches the plate to traditional mode, purges it, then asks for
 * checksummed frames through InvokeFILTRD2. Only when that is refused does it run
 * startTraditional's retry loop and put the saved timeouts back; on the checksummed path
 * EnterChecksummedMode receives its own timeouts instead.
 */
#include "StreamingStart.h"

#include "CUsbDevice.h"
#include "DeviceClock.h"
#include "PlateCommands.h"

#include <algorithm>

namespace {

constexpr int traditionalTries = 15;
constexpr DWORD pauseBeforeTryMs = 110;
constexpr int lowestStartReadTimeout = 50;
constexpr int traditionalTransferSize = 64;

// Zero means no reply byte came, since reply is cleared before each transact; these replies earn
// another try, and any other reply, acknowledged or not, ends the loop.
bool worthRetrying(std::uint8_t reply)
{
    return reply == 0 || reply == PlateCommand::TimedOut || reply == PlateCommand::Busy;
}

bool startChecksummed(CUsbDevice& plate, const DeviceSettings& settings)
{
    if (!InvokeFILTRD2(plate))
        return false;
    const int pacing = settings.checksumPacing;
    // The read timeout is the pacing plus checksumReadTimeout, e.g. pacing 10 with 40 gives 50.
    plate.EnterChecksummedMode(pacing, static_cast<DWORD>(pacing + settings.checksumReadTimeout), static_cast<DWORD>(settings.checksumWriteTimeout));
    return true;
}

bool startTraditional(CUsbDevice& plate)
{
    plate.SetUsbBufferSizes(traditionalTransferSize);
    // Newer firmware wants the long form; it answers the short one with a time-out.
    const std::uint8_t command[3] = {PlateCommand::StartTraditional, PlateCommand::StartParameter, PlateCommand::StartParameter};
    // Starts with the two-byte form and moves to all three bytes after the first time-out; it
    // never goes back to two.
    int length = 2;
    plate.Context().LogDiagnostic("DIAG: About to call FILTRD for device %s", plate.Serial());
    std::uint8_t reply = 0;
    // At most 15 tries, each after a 110 ms pause, so a plate that never answers holds the caller
    // for at least 1.65 s.
    for (int tries = traditionalTries; tries > 0; --tries) {
        DeviceClock::Current().Sleep(pauseBeforeTryMs);
        reply = 0;
        // Purging before each try drops stale bytes, so the single reply byte read belongs to this
        // command.
        plate.Purge();
        plate.Context().LogDiagnostic("DIAG: Calling FILTRD for device %s", plate.Serial());
        const int result = plate.Transact(command, length, &reply, 1).LogCode();
        if (reply != PlateCommand::Acknowledged) {
            if (length == 2 && reply == PlateCommand::TimedOut) {
                plate.Context().LogMessage("WORKAROUND: InvokeFILTRD for %s timed out, setting command length to 3 bytes, yielding and trying again",
                    plate.Serial());
                length = 3;
            } else {
                plate.Context().LogMessage("ERROR: InvokeFILTRD for %s returned %d, result %d, yielding and trying again", plate.Serial(), reply, result);
            }
        }
        if (!worthRetrying(reply))
            break;
    }
    plate.Context().LogDiagnostic("DIAG: Done calling FILTRD for device %s", plate.Serial());
    plate.Purge();
    if (reply != PlateCommand::Acknowledged)
        plate.Context().LogMessage("ERROR: InvokeFILTRD return code was %d for %s", reply, plate.Serial());
    else
        plate.Context().LogDiagnostic("DIAG: Running device %s in traditional mode", plate.Serial());
    return reply == PlateCommand::Acknowledged;
}

} // namespace

bool InvokeFILTRD(CUsbDevice& plate)
{
    const DeviceSettings& settings = plate.Context().settings;
    const DWORD readTimeout = plate.Port().readTimeout;
    const DWORD writeTimeout = plate.Port().writeTimeout;
    // E.g. a configured read timeout of 20 becomes 50, while 80 stays 80.
    plate.SetTimeouts(static_cast<DWORD>(std::max(settings.readTimeout, lowestStartReadTimeout)), static_cast<DWORD>(settings.writeTimeout));

    plate.EnterTraditionalMode();
    plate.Purge();
    if (startChecksummed(plate, settings))
        return true;
    const bool started = startTraditional(plate);
    plate.SetTimeouts(readTimeout, writeTimeout);
    return started;
}

bool InvokeFILTRD2(CUsbDevice& plate)
{
    const DeviceSettings& settings = plate.Context().settings;
    // Refused without sending anything when checksums are turned off, the pacing is below 1 or the
    // plate's identity reports no extended info.
    if (settings.disableChecksums || settings.checksumPacing < 1 || plate.Identity().extendedInfoUnsupported)
        return false;
    const auto pacing = static_cast<std::uint8_t>(settings.checksumPacing);
    const std::uint8_t command[4] = {PlateCommand::StartChecksummed, PlateCommand::StartChecksummed, pacing, pacing};
    std::uint8_t reply = 0;
    plate.Context().LogDiagnostic("DIAG: Calling FILTRD2 for device %s", plate.Serial());
    // The three-byte form goes first; after a time-out reply is cleared, so the stale time-out is
    // not taken as the answer, and the full four bytes are sent once more.
    plate.Transact(command, 3, &reply, 1);
    plate.Context().LogDiagnostic("DIAG: Called FILTRD2 for device %s", plate.Serial());
    if (reply == PlateCommand::TimedOut) {
        reply = 0;
        plate.Transact(command, 4, &reply, 1);
    }
    return reply == PlateCommand::Acknowledged;
}
