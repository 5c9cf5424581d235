// Reading the calibration text of a plate's EPROM: the matrix rows, channel names, dimensions, and
// the texts that are refused because they hold numbers beyond single precision.
#include "CUsbDevice.h"
#include "CalibrationText.h"
#include "DeviceLogCapture.h"
#include "PlateCalibration.h"
#include "PlateTestAccess.h"
#include "ScopedDeviceSettings.h"

#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

std::string matrixText(const std::string& rows)
{
    // The rows follow the first line and the matrix section header, so each case only varies the
    // rows.
    return "\x01Plate TP1\r\n[Calibration matrix]\r\n" + rows;
}

std::vector<std::string> names(const CalibrationMatrix& matrix)
{
    std::vector<std::string> result;
    for (int row = 0; row < matrix.rows; ++row)
        result.emplace_back(matrix.names[row], strnlen(matrix.names[row], TalvonChannelNameSize));
    return result;
}

std::vector<double> row(const CalibrationMatrix& matrix, int index, int signals)
{
    // Copies the first signals values of one matrix row.
    return std::vector<double>(matrix.values[index], matrix.values[index] + signals);
}

} // namespace

TEST(CalibrationText, ReadsThePlatesOwnTextAsTheSimulatedPlateWroteIt)
{
    for (int signals : {6, 8, 16}) {
        SCOPED_TRACE(signals);
        // The simulated plate's own calibration, with 600 by 400 dimensions, writes the text that
        // is read back.
        const talvon::sim::PlateCalibration calibration(signals, 600, 400);
        const std::string text = calibration.epromText(talvon::sim::CalibrationVariant::Standard, "TP000101");
        CalibrationMatrix matrix;
        std::string problem;
        ASSERT_TRUE(ReadCalibrationMatrix(text.c_str(), signals, matrix, problem)) << problem;
        EXPECT_EQ(names(matrix), (std::vector<std::string> {"FX", "FY", "FZ", "MX", "MY", "MZ"}));
        EXPECT_EQ(matrix.fzIndex, 2);
        // Coefficients are compared exactly, so each written value must read back unchanged.
        for (int channel = 0; channel < 6; ++channel) {
            for (int signal = 0; signal < signals; ++signal)
                EXPECT_EQ(matrix.values[channel][signal], calibration.coefficient(channel, signal));
        }
        int width = 0;
        int height = 0;
        ReadDimensions(text.c_str(), width, height);
        EXPECT_EQ(width, 600);
        EXPECT_EQ(height, 400);
    }
}

TEST(CalibrationText, RowsEndAtTheEndOfTheTextAtAHeaderOrAtAComment)
{
    struct Case
    {
        const char* name;
        std::string text;
        int signals;
        std::vector<std::string> names;
        int fzIndex;
    };
    // fzIndex is the row named FZ in either case, 0 when there is none. A comment line or a
    // bracketed header ends the rows. Names are cut to 16 characters, and a row with no numbers
    // still counts.
    const std::vector<Case> cases {
        {"three rows and a trailing newline", matrixText("FX 1 2\r\nFY 3 4\r\nFZ 5 6\r\n"), 2, {"FX", "FY", "FZ"}, 2},
        {"blank lines between rows", matrixText("A 1\n\n\n  B 2\n"), 1, {"A", "B"}, 0},
        {"the next section's header", matrixText("FX 1\r\nfz 2\r\n[Dimensions]\r\n600 400\r\n"), 1, {"FX", "fz"}, 1},
        {"a comment", matrixText("FX 1\r\n# FY 2\r\nFZ 3\r\n"), 1, {"FX"}, 0},
        {"no FZ row", matrixText("FX 1\r\nFY 2\r\n"), 1, {"FX", "FY"}, 0},
        {"no matrix section", "\x01[Dimensions]\r\n600 400\r\n", 6, {}, 0},
        {"the header alone", matrixText(""), 6, {}, 0},
        {"the header's second word running on", "\x01x[Calibration matrix]y\nFZ 1\n", 1, {"FZ"}, 0},
        {"a name of 16 characters", matrixText("ABCDEFGHIJKLMNOP 1\r\n"), 1, {"ABCDEFGHIJKLMNOP"}, 0},
        {"a name longer than 16 characters", matrixText("ABCDEFGHIJKLMNOPQRS 1\r\n"), 1, {"ABCDEFGHIJKLMNOP"}, 0},
        {"exactly 16 rows", matrixText("R0\nR1\nR2\nR3\nR4\nR5\nR6\nR7\nR8\nR9\nR10\nR11\nR12\nR13\nFZ\nR15\n"), 1,
            {"R0", "R1", "R2", "R3", "R4", "R5", "R6", "R7", "R8", "R9", "R10", "R11", "R12", "R13", "FZ", "R15"}, 14},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        CalibrationMatrix matrix;
        std::string problem;
        ASSERT_TRUE(ReadCalibrationMatrix(test.text.c_str(), test.signals, matrix, problem)) << problem;
        EXPECT_EQ(names(matrix), test.names);
        EXPECT_EQ(matrix.fzIndex, test.fzIndex);
    }
}

