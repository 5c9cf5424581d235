#pragma once

#include <Eigen/Dense>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace talvon::sim {

// The six channels a plate measures, in calibration-row order: FX, FY, FZ (N), MX, MY, MZ (N m).
using Channels = std::array<double, 6>;

// The byte before the calibration text in a plate's EPROM.
constexpr char kEpromLeadByte = 0x01;

// How the calibration text in a plate's EPROM is written: correctly, or with one of the faults a
// library must refuse or survive.
enum class CalibrationVariant {
    Standard,
    NoMatrix,      // no matrix section
    NoDimensions,  // no dimensions section
    NoFz,          // no row named FZ
    BadNumber,     // a malformed number in the FZ row
    TooManyRows,   // 17 rows
    LongLine,      // a row longer than 1023 characters
    ShortRows,     // rows with fewer numbers than signals
};

// A plate's calibration: the matrix from raw signals (counts about 0x8000) to channels, its
// inverse, and the text that carries it.
class PlateCalibration
{
public:
    // The standard calibration of a plate with `signals` raw signals (6 to 16): unequal gains and
    // some cross-talk, every coefficient a single-precision number as the text carries it.
    PlateCalibration(int signals, int widthMm, int heightMm);

    int signals() const { return static_cast<int>(matrix.cols()); }
    double coefficient(int channel, int signal) const { return matrix(channel, signal); }

    // Raw values whose calibrated channels equal `channels` within quantisation (clamped to 16 bits).
    std::vector<std::uint16_t> rawValues(const Channels& channels) const;

    // The EPROM contents: a lead byte, then the calibration text.
    std::string epromText(CalibrationVariant variant, const std::string& serial) const;

    static const std::array<const char*, 6>& channelNames();

private:
    Eigen::MatrixXd matrix;  // channels x signals
    Eigen::MatrixXd inverse; // signals x channels
    int width;
    int height;
};

} // namespace talvon::sim
