#pragma once

#include "CUsbDevice.h"
#include "ScopedDeviceSettings.h"

#include <vector>

// Makes plate one of two signals and two channels whose frames a test puts straight into its
// decoded buffer. Channel 0 = 0.5 a - 0.25 b, channel 1 (FZ) = 0.125 a + 2 b, with a and b the
// raw values about 0x8000.
void makeTestPlate(CUsbDevice& plate, bool checksummed, bool master);
// Puts one frame into a test plate's decoded buffer; a and b are offsets from 0x8000.
void pushFrame(CUsbDevice& plate, int sequence, int a, int b);

// A test plate with helpers.
class TestPlate
{
public:
    explicit TestPlate(bool checksummed = false, bool master = true);

    void push(int sequence, int a, int b) { pushFrame(plate, sequence, a, b); }
    // Pushes traditional frames with the given sequence bytes, each with a = its position.
    void pushSequence(const std::vector<int>& bytes);
    // One call of ProcessSamples: the values, or none.
    std::vector<double> process();
    // Processes everything buffered; the number of samples that came out.
    int processAll();

    CUsbDevice plate {LibraryContext()};
    int pushed = 0;
};
