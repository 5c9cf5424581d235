#pragma once

// How an analysis steers the recording of its test.
struct CollectionFlags
{
    // Start recording at once instead of waiting for the subject to stand still.
    bool skipStillnessWait = false;
    // The analysis ends the recording itself through checkLiveSample, so the processor's own
    // off-plate rule does not apply.
    bool handlesOffPlate = false;
};
