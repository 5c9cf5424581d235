/*
 * Builds a simulated plate's calibration and writes it out as EPROM text. The constructor fills a
 * matrix with one row per channel and one column per signal, each entry a per-channel gain times a
 * cross-talk share, and computes its pseudo-inverse once. rawValues maps wanted channel values
 * through that inverse to 16-bit counts centred on 0x8000. epromText writes the same matrix as
 * text, with the fault named by the variant, if any. Only the constructor writes matrix and
 * inverse, so the counts and the text always describe the same coefficients.
 */
#include "PlateCalibration.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace talvon::sim {

namespace {

// Counts per channel unit differ by channel, as they do on a real plate.
constexpr std::array<double, 6> kGains = {0.0612, 0.0587, 0.2453, 0.04118, 0.03874, 0.00931};

// Cross-talk between the signals, deliberately not symmetric.
constexpr double kCrossTalk[6][6] = {
    {1.0, 0.012, -0.008, 0.004, 0.015, -0.006},
    {-0.010, 1.0, 0.006, -0.013, 0.003, 0.009},
    {0.018, -0.014, 1.0, 0.007, -0.005, 0.011},
    {0.005, 0.021, -0.009, 1.0, 0.008, -0.004},
    {-0.017, 0.006, 0.012, -0.006, 1.0, 0.010},
    {0.009, -0.011, 0.004, 0.013, -0.007, 1.0},
};

std::string formatNumber(double value)
{
    char text[32];
    // Nine significant digits are enough for a single-precision coefficient to read back as the
    // same float.
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

// The number with `zeros` leading zeros: long, yet still the same number.
std::string zeroPadded(double value, std::size_t zeros)
{
    std::string text = formatNumber(value);
    // The zeros go after a minus sign, so -0.0612 with 3 zeros becomes -0000.0612, which is still
    // the same number.
    text.insert(text[0] == '-' ? 1 : 0, zeros, '0');
    return text;
}

} // namespace

const std::array<const char*, 6>& PlateCalibration::channelNames()
{
    // The order follows the matrix rows, so row 2 is FZ, the row that the NoFz variant renames.
    static const std::array<const char*, 6> names = {"FX", "FY", "FZ", "MX", "MY", "MZ"};
    return names;
}

PlateCalibration::PlateCalibration(int signals, int widthMm, int heightMm)
    : matrix(6, signals)
    , width(widthMm)
    , height(heightMm)
{
    for (int channel = 0; channel < 6; ++channel) {
        for (int signal = 0; signal < signals; ++signal) {
            // Signals beyond the sixth (extra bridges) add a little to every channel.
            const double share = signal < 6 ? kCrossTalk[channel][signal] : 0.01 * ((channel + signal) % 3 - 1) + 0.004;
            // Narrowing to float before storing makes each double coefficient exactly the
            // single-precision value that the text carries, so rawValues inverts the same numbers
            // that epromText writes.
            matrix(channel, signal) = static_cast<float>(kGains[channel] * share);
        }
    }
    // With more signals than channels the system is underdetermined. The pseudo-inverse picks the
    // least-squares, smallest-norm counts, and it is computed here once so that rawValues is only
    // a multiply.
    inverse = matrix.completeOrthogonalDecomposition().pseudoInverse();
}

std::vector<std::uint16_t> PlateCalibration::rawValues(const Channels& channels) const
{
    // The Map views the six doubles in place as an Eigen column vector, without copying them.
    const Eigen::Map<const Eigen::Matrix<double, 6, 1>> wanted(channels.data());
    const Eigen::VectorXd counts = inverse * wanted;
    std::vector<std::uint16_t> raw(static_cast<std::size_t>(counts.size()));
    for (Eigen::Index i = 0; i < counts.size(); ++i) {
        // Counts are offsets around mid-scale 0x8000. Clamping keeps values out of range from
        // wrapping in the cast: a count of 40000 gives 72768, which becomes 65535.
        const double value = std::clamp(std::round(0x8000 + counts(i)), 0.0, 65535.0);
        raw[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(value);
    }
    return raw;
}

std::string PlateCalibration::epromText(CalibrationVariant variant, const std::string& serial) const
{
    std::ostringstream text;
    text << kEpromLeadByte << "TALVON force plate " << serial << "\r\n";
    text << "Calibrated 2024-03-18\r\n";
    if (variant != CalibrationVariant::NoMatrix) {
        text << "[Calibration matrix]\r\n";
        // TooManyRows adds rows 6 to 16, named X6 to X16 and filled with zeros.
        const int rows = variant == CalibrationVariant::TooManyRows ? 17 : 6;
        // ShortRows caps every row at 4 numbers, or fewer when the plate has fewer signals.
        const int numbers = variant == CalibrationVariant::ShortRows ? std::min(4, signals()) : signals();
        for (int row = 0; row < rows; ++row) {
            if (row < 6)
                text << (variant == CalibrationVariant::NoFz && row == 2 ? "FN" : channelNames()[static_cast<std::size_t>(row)]);
            else
                text << "X" << row;
            for (int signal = 0; signal < numbers; ++signal) {
                text << ' ';
                // Each fault touches one spot: BadNumber spoils only the second number of the FZ
                // row, and LongLine pads only the FX row.
                if (variant == CalibrationVariant::BadNumber && row == 2 && signal == 1)
                    text << "7.5e+x";
                else if (variant == CalibrationVariant::LongLine && row == 0)
                    text << zeroPadded(matrix(row, signal), 200);
                else
                    text << formatNumber(row < 6 ? matrix(row, signal) : 0.0);
            }
            text << "\r\n";
        }
    }
    // Width and height are written in millimetres after the matrix section.
    if (variant != CalibrationVariant::NoDimensions)
        text << "[Dimensions]\r\n" << width << ' ' << height << "\r\n";
    return text.str();
}

} // namespace talvon::sim
