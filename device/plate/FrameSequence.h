#pragma once
// The extended sequence number of a plate's traditional frames. Their sequence byte counts the
// frames since the last sync pulse, which comes every RolloverPeriod frames, and wraps at 256
// where no pulse comes; the extended number counts frames from the first rollover. A gap found
// in it is filled with copies of the last sample.

#include "DeviceContext.h"
#include <cstdint>

// The extended sequence of traditional frames and the filling of the gaps found in it.
struct PlateSequence
{
    int sequence = 0;
    int rollovers = 0;
    int wraps = 0;
    std::uint8_t lastSequenceByte = 0;
    int gapHoldOff = 0;
    int pendingFill = 0;
    int fillCountdown = 0;
    bool filling = false;
};

class FrameSequence
{
public:
    // Log lines go to context, which outlives the object.
    explicit FrameSequence(const DeviceContext& context) : context(context) {}
    // Frames between two sync pulses of traditional frames: the master's sequence byte rolls over
    // with each, a slave's starts over.
    static constexpr int RolloverPeriod = 208;

    // Extends a frame's sequence byte; returns the new sequence. serial and master name the plate
    // in the log.
    int Update(std::uint8_t byte, const char* serial, bool master);
    // The check of a frame's sequence byte: true when it found a gap, whose frames are then due
    // for filling; the frame is to be read again after them. A plate delivers sampleRate frames
    // a second.
    bool Check(std::uint8_t byte, const char* serial, bool master, double sampleRate);
    // One missing frame filled.
    void TakeFill()
    {
        --state.pendingFill;
        ++state.sequence;
    }
    // Sets the sequence that aligning the plates with one another found.
    void Align(int aligned) { state.sequence = aligned; }
    void Clear() { state = {}; }
    const PlateSequence& State() const { return state; }

private:
    const DeviceContext& context;
    friend struct PlateTestAccess;

    PlateSequence state;
};
