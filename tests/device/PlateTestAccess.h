#pragma once
// Arranges the inside of a plate for the tests of what works on it (sample processing, zeroing,
// the sync): states that only a long stream would reach otherwise. Tests read a plate through
// its read-only view.

#include "CUsbDevice.h"

#include <cstring>
#include <string>

struct PlateTestAccess
{
    static PlateIdentity& Identity(CUsbDevice& plate) { return plate.identity; }
    static PlateDecoding& Decoding(CUsbDevice& plate) { return plate.decoding; }
    static PlateSequence& SequenceState(CUsbDevice& plate) { return plate.frameSequence.state; }
    static PlateZeroing& Zeroing(CUsbDevice& plate) { return plate.conditioning.zeroing; }
    static PlateFilter& Filter(CUsbDevice& plate) { return plate.conditioning.filter; }
    static CByteRingBuffer& RawRing(CUsbDevice& plate) { return plate.rawRing; }
    static CByteRingBuffer& DecodedRing(CUsbDevice& plate) { return plate.decodedRing; }
    static void SetEprom(CUsbDevice& plate, const std::string& text)
    {
        plate.eprom.reset(new char[text.size() + 1]());
        std::memcpy(plate.eprom.get(), text.c_str(), text.size());
    }
};
