/*
 * Keeps one converter's state: how it is listed, whether its port is open with a generation
 * counter, the port settings, and a bounded receive queue. Host writes reach the plate only while
 * lineMatches holds. Plate output comes back through the callback set in the constructor and is
 * queued only while the port is open and the line matches. Queued bytes set a flag that
 * takeArrivalEvent reports once.
 */
#include "SimulatedConverter.h"

namespace talvon::sim {

namespace {

// 4 MiB cap on unread bytes; deliver drops whatever does not fit.
constexpr std::size_t kQueueLimit = 4 * 1024 * 1024;
constexpr DWORD kPlateBaudRate = 1500000;

} // namespace

SimulatedConverter::SimulatedConverter(const ConverterSetup& setup, std::uint64_t seed)
    : identity(setup)
    , plugged(setup.attached)
    , hiddenUntilReload(setup.hiddenUntilReload)
    , unknownUntilCycled(setup.unknownUntilCycled)
{
    if (setup.plate) {
        // The plate is owned through attachedPlate, so the callback's captured this lives at least
        // as long as the plate.
        attachedPlate = std::make_unique<SimulatedPlate>(*setup.plate, setup.serial, seed);
        attachedPlate->setOutput([this](const Bytes& bytes) { deliver(bytes); });
    }
}

DWORD SimulatedConverter::listedType() const
{
    // Until cyclePort clears unknownUntilCycled, the listing shows an unknown type, ID 0 and empty
    // serial and description.
    return unknownUntilCycled ? FT_DEVICE_UNKNOWN : identity.chip;
}

DWORD SimulatedConverter::listedId() const
{
    // Vendor in the high 16 bits, product in the low 16: 0x0403 and 0x6001 give 0x04036001.
    return unknownUntilCycled ? 0 : (static_cast<DWORD>(identity.vendor) << 16) | static_cast<DWORD>(identity.product);
}

std::string SimulatedConverter::listedSerial() const
{
    return unknownUntilCycled ? std::string() : identity.serial;
}

std::string SimulatedConverter::listedDescription() const
{
    return unknownUntilCycled ? std::string() : identity.description;
}

void SimulatedConverter::openPort()
{
    // Settings return to their defaults, and stale bytes and the event target are dropped; the new
    // generation makes older handles stale.
    open = true;
    ++portGeneration;
    port = PortSettings{};
    queue.clear();
    eventTarget.reset();
    arrived = false;
}

void SimulatedConverter::closePort()
{
    open = false;
    ++portGeneration;
    queue.clear();
    eventTarget.reset();
    arrived = false;
}

void SimulatedConverter::unplug()
{
    // closePort already starts a new generation; pending I/O errors are cleared, and the plate
    // loses power while plugged stays false until replug.
    closePort();
    plugged = false;
    ioErrorsLeft = 0;
    if (attachedPlate)
        attachedPlate->powerOff();
}

void SimulatedConverter::replug()
{
    plugged = true;
}

void SimulatedConverter::cyclePort()
{
    closePort();
    unknownUntilCycled = false;
}

void SimulatedConverter::reload(int vendor, int product)
{
    // Only a converter whose vendor and product both match is unhidden.
    if (identity.vendor == vendor && identity.product == product)
        hiddenUntilReload = false;
}

bool SimulatedConverter::lineMatches() const
{
    return port.baudRate == kPlateBaudRate && port.wordLength == FT_BITS_8 && port.stopBits == FT_STOP_BITS_2
        && port.parity == FT_PARITY_NONE;
}

void SimulatedConverter::write(const Bytes& bytes, Nanos now)
{
    if (attachedPlate && lineMatches())
        attachedPlate->receive(bytes, now);
}

void SimulatedConverter::deliver(const Bytes& bytes)
{
    if (!open || !lineMatches())
        return;
    // Bytes past the remaining room are lost: with 10 bytes of room, a 30-byte chunk queues 10 and
    // drops 20.
    const std::size_t room = kQueueLimit - queue.size();
    const std::size_t taken = std::min(room, bytes.size());
    queue.insert(queue.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(taken));
    // Stays set until takeArrivalEvent reads it.
    arrived = arrived || taken > 0;
}

std::optional<FT_EVENT_TARGET> SimulatedConverter::takeArrivalEvent()
{
    // The flag is cleared either way; a target is returned only when bytes arrived and a target is
    // set.
    const bool fire = arrived;
    arrived = false;
    return fire ? eventTarget : std::nullopt;
}

} // namespace talvon::sim
