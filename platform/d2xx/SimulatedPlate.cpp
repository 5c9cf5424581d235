/*
 * Simulates one plate's firmware. receive() collects command bytes and runs each complete command,
 * and replies go out after the configured delay. While streaming, frames are made on the plate's
 * own clock, one per tick. The owner asks nextEventTime() for the next due moment and calls
 * handleEvent() at that time, which delivers queued output, times out partial commands and makes
 * at most one frame. Output either goes straight to `send` or waits, in time order, in the outbox.
 * Faults queued by applyFault() alter the frames that follow.
 */
#include "SimulatedPlate.h"

#include <algorithm>
#include <cmath>

namespace talvon::sim {

namespace {

// Opcodes the firmware knows; commandLength() gives each one's full length with parameters, or 0
// when the setup turns it off.
constexpr std::uint8_t kStop = 0x0A;
constexpr std::uint8_t kReset = 0x01;
constexpr std::uint8_t kInformation = 0x02;
constexpr std::uint8_t kEprom = 0x03;
constexpr std::uint8_t kStartTraditional = 0x06;
constexpr std::uint8_t kSyncMode = 0x0D;
constexpr std::uint8_t kExtendedInformation = 0x11;
constexpr std::uint8_t kStartChecksummed = 0x12;

// One-byte answers; kCommandTimedOut is sent only when a start command never got all its bytes.
constexpr std::uint8_t kAcknowledged = 0x01;
constexpr std::uint8_t kRefused = 0x00;
constexpr std::uint8_t kCommandTimedOut = 0xFD;

constexpr std::uint16_t kExtendedLayout = 2;
// Past this many journal entries no frames are recorded, and stopStream() no longer marks lost
// ones.
constexpr std::size_t kJournalLimit = 200000;

// A sync master starts a new sync period after this many frames; free-running counters wrap.
constexpr std::uint32_t kTraditionalSyncPeriod = 208;
constexpr std::uint32_t kChecksummedSyncPeriod = 2000;
// A traditional frame carries its counter as one byte and a checksummed frame as a 16-bit word, so
// these wraps match those casts.
constexpr std::uint32_t kTraditionalWrap = 256;
constexpr std::uint32_t kChecksummedWrap = 65536;

// Little-endian: 0x1234 puts 0x34 at `at` and 0x12 at `at + 1`. The caller must size `bytes` to
// cover both.
void putWord(Bytes& bytes, std::size_t at, std::uint16_t value)
{
    bytes[at] = static_cast<std::uint8_t>(value & 0xFF);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

// Always fills 16 bytes, so a longer serial is cut and "AB" is followed by 14 spaces.
void putSerial(Bytes& bytes, std::size_t at, const std::string& serial)
{
    for (std::size_t i = 0; i < 16; ++i)
        bytes[at + i] = static_cast<std::uint8_t>(i < serial.size() ? serial[i] : ' ');
}

} // namespace

// Period in nanoseconds: rate 100 and skew 0 give 1e7, and a skew of 100 ppm shortens it to about
// 9,999,000. The fault generator takes the seed XORed with a constant, so it differs from the
// noise generator.
SimulatedPlate::SimulatedPlate(const PlateSetup& setup, const std::string& serial, std::uint64_t seed)
    : setup(setup)
    , serial(serial)
    , calibration(setup.signals, setup.widthMm, setup.heightMm)
    , noiseSource(seed)
    , faultSource(seed ^ 0x9E3779B97F4A7C15ULL)
    , filtrdBusyLeft(setup.filtrdBusy)
    , period(1e9 / setup.rate / (1 + setup.skewPpm * 1e-6))
{
    // Configured EPROM text is used verbatim after the lead byte; otherwise it comes from the
    // calibration.
    epromBytes = setup.epromText ? kEpromLeadByte + *setup.epromText : calibration.epromText(setup.calibration, serial);
}

// Commands.

std::size_t SimulatedPlate::commandLength(std::uint8_t command) const
{
    switch (command) {
    case kStop:
    case kReset:
    case kInformation:
    case kEprom:
        return 1;
    case kExtendedInformation:
        return setup.extendedInfo == ExtendedInfo::None ? 0 : 1;
    case kSyncMode:
        return setup.syncCapable ? 2 : 0;
    case kStartTraditional:
        return setup.longCommands ? 3 : 2;
    case kStartChecksummed:
        // Lengths include the opcode, so a checksummed start is 3 bytes, or 4 with long commands.
        return setup.checksum ? (setup.longCommands ? 4 : 3) : 0;
    default:
        return 0;
    }
}

void SimulatedPlate::receive(const Bytes& bytes, Nanos now)
{
    // A hung plate drops all input; nothing is buffered for later.
    if (hung)
        return;
    inbox.insert(inbox.end(), bytes.begin(), bytes.end());
    while (!inbox.empty()) {
        const std::size_t length = commandLength(inbox.front());
        // An unknown leading byte is dropped on its own, so parsing resynchronises on the next
        // byte.
        if (length == 0) { // not a command this firmware knows
            inbox.erase(inbox.begin());
            continue;
        }
        if (inbox.size() < length) {
            // A partial command arms the deadline, and every receive that still leaves it partial
            // moves the deadline again.
            inboxDeadline = now + secondsToNanos(setup.byteTimeoutMs / 1000);
            return;
        }
        const Bytes command(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(length));
        inbox.erase(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(length));
        runCommand(command, now);
    }
    inboxDeadline = kNever;
}

// Runs only from handleEvent() once the deadline set for a partial command passes, so the inbox is
// not empty here.
void SimulatedPlate::giveUpCommand(Nanos now)
{
    // A start command still waiting for its last parameter byte times out.
    if (inbox.front() == kStartTraditional || inbox.front() == kStartChecksummed)
        reply({kCommandTimedOut}, now);
    inbox.clear();
    inboxDeadline = kNever;
}

void SimulatedPlate::runCommand(const Bytes& command, Nanos now)
{
    // Counted before any check, so refused and ignored commands count too.
    ++counters.commands;
    switch (command[0]) {
    case kStop:
        stopStream();
        reply({kAcknowledged}, now);
        break;
    case kReset:
        stopStream();
        role = SyncRole::None;
        reply({kAcknowledged}, now);
        break;
    case kInformation:
        reply(informationReply(), now);
        break;
    case kExtendedInformation:
        reply(extendedInformationReply(), now);
        break;
    case kEprom:
        reply(Bytes(epromBytes.begin(), epromBytes.end()), now);
        break;
    case kSyncMode:
        // Parameter 1 makes a sync master and 2 a slave; any other value is refused and the role
        // is kept.
        if (command[1] == 1 || command[1] == 2) {
            role = command[1] == 1 ? SyncRole::Master : SyncRole::Slave;
            reply({kAcknowledged}, now);
        } else {
            reply({kRefused}, now);
        }
        break;
    case kStartTraditional:
        // A configured refusal always wins. Otherwise the first filtrdBusy starts get the busy
        // reply: with 2, the third start streams.
        if (setup.filtrdReply != kAcknowledged) {
            reply({static_cast<std::uint8_t>(setup.filtrdReply)}, now);
        } else if (filtrdBusyLeft > 0) {
            --filtrdBusyLeft;
            reply({static_cast<std::uint8_t>(setup.filtrdBusyReply)}, now);
        } else {
            reply({kAcknowledged}, now);
            startStream(Stream::Traditional, 1, now);
        }
        break;
    case kStartChecksummed:
        // The second byte must repeat the opcode, or the command is dropped with no reply. The
        // third byte sets frames per burst, with 0 raised to 1.
        if (command[1] != kStartChecksummed)
            break;
        reply({kAcknowledged}, now);
        startStream(Stream::Checksummed, std::max<int>(1, command[2]), now);
        break;
    }
}

Bytes SimulatedPlate::informationReply() const
{
    // Byte 0 stays zero; then come firmware (1–2), EPROM size (3–4), rate (5–6), signal count (7)
    // and the serial (8–23).
    Bytes bytes(24, 0);
    putWord(bytes, 1, static_cast<std::uint16_t>(setup.firmware));
    putWord(bytes, 3, static_cast<std::uint16_t>(epromBytes.size()));
    putWord(bytes, 5, static_cast<std::uint16_t>(setup.reportedRate));
    bytes[7] = static_cast<std::uint8_t>(setup.reportedSignals);
    putSerial(bytes, 8, serial);
    return bytes;
}

Bytes SimulatedPlate::extendedInformationReply() const
{
    Bytes bytes(26, 0);
    // An unsupported reply carries only its code in bytes 1–2; the remaining bytes are zero.
    if (setup.extendedInfo == ExtendedInfo::Unsupported) {
        putWord(bytes, 1, static_cast<std::uint16_t>(setup.unsupportedCode));
        return bytes;
    }
    putWord(bytes, 1, kExtendedLayout);
    putWord(bytes, 3, static_cast<std::uint16_t>(setup.firmware));
    putWord(bytes, 5, static_cast<std::uint16_t>(epromBytes.size()));
    putWord(bytes, 7, static_cast<std::uint16_t>(setup.reportedRate));
    bytes[9] = static_cast<std::uint8_t>(setup.reportedSignals);
    putSerial(bytes, 10, serial);
    return bytes;
}

void SimulatedPlate::reply(const Bytes& bytes, Nanos now)
{
    emit(bytes, now + secondsToNanos(setup.replyDelayMs / 1000), now);
}

// Output leaves at `at`, or at the end of a stall, in the order it was made.
void SimulatedPlate::emit(const Bytes& bytes, Nanos at, Nanos now)
{
    // A stall holds back every output, replies and frames alike, until it ends.
    at = std::max(at, stalledUntil);
    // Output is sent at once only when due and nothing waits, so it never overtakes earlier queued
    // output.
    if (at <= now && outbox.empty()) {
        if (send)
            send(bytes);
        return;
    }
    // upper_bound places an entry after others with the same time, keeping creation order for
    // ties.
    auto place = std::upper_bound(outbox.begin(), outbox.end(), at,
        [](Nanos time, const std::pair<Nanos, Bytes>& entry) { return time < entry.first; });
    outbox.insert(place, {at, bytes});
}

// Streaming.

void SimulatedPlate::startStream(Stream mode, int framesPerBurst, Nanos now)
{
    stopStream();
    stream = mode;
    pacing = framesPerBurst;
    counter = 0;
    counterReset = false;
    leadingDelimiter = true;
    // The first frame comes on the plate's own clock; a sync pulse may move the clock later.
    const double phase = setup.phaseUs * 1000;
    const double from = static_cast<double>(now) + setup.startDelayMs * 1e6;
    // The first tick is the first phase-grid point at or after now plus the start delay: period
    // 1e7, phase 0, now 25,000,000 give index 3 and anchor 30,000,000.
    const double index = std::max(0.0, std::ceil((from - phase) / period));
    clockAnchor = std::llround(phase + index * period);
    ticks = 0;
}

// The frames of an unfinished burst never leave the plate: after a stop only its answer comes.
void SimulatedPlate::stopStream()
{
    // Frames waiting in the burst count as lost, and the newest journal entries not yet marked are
    // flagged, one per pending frame.
    counters.framesLost += static_cast<std::uint64_t>(burstFrames);
    if (journalOn && frames.size() < kJournalLimit) {
        for (auto frame = frames.rbegin(); frame != frames.rend() && burstFrames > 0; ++frame) {
            if (!frame->lost) {
                frame->lost = true;
                --burstFrames;
            }
        }
    }
    burst.clear();
    burstFrames = 0;
    stream = Stream::Off;
}

void SimulatedPlate::flushBurst(Nanos now)
{
    // Closes the burst with its end byte and emits it as one piece at `now`.
    burst.push_back(kBurstEnd);
    emit(burst, now, now);
    counters.framesSent += static_cast<std::uint64_t>(burstFrames);
    burst.clear();
    burstFrames = 0;
}

Nanos SimulatedPlate::tickTime(std::int64_t index) const
{
    // Each tick is computed from the anchor, not summed, so rounding does not build up over long
    // streams.
    return clockAnchor + std::llround(static_cast<double>(index) * period);
}

void SimulatedPlate::syncPulse(Nanos t)
{
    if (stream == Stream::Off || hung)
        return;
    // A pulse makes the next frame due at `t`, and its counter restarts at 0.
    clockAnchor = t;
    ticks = 0;
    counterReset = true;
}

Nanos SimulatedPlate::nextEventTime() const
{
    // Earliest of the partial-command deadline, the first queued output and the next tick; kNever
    // when none apply.
    Nanos next = inboxDeadline;
    if (!outbox.empty())
        next = std::min(next, outbox.front().first);
    if (stream != Stream::Off && !hung)
        next = std::min(next, tickTime(ticks));
    return next;
}

bool SimulatedPlate::handleEvent(Nanos t)
{
    // Makes at most one frame per call, so callers call again until nextEventTime() moves past
    // `t`. Returns true when a sync master's frame opens a new period.
    while (!outbox.empty() && outbox.front().first <= t) {
        if (send)
            send(outbox.front().second);
        outbox.pop_front();
    }
    if (inboxDeadline <= t)
        giveUpCommand(t);
    if (stream == Stream::Off || hung || tickTime(ticks) > t)
        return false;
    ++ticks;
    return produceFrame(t);
}

Channels SimulatedPlate::measure(Nanos t)
{
    Channels measured = person.load(t);
    const double seconds = nanosToSeconds(t);
    for (std::size_t i = 0; i < measured.size(); ++i)
        measured[i] += setup.offset[i] + setup.drift[i] * seconds + setup.noise[i] * gaussian(noiseSource);
    return measured;
}

bool SimulatedPlate::produceFrame(Nanos t)
{
    // A reset requested by a sync pulse is applied here, at the next frame.
    if (counterReset) {
        counter = 0;
        counterReset = false;
    }
    const std::uint32_t sequence = counter;
    const bool checksummed = stream == Stream::Checksummed;
    // A master wraps at its sync period, so a traditional master counts 0 to 207 and then starts a
    // new period at 0.
    const std::uint32_t wrap = role == SyncRole::Master ? (checksummed ? kChecksummedSyncPeriod : kTraditionalSyncPeriod)
                                                        : (checksummed ? kChecksummedWrap : kTraditionalWrap);
    counter = (counter + 1) % wrap;
    const bool periodStarts = role == SyncRole::Master && sequence == 0;

    const Channels measured = measure(t);
    const std::vector<std::uint16_t> raw = calibration.rawValues(measured);
    // Lost frames still use a counter value and are journaled, so the receiver sees a gap in the
    // sequence.
    const bool lost = loseLeft > 0;
    if (journalOn && frames.size() < kJournalLimit)
        frames.push_back({t, sequence, checksummed, lost, measured, raw});
    if (lost) {
        --loseLeft;
        ++counters.framesLost;
        return periodStarts;
    }

    Bytes frame;
    if (checksummed) {
        const std::uint16_t crcError = badCrcLeft > 0 ? 0x0001 : 0;
        if (badCrcLeft > 0) {
            --badCrcLeft;
            ++counters.badCrcFrames;
        }
        appendChecksumFrame(frame, checksumPayload(static_cast<std::uint16_t>(sequence), raw), crcError);
    } else {
        // The delimiter comes only before the first traditional frame after a start.
        if (leadingDelimiter)
            frame.push_back(kFrameDelimiter);
        appendTraditionalFrame(frame, traditionalPayload(static_cast<std::uint8_t>(sequence), raw));
    }
    leadingDelimiter = false;
    applyByteFaults(frame);

    // Checksummed frames wait in the burst until `pacing` frames are there; traditional frames go
    // out one at a time.
    if (checksummed) {
        burst.insert(burst.end(), frame.begin(), frame.end());
        if (++burstFrames >= pacing)
            flushBurst(t);
    } else {
        emit(frame, t, t);
        ++counters.framesSent;
    }
    return periodStarts;
}

// Faults.

void SimulatedPlate::applyByteFaults(Bytes& frame)
{
    // Faults start mid-frame and continue from byte 0 of the next frame: dropping 10 bytes from
    // 8-byte frames removes 4 here and leaves 6 for the next frame.
    const std::size_t middle = frame.size() / 2;
    if (insertLeft > 0) {
        Bytes extra(insertLeft);
        for (std::uint8_t& byte : extra)
            byte = static_cast<std::uint8_t>(faultSource());
        frame.insert(frame.begin() + static_cast<std::ptrdiff_t>(middle), extra.begin(), extra.end());
        counters.bytesInserted += insertLeft;
        insertLeft = 0;
    }
    if (corruptLeft > 0) {
        std::size_t from = corrupting ? 0 : middle;
        for (; from < frame.size() && corruptLeft > 0; ++from, --corruptLeft) {
            // Flips only the lowest bit of each affected byte.
            frame[from] ^= 0x01;
            ++counters.bytesCorrupted;
        }
        corrupting = corruptLeft > 0;
    }
    if (dropLeft > 0) {
        const std::size_t from = dropping ? 0 : middle;
        const std::size_t count = std::min<std::size_t>(dropLeft, frame.size() - from);
        frame.erase(frame.begin() + static_cast<std::ptrdiff_t>(from), frame.begin() + static_cast<std::ptrdiff_t>(from + count));
        dropLeft -= count;
        counters.bytesDropped += count;
        dropping = dropLeft > 0;
    }
}

std::string SimulatedPlate::applyFault(const SimCommand& command, Nanos now)
{
    const std::string& action = command.action;
    // Counts add up across calls. A stall runs from the later of now and the current stall's end.
    if (action == "drop")
        dropLeft += static_cast<std::uint64_t>(command.value("bytes"));
    else if (action == "insert")
        insertLeft += static_cast<std::uint64_t>(command.value("bytes"));
    else if (action == "corrupt")
        corruptLeft += static_cast<std::uint64_t>(command.value("bytes"));
    else if (action == "badcrc")
        badCrcLeft += static_cast<std::uint64_t>(command.value("frames"));
    else if (action == "lose")
        loseLeft += static_cast<std::uint64_t>(command.value("frames"));
    else if (action == "stall")
        stalledUntil = std::max(stalledUntil, now) + secondsToNanos(command.value("ms") / 1000);
    else
        return "'" + action + "' is not a stream fault";
    // An empty string means the fault was accepted.
    return {};
}

void SimulatedPlate::setHung(bool hang)
{
    if (hang) {
        // Hanging throws away the current burst, queued output and partial input.
        stopStream();
        outbox.clear();
        inbox.clear();
        inboxDeadline = kNever;
    }
    // Only coming back from a hang clears the sync role.
    if (!hang && hung)
        role = SyncRole::None;
    hung = hang;
}

void SimulatedPlate::powerOff()
{
    // Clears the stream and queues as a hang does, then leaves the plate running with faults, busy
    // replies, counter and stall all reset.
    setHung(true);
    hung = false;
    role = SyncRole::None;
    counter = 0;
    stalledUntil = 0;
    filtrdBusyLeft = setup.filtrdBusy;
    dropLeft = insertLeft = corruptLeft = badCrcLeft = loseLeft = 0;
    dropping = corrupting = false;
}

} // namespace talvon::sim
