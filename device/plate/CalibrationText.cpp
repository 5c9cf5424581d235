#include "CalibrationText.h"

#include "CUsbDevice.h"

#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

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

// The whole word [begin, end) as a finite single-precision number, whatever the process's locale.
bool readFloat(const char* begin, const char* end, float& value)
{
    if (begin < end && *begin == '+') {
        ++begin;
        if (begin < end && (*begin == '+' || *begin == '-'))
            return false;
    }
    double number = 0;
    const auto [stop, error] = std::from_chars(begin, end, number);
    if (error != std::errc() || stop != end || !std::isfinite(number) || std::fabs(number) > FLT_MAX)
        return false;
    value = static_cast<float>(number);
    return true;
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
    at = skipWords(at, 2);
    const char* const textEnd = at + std::strlen(at);
    for (;;) {
        at = skipBlanks(at, textEnd);
        if (at == textEnd || !isAsciiLetterOrDigit(*at))
            return true;
        const char* lineEnd = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(textEnd - at)));
        if (!lineEnd)
            lineEnd = textEnd;
        const char* nameEnd = wordEnd(at, lineEnd);
        const std::string name(at, nameEnd);
        if (lineEnd - at > longestLine) {
            problem = "row " + name + " is longer than " + std::to_string(longestLine) + " characters";
            return false;
        }
        if (matrix.rows == TalvonMaxChannels) {
            problem = "more than " + std::to_string(TalvonMaxChannels) + " rows";
            return false;
        }
        const int row = matrix.rows;
        std::strncpy(matrix.names[row], name.c_str(), TalvonChannelNameSize);
        if (namesFz(at, nameEnd))
            matrix.fzIndex = row;
        const char* number = skipBlanks(nameEnd, lineEnd);
        for (int j = 0; j < signals && number < lineEnd && beginsNumber(*number); ++j) {
            const char* numberEnd = wordEnd(number, lineEnd);
            float value = 0;
            if (!readFloat(number, numberEnd, value)) {
                problem = "row " + name + " holds the malformed number \"" + std::string(number, numberEnd) + "\"";
                return false;
            }
            matrix.values[row][j] = value;
            number = skipBlanks(numberEnd, lineEnd);
        }
        ++matrix.rows;
        at = lineEnd;
    }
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
    widthMM = value < 1 ? 0 : value;
    if (readInteger(at, value))
        heightMM = value < 1 ? 0 : value;
}

int ParseCalibrationMatrix(CUsbDevice& plate, DeviceInfo& info)
{
    plate.ClearCalibration();
    CalibrationMatrix matrix;
    std::string problem;
    if (!ReadCalibrationMatrix(plate.Eprom(), plate.Identity().signals, matrix, problem)) {
        plate.Context().LogMessage("ERROR: %s calibration text refused: %s", plate.Serial(), problem.c_str());
        plate.RefuseCalibration();
        return -1;
    }
    plate.ApplyCalibration(matrix);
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