TEST(CalibrationText, AWordThatIsNoNumberEndsTheRowAndTheRestStaysZero)
{
    struct Case
    {
        std::string row;
        std::vector<double> values;
    };
    // Reading a row stops at the first word that is not a number. Values beyond the signal count
    // are dropped, and missing ones stay 0. The tab case expects float-rounded values, so each
    // number is kept in single precision.
    const std::vector<Case> cases {
        {"FZ 1 2 x 4", {1, 2, 0, 0}},
        {"FZ 1.5e2 -0.25 +3 .5", {150, -0.25, 3, 0.5}},
        {"FZ 1 2", {1, 2, 0, 0}},
        {"FZ 1 2 3 4 5 6", {1, 2, 3, 4}},
        {"FZ 1 2 3 4 garbage after the numbers 7.5e+x", {1, 2, 3, 4}},
        {"FZ\t0.1\t0.2  0.3\r", {0.1f, 0.2f, 0.3f, 0}},
        {"FZ", {0, 0, 0, 0}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.row);
        CalibrationMatrix matrix;
        std::string problem;
        ASSERT_TRUE(ReadCalibrationMatrix(matrixText(test.row + "\r\n").c_str(), 4, matrix, problem)) << problem;
        ASSERT_EQ(matrix.rows, 1);
        EXPECT_EQ(row(matrix, 0, 4), test.values);
    }
}

