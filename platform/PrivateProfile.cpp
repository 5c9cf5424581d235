/*
 * Answers GetPrivateProfileIntA from a local path made by localPathForWindowsPath. The file is
 * read whole through OwnedFolder, at most 1 MiB, and scanned line by line as INI text. Section and
 * key names match regardless of ASCII case, and the first matching key wins. Its value's leading
 * integer is parsed with unsigned wraparound. A missing file, section, key or value gives the
 * default.
 */
#include "PrivateProfile.h"

#include "OwnedFolder.h"
#include "TalvonRoot.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <unistd.h>
#include <optional>
#include <string>

namespace {

std::string trimmed(const std::string& text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && blank(text[begin]))
        ++begin;
    while (end > begin && blank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// Compares byte by byte through tolower and needs both to end together: "Main" matches "main" but
// not "mainx".
bool sameName(const std::string& a, const char* b)
{
    std::size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return i == a.size() && b[i] == '\0';
}

// A settings file is small; more than this is not a settings file.
constexpr std::size_t largestProfileBytes = 1 << 20;

// The file's text, read without following a link from a folder of this user's: the folder may be
// handed to a service's account, which could plant a link or a pipe there.
bool readProfile(const std::string& path, std::istringstream& text)
{
    const std::size_t slash = path.find_last_of('/');
    std::string error;
    const talvon::OwnedFolder folder = talvon::OwnedFolder::open(
        slash == std::string::npos ? std::string(".") : path.substr(0, std::max<std::size_t>(slash, 1)), false, 0, error);
    const int file = folder.isOpen() ? folder.openForReading(path.substr(slash + 1), error) : -1;
    if (file < 0)
        return false;
    // Anything past 1 MiB is cut off rather than refused.
    text.str(talvon::readWhole(file, largestProfileBytes));
    close(file);
    return true;
}

// The value text of the first matching key in a matching section, without blanks and quotes.
std::optional<std::string> profileValue(const char* section, const char* key, const std::string& path)
{
    std::istringstream file;
    if (!readProfile(path, file))
        return std::nullopt;
    bool inSection = false;
    std::string line;
    bool firstLine = true;
    while (std::getline(file, line)) {
        // A UTF-8 byte order mark is dropped from the first line only, so it cannot spoil a header
        // there.
        if (firstLine && line.compare(0, 3, "\xEF\xBB\xBF") == 0)
            line.erase(0, 3);
        firstLine = false;
        const std::string text = trimmed(line);
        if (text.empty() || text[0] == ';')
            continue;
        if (text[0] == '[') {
            const std::size_t close = text.find(']');
            // A header without ']' takes the rest of the line as its name.
            inSection = sameName(trimmed(text.substr(1, close == std::string::npos ? std::string::npos : close - 1)), section);
            continue;
        }
        if (!inSection)
            continue;
        const std::size_t equals = text.find('=');
        // A line without '=' is compared whole as a key, since substr(0, npos) takes all of it,
        // and then has an empty value.
        if (!sameName(trimmed(text.substr(0, equals)), key))
            continue;
        std::string value = equals == std::string::npos ? std::string() : trimmed(text.substr(equals + 1));
        // Only a matching pair of quotes is taken off: '5' gives 5, while '5 stays as it is.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return std::nullopt;
}

UINT leadingInteger(const std::string& text)
{
    std::size_t pos = 0;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])))
        ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
        negative = text[pos++] == '-';
    UINT value = 0;
    for (; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])); ++pos)
        value = value * 10u + static_cast<UINT>(text[pos] - '0');
    // Digits wrap in UINT and a minus is applied as unsigned negation: "-1" gives the largest
    // UINT, "12abc" gives 12, "abc" gives 0.
    return negative ? 0u - value : value;
}

} // namespace

UINT GetPrivateProfileIntA(LPCSTR section, LPCSTR key, int defaultValue, LPCSTR fileName)
{
    // A null section, key or file name returns the default converted to UINT.
    if (section == nullptr || key == nullptr || fileName == nullptr)
        return static_cast<UINT>(defaultValue);
    const auto value = profileValue(section, key, talvon::localPathForWindowsPath(fileName));
    // An empty value also falls back to the default, unlike text such as "x", which parses to 0.
    if (!value || value->empty())
        return static_cast<UINT>(defaultValue);
    return leadingInteger(*value);
}
