#pragma once
// The calibration text in a plate's EPROM: a "[Calibration matrix]" section with one row per
// output channel (a channel name, then one number per raw signal) and a "[Dimensions]" section
// with the plate's width and height in millimetres. The text comes from the plate (or from a
// recording), so it is read without trusting it: what would not fit the tables is not read, and
// only a number beyond single precision refuses the text.

#include "TalvonDevice.h"

#include <string>

struct CalibrationMatrix
{
    int rows = 0;
    int fzIndex = 0; // the row named FZ (case ignored), 0 when there is none
    double values[TalvonMaxChannels][TalvonMaxChannels] = {};
    char names[TalvonMaxChannels][TalvonChannelNameSize] = {}; // NUL-padded, 16 characters unterminated
};

// Reads the matrix section for a plate with `signals` raw values per frame. A row's numbers are
// read as standard stream extraction reads single-precision values: as much of a word as makes a
// number ("1" of "1,5"), the rest of the row 0 after a word that does not begin like one or that
// gives no whole number ("4e" reads as 0). Only the first 16 rows and the first 1023 characters
// of a line are read. A missing section gives no rows. False, with the reason, when the text is
// refused: a signal count outside 1..16, or a number beyond single precision.
bool ReadCalibrationMatrix(const char* text, int signals, CalibrationMatrix& matrix, std::string& problem);

// Width and height from the dimensions section; a missing section, or a value below 1 or that
// cannot be read, gives 0.
void ReadDimensions(const char* text, int& widthMM, int& heightMM);

class CUsbDevice;

// The plate's matrix, channel count and FZ index, and info's channel names, from the plate's
// EPROM text. Returns the rows read, or -1 when the text is refused (logged; the plate is marked
// refused and has no channels).
int ParseCalibrationMatrix(CUsbDevice& plate, DeviceInfo& info);
// info's width and height from the plate's EPROM text.
void ParseDimensions(CUsbDevice& plate, DeviceInfo& info);
