#pragma once

#include "PlateCalibration.h"
#include "PlateFrames.h"
#include "Scenario.h"
#include "SimClock.h"
#include "Subject.h"

#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace talvon::sim {

struct PlateStats
{
    std::uint64_t framesSent = 0; // handed to the converter
    std::uint64_t framesLost = 0; // made but never sent: lost on purpose, or in a burst a stop cut short
    std::uint64_t bytesDropped = 0;
    std::uint64_t bytesInserted = 0;
    std::uint64_t bytesCorrupted = 0;
    std::uint64_t badCrcFrames = 0;
    std::uint64_t commands = 0;
};

// One frame as the plate made it, for tests that compare a decoded stream with the truth.
struct FrameRecord
{
    Nanos time;
    std::uint32_t sequence;
    bool checksummed;
    bool lost; // never sent
    Channels channels; // what the plate measured: load, offset, drift and noise
    std::vector<std::uint16_t> raw;
};

// The firmware of one plate: it answers commands, streams frames on its frame clock, numbers them,
// keeps in step with a sync master over a cable, and misbehaves when a fault is scheduled.
class SimulatedPlate
{
public:
    using Output = std::function<void(const Bytes&)>;

    SimulatedPlate(const PlateSetup& setup, const std::string& serial, std::uint64_t seed);

    // Where bytes go once they leave the plate.
    void setOutput(Output output) { send = std::move(output); }

    // Bytes from the host reach the plate at `now`.
    void receive(const Bytes& bytes, Nanos now);

    // When the plate next does something by itself (a frame, a delayed reply, giving up an
    // incomplete command, the end of a stall); kNever when nothing is due.
    Nanos nextEventTime() const;
    // Does what is due at `t`. True when a sync master began a sync period with this frame.
    bool handleEvent(Nanos t);
    // The sync master on this plate's cable began a sync period at `t`.
    void syncPulse(Nanos t);

    bool isSyncMaster() const { return role == SyncRole::Master; }
    // A slave that takes the master's sync pulses: in slave mode with its cable plugged in.
    bool followsCable() const { return role == SyncRole::Slave && cablePlugged && setup.cable != 0; }
    int cable() const { return cablePlugged ? setup.cable : 0; }

    void setCablePlugged(bool plugged) { cablePlugged = plugged; }
    // The firmware hangs (answers nothing, streams nothing) or comes back from that, reset.
    void setHung(bool hung);
    // Power lost: back to the state at power-on.
    void powerOff();

    Subject& subject() { return person; }
    // A stream fault for the coming frames; the reason when it cannot be applied.
    std::string applyFault(const SimCommand& command, Nanos now);

    const PlateStats& stats() const { return counters; }
    void setJournal(bool on) { journalOn = on; }
    const std::vector<FrameRecord>& journal() const { return frames; }

private:
    enum class Stream { Off, Traditional, Checksummed };
    enum class SyncRole { None, Master, Slave };

    std::size_t commandLength(std::uint8_t command) const;
    void runCommand(const Bytes& command, Nanos now);
    void giveUpCommand(Nanos now);
    void reply(const Bytes& bytes, Nanos now);
    void emit(const Bytes& bytes, Nanos at, Nanos now);
    void startStream(Stream mode, int framesPerBurst, Nanos now);
    void stopStream();
    void flushBurst(Nanos now);
    Nanos tickTime(std::int64_t index) const;
    bool produceFrame(Nanos t);
    Channels measure(Nanos t);
    void applyByteFaults(Bytes& frame);
    Bytes informationReply() const;
    Bytes extendedInformationReply() const;

    PlateSetup setup;
    std::string serial;
    PlateCalibration calibration;
    std::string epromBytes;
    Subject person;
    Output send;
    std::mt19937_64 noiseSource;
    std::mt19937_64 faultSource;
    std::normal_distribution<double> gaussian;

    // Command interpreter.
    Bytes inbox;
    Nanos inboxDeadline = kNever;
    int filtrdBusyLeft;
    std::deque<std::pair<Nanos, Bytes>> outbox; // bytes waiting for their time
    bool hung = false;

    // Streaming and sequence numbers.
    Stream stream = Stream::Off;
    SyncRole role = SyncRole::None;
    bool cablePlugged = true;
    int pacing = 1;
    Bytes burst;
    int burstFrames = 0;
    bool leadingDelimiter = false;
    double period;        // nanoseconds between frames on this plate's own clock
    Nanos clockAnchor = 0; // time of tick 0
    std::int64_t ticks = 0; // next tick's index
    std::uint32_t counter = 0;
    bool counterReset = false;

    // Scheduled faults.
    Nanos stalledUntil = 0;
    std::uint64_t dropLeft = 0;
    bool dropping = false;
    std::uint64_t insertLeft = 0;
    std::uint64_t corruptLeft = 0;
    bool corrupting = false;
    std::uint64_t badCrcLeft = 0;
    std::uint64_t loseLeft = 0;

    PlateStats counters;
    bool journalOn = false;
    std::vector<FrameRecord> frames;
};

} // namespace talvon::sim
