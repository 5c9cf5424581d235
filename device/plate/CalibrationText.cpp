/*
 * Reads a plate's EPROM text into a calibration matrix, channel names and plate dimensions, then
 * applies them to the plate and to its DeviceInfo. Letters, digits and blanks are tested by hand,
 * and numbers are read through a stream fixed to the "C" locale, so the same text reads the same
 * way under any process locale. ReadCalibrationMatrix and ReadDimensions work on the text alone.
 * ParseCalibrationMatrix and ParseDimensions pass them the plate's Eprom() and signal count, then
 * write the results back into the plate and info.
 */
#include "CalibrationText.h"

#include "CUsbDevice.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <locale>
#include <sstream>

namespace {

const char* const matrixHeader = "[Calibration matrix]";
const char* const dimensionsHeader = "[Dimensions]";
constexpr long longestLine = 1023;

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isAsciiLetterOrDigit(char c)
{
    return isDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool beginsNumber(char c)
{
    return c == '+' || c == '-' || c == '.' || isDigit(c);
}

const char* skipBlanks(const char* at, const char* end)
{
    while (at < end && isBlank(*at))
        ++at;
    return at;
}

const char* wordEnd(const char* at, const char* end)
{
    while (at < end && !isBlank(*at))
        ++at;
    return at;
}

// One number of a row as standard stream extraction reads it (in the "C" locale, whatever the
// process's): the longest start of [at, end) that looks like a number, "1" of "1,5" and "1.5" of
// "1.5abc". Sets at past it and returns the value; a start that is no whole number ("4e", "-")
// reads as 0 and fails, and so does one beyond single precision, which sets overflow.
float extractFloat(const char*& at, const char* end, bool& failed, bool& overflow)
{
    std::istringstream in(std::string(at, end));
    in.imbue(std::locale::classic());
    float value = 0;
    in >> value;
    failed = in.fail();
    // When a value is out of range, the stream stores plus or minus FLT_MAX and sets failbit. That
    // is how an overflow is told apart from a malformed number, which also fails but leaves 0.
    overflow = failed && std::fabs(value) == FLT_MAX;
    if (failed)
        return 0.0f;
    // Once the stream has hit its end, tellg returns -1, so a number that runs to the end of the
    // line moves at to end instead.
    at = in.eof() ? end : at + static_cast<std::ptrdiff_t>(in.tellg());
    return value;
}

// A decimal integer as stream extraction reads one: blanks, an optional sign, digits.
bool readInteger(const char*& at, int& value)
{
    while (*at && isBlank(*at))
        ++at;
    const bool negative = *at == '-';
    if (*at == '+' || *at == '-')
        ++at;
    if (!isDigit(*at))
        return false;
    long long number = 0;
    for (; isDigit(*at); ++at) {
        number = number * 10 + (*at - '0');
        // The cap of INT_MAX + 1 lets "-2147483648" through to become INT_MIN, and it stops long
        // long from overflowing on a long run of digits. An unsigned "2147483648" is still refused
        // at the range check below.
        if (number > static_cast<long long>(INT_MAX) + 1)
            return false;
    }
    number = negative ? -number : number;
    if (number > INT_MAX || number < INT_MIN)
        return false;
    value = static_cast<int>(number);
    return true;
}

// Skips the header, read as the words it is made of.
const char* skipWords(const char* at, int words)
{
    const char* const end = at + std::strlen(at);
    for (int i = 0; i < words; ++i)
        at = wordEnd(skipBlanks(at, end), end);
    return at;
}

bool namesFz(const char* name, const char* end)
{
    return end - name == 2 && (name[0] == 'F' || name[0] == 'f') && (name[1] == 'Z' || name[1] == 'z');
}

} // namespace

bool ReadCalibrationMatrix(const char* text, int signals, CalibrationMatrix& matrix, std::string& problem)
{
    matrix = CalibrationMatrix {};
    if (signals < 1 || signals > TalvonMaxChannels) {
        problem = "the plate reports " + std::to_string(signals) + " signals";
        return false;
    }
    const char* at = text ? std::strstr(text, matrixHeader) : nullptr;
    if (!at)
        return true;
    // "[Calibration matrix]" counts as two words, so two are skipped. "[Dimensions]" below is one
    // word.
    at = skipWords(at, 2);
    const char* const textEnd = at + std::strlen(at);
    while (matrix.rows < TalvonMaxChannels) {
        at = skipBlanks(at, textEnd);
        // Reaching the end of the text, or a line that starts with neither a letter nor a digit
        // (such as the '[' of the next section), ends the matrix without error.
        if (at == textEnd || !isAsciiLetterOrDigit(*at))
            return true;
        const char* nextLine = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(textEnd - at)));
        nextLine = nextLine ? nextLine : textEnd;
        // A longer line is read as its first characters; the rest of it is not read.
        const char* const lineEnd = at + std::min<std::ptrdiff_t>(nextLine - at, longestLine);
        const char* nameEnd = wordEnd(at, lineEnd);
        const int row = matrix.rows;
        // strncpy pads the name with NULs, cuts off anything longer and leaves a 16-character name
        // unterminated.
        std::strncpy(matrix.names[row], std::string(at, nameEnd).c_str(), TalvonChannelNameSize);
        // A later FZ row replaces an earlier one. With no FZ row, fzIndex keeps the 0 set by the
        // reset above.
        if (namesFz(at, nameEnd))
            matrix.fzIndex = row;
        const char* number = skipBlanks(nameEnd, lineEnd);
        bool failed = false;
        // Values that are not read keep the 0 from the reset. For example, with 3 signals the row
        // "FX 1 abc 3" gives 1, 0, 0, because "abc" does not begin like a number.
        for (int j = 0; j < signals && !failed && number < lineEnd && beginsNumber(*number); ++j) {
            bool overflow = false;
            matrix.values[row][j] = extractFloat(number, lineEnd, failed, overflow);
            if (overflow) {
                problem = "row " + std::string(at, nameEnd) + " holds a number beyond single precision";
                return false;
            }
            number = skipBlanks(number, lineEnd);
        }
        // A named row counts even when it holds no numbers.
        ++matrix.rows;
        at = nextLine;
    }
    return true;
}

