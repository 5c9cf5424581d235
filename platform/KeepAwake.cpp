/*
 * Each thread's requested execution state lives in a thread-local value that starts as
 * ES_CONTINUOUS.
 */
#include "KeepAwake.h"

namespace {

constexpr EXECUTION_STATE knownFlags = ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED | ES_AWAYMODE_REQUIRED | ES_CONTINUOUS;

thread_local EXECUTION_STATE threadState = ES_CONTINUOUS;

} // namespace

EXECUTION_STATE SetThreadExecutionState(EXECUTION_STATE flags)
{
    if ((flags & ~knownFlags) != 0)
        return 0;
    if ((flags & ES_AWAYMODE_REQUIRED) && !(flags & ES_CONTINUOUS))
        return 0;
    const EXECUTION_STATE previous = threadState;
    // A request without ES_CONTINUOUS leaves the stored state unchanged but still returns it.
    if (flags & ES_CONTINUOUS)
        threadState = flags;
    return previous;
}
