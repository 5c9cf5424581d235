/*
 * Turns each traditional frame's 8-bit sequence byte into an extended frame count and finds frames
 * missing from it. Update tells an 8-bit wrap from a sync rollover by the last byte, keeps the
 * count still until the first rollover, and books a slave's small rollover skip as pending fills.
 * Check calls Update; on a gap it winds the sequence back, books the missing frames and opens a
 * fill period, after which gap checks pause for a hold-off. The caller then calls TakeFill per
 * missing frame and passes the same byte again.
 */
#include "FrameSequence.h"


namespace {

// A fill period lasts sampleRate × fillSeconds frames, 2500 at 1000 a second; after it, gap checks
// pause for gapHoldOffFrames frames.
constexpr double fillSeconds = 2.5;
constexpr int gapHoldOffFrames = 1000;
// A step back of the sequence byte from above this is an 8-bit wrap; from here or below, a sync
// rollover.
constexpr int wrapThreshold = 210;
constexpr int rolloverPeriod = FrameSequence::RolloverPeriod;

} // namespace

int FrameSequence::Update(std::uint8_t byte, const char* serial, bool master)
{
    const int last = state.lastSequenceByte;
    int step = byte - last;
    if (byte < last) {
        // Example: last 250 and byte 4 is a wrap, so the step is 4 - 250 + 256 = 10.
        if (last > wrapThreshold) {
            step += 256;
            ++state.wraps;
        } else {
            const char* role = master ? " - master" : "";
            if (last >= rolloverPeriod)
                context.LogDiagnostic("DIAG: late rollover value of %d from %s%s", last, serial, role);
            // Example: last 207 and byte 1 give a step of 2; a slave books one frame for filling
            // and steps by 1, while a master steps by 2 and logs it.
            step = byte - last + rolloverPeriod;
            if (step < 0)
                context.LogDiagnostic("DIAG: diff value %d less than zero", step);
            state.wraps = 0;
            if (state.rollovers == 0) {
                context.LogDiagnostic("DIAG: first rollover for %s%s", serial, role);
                // The sequence stays still until the first rollover, so counting starts there.
                step = 0;
            } else {
                if (!master && step >= 2 && step <= 4) {
                    state.pendingFill += step - 1;
                    context.LogDiagnostic("DIAG: Setting seq filling for slave by %d to now %d", step - 1, state.pendingFill);
                    step = 1;
                }
                if (step == 1)
                    context.LogDiagnostic("DIAG: rollover for device %s @ current seq %d/%d", serial, state.sequence, state.sequence + 1);
                else
                    context.LogDiagnostic("DIAG: rollover for device %s @ current seq %d/%d *** %d", serial, state.sequence, state.sequence + step, step);
            }
            ++state.rollovers;
        }
    }
    // A step that is a multiple of 32 counts as step / 32: 64 counts as 2, and 0 stays 0.
    if (step % 32 == 0)
        step /= 32;
    state.lastSequenceByte = byte;
    if (state.rollovers > 0)
        state.sequence += step;
    return state.sequence;
}

bool FrameSequence::Check(std::uint8_t byte, const char* serial, bool master, double sampleRate)
{
    const int previous = state.sequence;
    const std::uint8_t previousByte = state.lastSequenceByte;
    const int now = Update(byte, serial, master);
    const int gap = now - previous;
    if (state.gapHoldOff > 0) {
        --state.gapHoldOff;
    } else if (gap > 1 && previous != 0 && state.rollovers > 0) {
        context.LogDiagnostic("DIAG: %s missing %d sequences: currentSeqNumber=%d, nowSeqNumber=%d, newSeqNumPeek=%d, prevSeqNumPeek=%d",
            master ? "Master" : "Slave", gap - 1, previous, now, byte, previousByte);
        // The frame comes again once the gap is filled; the fills and its second pass advance the
        // sequence by the gap, so this pass must not.
        state.lastSequenceByte = static_cast<std::uint8_t>(byte - 1);
        state.sequence = previous;
        state.pendingFill += gap - 1;
        if (!state.filling) {
            state.filling = true;
            state.fillCountdown = static_cast<int>(sampleRate * fillSeconds);
        }
        return true;
    } else if (state.filling && --state.fillCountdown <= 0) {
        state.fillCountdown = 0;
        state.gapHoldOff = gapHoldOffFrames;
        state.filling = false;
    }
    return false;
}