void ReadDimensions(const char* text, int& widthMM, int& heightMM)
{
    widthMM = heightMM = 0;
    const char* at = text ? std::strstr(text, dimensionsHeader) : nullptr;
    if (!at)
        return;
    at = skipWords(at, 1);
    int value = 0;
    if (!readInteger(at, value))
        return;
    // For example, "[Dimensions] 400 -5" gives a width of 400 and a height of 0. An unreadable
    // width leaves both at 0.
    widthMM = value < 1 ? 0 : value;
    if (readInteger(at, value))
        heightMM = value < 1 ? 0 : value;
}

int ParseCalibrationMatrix(CUsbDevice& plate, DeviceInfo& info)
{
    // Clearing first means a refused text leaves the plate with no channels and an all-zero
    // matrix.
    plate.ClearCalibration();
    CalibrationMatrix matrix;
    std::string problem;
    if (!ReadCalibrationMatrix(plate.Eprom(), plate.Identity().signals, matrix, problem)) {
        plate.Context().LogMessage("ERROR: %s calibration text refused: %s", plate.Serial(), problem.c_str());
        plate.RefuseCalibration();
        return -1;
    }
    plate.ApplyCalibration(matrix);
    // Only the names of the rows read are copied. Any later names in info stay as they were.
    std::memcpy(info.channelNames, matrix.names, static_cast<std::size_t>(matrix.rows) * sizeof matrix.names[0]);
    return matrix.rows;
}

void ParseDimensions(CUsbDevice& plate, DeviceInfo& info)
{
    int width = 0;
    int height = 0;
    ReadDimensions(plate.Eprom(), width, height);
    info.widthMM = width;
    info.heightMM = height;
}
