/*
 * Restart fills the whole arrays, while MostEmptyReads and Faulted look only at the first `plates`
 * entries. A fault needs both limits passed at once: 6 empty passes over 3200 ms fault, and 6 over
 * 3000 ms do not.
 */
#include "SilenceWatch.h"

#include <algorithm>
#include <iterator>

void SilenceWatch::Restart(DWORD now)
{
    std::fill(std::begin(emptyReads), std::end(emptyReads), 0);
    std::fill(std::begin(lastDataTick), std::end(lastDataTick), now);
}

int SilenceWatch::MostEmptyReads(int plates) const
{
    return plates <= 0 ? 0 : *std::max_element(emptyReads, emptyReads + plates);
}

bool SilenceWatch::Faulted(int plates, DWORD now) const
{
    for (int i = 0; i < plates; ++i) {
        // Unsigned subtraction keeps the difference right across a wrap of the tick counter.
        const DWORD elapsed = now - lastDataTick[i];
        if (emptyReads[i] > FaultEmptyReads && elapsed > FaultNoDataMs) {
            context.LogMessage("DEVICE FAULT: Got too many empty blocks in a row: %d, %u ms, setting faulted flag", emptyReads[i], elapsed);
            return true;
        }
    }
    return false;
}