// Texts are read as far as they fit the tables and as stream extraction reads numbers; only a
// number beyond single precision, or a signal count the tables cannot hold, refuses a text.
TEST(CalibrationText, TextsAreReadAsFarAsTheyFitAndOnlyNumbersBeyondSinglePrecisionAreRefused)
{
    std::string seventeenRows;
    for (int i = 0; i < 17; ++i)
        seventeenRows += "R" + std::to_string(i) + " " + std::to_string(i) + "\r\n";
    // 1023 characters: the name, a blank and a number of 1020 digits.
    const std::string longestRow = "FX " + std::string(1019, '0') + "7";
    struct Case
    {
        const char* name;
        std::string text;
        int signals;
        bool accepted;
        int rows;
        std::vector<double> lastRow; // the first signals values of the last row read
    };
    // A line is read up to 1023 characters and the rest of a longer line is dropped, so "75" cut
    // at that point reads 7. Numbers end where stream extraction stops: "0x10" reads 0, and 1e-50
    // becomes 0. Only a value such as 1e39 or -1e400, or a signal count of 0 or 17, refuses the
    // text. A bad count is refused even when the text has no matrix.
    const std::vector<Case> cases {
        {"17 rows: the first 16 are read", matrixText(seventeenRows), 1, true, 16, {15}},
        {"a line of 1023 characters", matrixText(longestRow + "\n"), 1, true, 1, {7}},
        {"the carriage return is the 1024th character", matrixText(longestRow + "\r\nFZ 2\r\n"), 1, true, 2, {2}},
        {"a longer line: its first 1023 characters", matrixText(longestRow + "5\nFZ 2\n"), 1, true, 2, {2}},
        {"a number cut by the line's end", matrixText("FX " + std::string(1019, '0') + "75\n"), 1, true, 1, {7}},
        {"a comma ends the number and the row", matrixText("FZ 1,5 2\r\n"), 2, true, 1, {1, 0}},
        {"letters end the number", matrixText("FZ 1.5abc 2\r\n"), 2, true, 1, {1.5, 0}},
        {"a sign begins the next number", matrixText("FZ 1-2\r\n"), 2, true, 1, {1, -2}},
        {"hexadecimal reads its 0", matrixText("FZ 0x10 2\r\n"), 2, true, 1, {0, 0}},
        {"an exponent without digits reads as 0", matrixText("FZ 1 7.5e+x 3\r\n"), 3, true, 1, {1, 0, 0}},
        {"an exponent at the end reads as 0", matrixText("FZ 4e\r\n"), 1, true, 1, {0}},
        {"a sign alone", matrixText("FZ -\r\n"), 1, true, 1, {0}},
        {"two signs", matrixText("FZ +-1 2\r\n"), 2, true, 1, {0, 0}},
        {"infinity is no number", matrixText("FZ -inf\r\n"), 1, true, 1, {0}},
        {"too small for single precision", matrixText("FZ 1e-50\r\n"), 1, true, 1, {0}},
        {"the largest single-precision value", matrixText("FZ -3.4028234e38\r\n"), 1, true, 1, {-3.4028234e38f}},
        {"beyond single precision", matrixText("FZ 1 1e39\r\n"), 2, false, 0, {}},
        {"beyond double precision", matrixText("FZ -1e400\r\n"), 1, false, 0, {}},
        {"no signals", matrixText("FZ 1\r\n"), 0, false, 0, {}},
        {"17 signals", matrixText("FZ 1\r\n"), 17, false, 0, {}},
        {"16 signals", matrixText("FZ 1\r\n"), 16, true, 1, std::vector<double> {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"17 signals and no matrix", "no matrix at all", 17, false, 0, {}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        CalibrationMatrix matrix;
        std::string problem;
        EXPECT_EQ(ReadCalibrationMatrix(test.text.c_str(), test.signals, matrix, problem), test.accepted) << problem;
        // problem is filled exactly when the text is refused. A refused text leaves no rows.
        EXPECT_EQ(problem.empty(), test.accepted);
        ASSERT_EQ(matrix.rows, test.rows);
        if (test.rows > 0) {
            EXPECT_EQ(row(matrix, test.rows - 1, test.signals), test.lastRow);
        }
    }
}

TEST(CalibrationText, DimensionsAreTwoPositiveIntegers)
{
    struct Case
    {
        const char* text;
        int width;
        int height;
    };
    // A value that is not a positive integer reads as 0. A failure on the width leaves both at 0,
    // while "600.5" stops after 600 and leaves the height 0. The numbers may follow blank lines
    // and a plus sign.
    const std::vector<Case> cases {
        {"[Dimensions]\r\n600 400\r\n", 600, 400},
        {"x\r\n[Dimensions]\n  +500\n\n 300 [Other]", 500, 300},
        {"[Dimensions]\r\n0 -5\r\n", 0, 0},
        {"[Dimensions]\r\n600\r\n", 600, 0},
        {"[Dimensions]\r\n600.5 400\r\n", 600, 0},
        {"[Dimensions]\r\nwide 400\r\n", 0, 0},
        {"[Dimensions]\r\n99999999999 400\r\n", 0, 0},
        {"no dimensions", 0, 0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.text);
        // Both outputs start at -1, so each case shows ReadDimensions writes both, 0 where nothing
        // valid is read.
        int width = -1;
        int height = -1;
        ReadDimensions(test.text, width, height);
        EXPECT_EQ(width, test.width);
        EXPECT_EQ(height, test.height);
    }
}

TEST(CalibrationText, APlateTakesItsMatrixAndNamesOrIsRefusedWithAnErrorLine)
{
    DeviceLogCapture log;
    CUsbDevice plate {LibraryContext()};
    std::strcpy(PlateTestAccess::Identity(plate).serial, "TP000101");
    // The signal count is set to 2 to match the two values on each row.
    PlateTestAccess::Identity(plate).signals = 2;
    const std::string good = matrixText("FX 1 2\r\nFZ 3 4\r\n");
    PlateTestAccess::SetEprom(plate, good);
    DeviceInfo info {};
    std::memset(info.channelNames[2], 'x', TalvonChannelNameSize);
    // Returns the number of rows read, 2. The plate's decoding takes the channel count, FZ's row 1
    // and the matrix values.
    EXPECT_EQ(ParseCalibrationMatrix(plate, info), 2);
    EXPECT_EQ(plate.Decoding().channelCount, 2);
    EXPECT_EQ(plate.Decoding().fzIndex, 1);
    EXPECT_EQ(plate.Decoding().matrix[1][1], 4.0);
    EXPECT_STREQ(info.channelNames[1], "FZ");
    EXPECT_EQ(info.channelNames[2][0], 'x') << "only the rows read are written";
    EXPECT_FALSE(plate.Identity().refused);

    const std::string bad = matrixText("FX 1 2\r\nFZ 3 4e39\r\n");
    PlateTestAccess::SetEprom(plate, bad);
    // One value beyond single precision refuses the whole text. The return is -1, the decoding is
    // cleared to no channels and a zero matrix, the plate is marked refused, and one error line
    // names the serial and the row.
    EXPECT_EQ(ParseCalibrationMatrix(plate, info), -1);
    EXPECT_EQ(plate.Decoding().channelCount, 0);
    EXPECT_EQ(plate.Decoding().matrix[0][0], 0.0);
    EXPECT_TRUE(plate.Identity().refused);
    EXPECT_EQ(log.lines(), std::vector<std::string> {"ERROR: TP000101 calibration text refused: row FZ holds a number beyond single precision"});
}
