/*
 * Reads a scenario: a line-based text of [world], [plate], [converter] and [events] sections, with
 * comments stripped and blank lines skipped. One Parser walks the lines in order. Each [plate] or
 * [converter] header appends a converter, so later keys apply to the last one, and each event line
 * must name a converter already declared. Value checkers throw ScenarioError carrying the origin
 * and line number. After the last line, finish checks that serials are unique, sorts the events by
 * time and keeps a looping scenario's events inside the loop. load and demo both go through parse,
 * and converterIndex resolves a serial or a 1-based position.
 */
#include "Scenario.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace talvon::sim {

namespace {

constexpr std::size_t kMaxConverters = 256;
constexpr std::size_t kMaxEpromText = 65534;

// Event times are seconds into a pass. With loop = 30 the five events repeat every 30 s, all
// before 30 as finish requires.
const char* const kDemo = R"(# Demo: one plate; a subject steps on, stands still, jumps, sways and steps off, every 30 s.
[world]
clock = real
loop = 30

[plate]
serial = TP000101

[events]
1    stepon mass=75
9    jump velocity=2.4
15   sway
23   stand
26   stepoff
)";

std::string trim(const std::string& text)
{
    // An all-blank line trims to empty, and run then skips it.
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// '#' or ';' at the start of a line or after white space begins a comment.
std::string withoutComment(const std::string& line)
{
    for (std::size_t i = 0; i < line.size(); ++i) {
        // A '#' inside a word, as in a#b, is kept, so values may contain one. Only a '#' at the
        // start of a line or after a space or tab begins a comment.
        if ((line[i] == '#' || line[i] == ';') && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t'))
            return line.substr(0, i);
    }
    return line;
}

class Parser
{
public:
    Parser(const std::string& origin, const std::string& folder)
        : origin(origin)
        , folder(folder)
    {
    }

    Scenario run(const std::string& text)
    {
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            // Every physical line is counted, including blank and comment lines, so messages name
            // the file's own line.
            ++lineNumber;
            line = trim(withoutComment(line));
            if (line.empty())
                continue;
            if (line.front() == '[')
                openSection(line);
            else if (section == "events")
                addEvent(line);
            else
                setKey(line);
        }
        // The reset makes errors raised by finish carry only the origin, with no line number.
        lineNumber = 0;
        finish();
        return std::move(scenario);
    }

private:
    [[noreturn]] void fail(const std::string& reason) const
    {
        // This gives messages like "plates.ini:12: expected key = value".
        throw ScenarioError(origin + (lineNumber > 0 ? ":" + std::to_string(lineNumber) : std::string()) + ": " + reason);
    }

    void openSection(const std::string& line)
    {
        if (line.back() != ']')
            fail("a section header ends with ']'");
        // The name between the brackets is trimmed, so "[ plate ]" opens a plate section.
        section = trim(line.substr(1, line.size() - 2));
        if (section == "plate" || section == "converter") {
            if (scenario.converters.size() == kMaxConverters)
                fail("at most " + std::to_string(kMaxConverters) + " converters");
            scenario.converters.push_back(newConverter(section == "plate"));
            // The given-flags belong to one converter. Resetting them lets the next section derive
            // its chip, sync and reported values from its own keys again.
            chipGiven = syncGiven = reportedRateGiven = reportedSignalsGiven = false;
        } else if (section != "world" && section != "events") {
            fail("unknown section [" + section + "]; expected [world], [plate], [converter] or [events]");
        }
    }

    ConverterSetup newConverter(bool withPlate) const
    {
        // Default serials come from the 1-based position. The third section gets TP000103 for a
        // plate and FT000003 otherwise. A serial key can replace them, and finish rejects repeats.
        const std::size_t number = scenario.converters.size() + 1;
        // 17 bytes hold the 16 characters that a serial key allows, plus the terminator.
        char serial[17];
        ConverterSetup converter;
        if (withPlate) {
            std::snprintf(serial, sizeof serial, "TP0001%02zu", number);
            converter.description = "TALVON Force Plate";
            converter.manufacturer = "TALVON";
            converter.manufacturerId = "TV";
            converter.plate = PlateSetup{};
        } else {
            std::snprintf(serial, sizeof serial, "FT%06zu", number);
            converter.description = "USB Serial Converter";
            converter.manufacturer = "FTDI";
            converter.manufacturerId = "FT";
        }
        converter.serial = serial;
        return converter;
    }

    void setKey(const std::string& line)
    {
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos)
            fail("expected key = value");
        const std::string key = trim(line.substr(0, equals));
        const std::string value = trim(line.substr(equals + 1));
        // section is empty only before the first header.
        if (section.empty())
            fail("'" + key + "' before any section");
        if (section == "world")
            setWorldKey(key, value);
        else
            setConverterKey(scenario.converters.back(), key, value);
    }

    void setWorldKey(const std::string& key, const std::string& value)
    {
        if (key == "clock") {
            if (value != "real" && value != "manual")
                fail("clock is real or manual");
            scenario.manualClock = value == "manual";
        } else if (key == "seed") {
            // The seed is limited to the non-negative range of a long long before it becomes
            // unsigned.
            scenario.seed = static_cast<std::uint64_t>(integer(key, value, 0, 0x7FFFFFFFFFFFFFFFLL));
        } else if (key == "loop") {
            // A loop of 0 means no looping, because runScheduled restarts only when loop is above
            // 0.
            scenario.loop = secondsToNanos(number(key, value, 0, 86400));
        } else {
            fail("unknown key '" + key + "' in [world]");
        }
    }

    void setConverterKey(ConverterSetup& converter, const std::string& key, const std::string& value)
    {
        if (key == "serial")
            converter.serial = text(key, value, 16);
        else if (key == "description")
            converter.description = text(key, value, 63);
        else if (key == "manufacturer")
            converter.manufacturer = text(key, value, 63);
        else if (key == "manufacturer-id")
            converter.manufacturerId = text(key, value, 63);
        else if (key == "vendor")
            converter.vendor = static_cast<int>(integer(key, value, 0, 0xFFFF));
        else if (key == "product")
            setProduct(converter, value);
        else if (key == "chip")
            setChip(converter, value);
        else if (key == "attached")
            converter.attached = yesNo(key, value);
        else if (key == "unknown-until-cycled")
            converter.unknownUntilCycled = yesNo(key, value);
        else if (key == "hidden-until-reload")
            converter.hiddenUntilReload = yesNo(key, value);
        else if (key == "eeprom")
            converter.eepromFails = choice(key, value, {"ok", "fails"}) == 1;
        else if (converter.plate)
            setPlateKey(*converter.plate, key, value);
        else
            fail("unknown key '" + key + "' in [converter]");
    }

    // The chip follows the product unless it is given.
    void setProduct(ConverterSetup& converter, const std::string& value)
    {
        converter.product = static_cast<int>(integer("product", value, 0, 0xFFFF));
        // product = 0x6015 with no chip key gives the X-series chip, and any other product gives
        // 232R. A chip key, whether it comes before or after, wins.
        if (!chipGiven)
            converter.chip = converter.product == 0x6015 ? FT_DEVICE_X_SERIES : FT_DEVICE_232R;
    }

    void setChip(ConverterSetup& converter, const std::string& value)
    {
        converter.chip = choice("chip", value, {"232r", "x-series"}) == 0 ? FT_DEVICE_232R : FT_DEVICE_X_SERIES;
        chipGiven = true;
    }

    void setPlateKey(PlateSetup& plate, const std::string& key, const std::string& value)
    {
        if (key == "firmware") {
            plate.firmware = static_cast<int>(integer(key, value, 0, 0xFFFF));
            // Firmware 593 or later turns sync on, unless this section has given a sync key.
            if (!syncGiven)
                plate.syncCapable = plate.firmware >= 593;
        } else if (key == "rate") {
            plate.rate = number(key, value, 10, 20000);
            // rate = 1000.4 reports 1000 unless reported-rate was given earlier. A later
            // reported-rate overrides it anyway.
            if (!reportedRateGiven)
                plate.reportedRate = static_cast<int>(std::lround(plate.rate));
        } else if (key == "reported-rate") {
            plate.reportedRate = static_cast<int>(integer(key, value, 0, 0xFFFF));
            reportedRateGiven = true;
        } else if (key == "signals") {
            // The reported value may differ from the real one: reported-signals ranges from 0 to
            // 255, while signals stays between 6 and 16.
            plate.signals = static_cast<int>(integer(key, value, 6, 16));
            if (!reportedSignalsGiven)
                plate.reportedSignals = plate.signals;
        } else if (key == "reported-signals") {
            plate.reportedSignals = static_cast<int>(integer(key, value, 0, 255));
            reportedSignalsGiven = true;
        } else if (key == "checksum") {
            plate.checksum = yesNo(key, value);
        } else if (key == "extended-info") {
            // The cast uses the option's index as the ExtendedInfo value, so the list order must
            // follow the enum's.
            plate.extendedInfo = static_cast<ExtendedInfo>(choice(key, value, {"yes", "unsupported", "none"}));
        } else if (key == "unsupported-code") {
            plate.unsupportedCode = static_cast<int>(integer(key, value, 0, 0xFFFF));
        } else if (key == "command-form") {
            plate.longCommands = choice(key, value, {"short", "long"}) == 1;
        } else if (key == "filtrd-busy") {
            plate.filtrdBusy = static_cast<int>(integer(key, value, 0, 1000000));
        } else if (key == "filtrd-busy-reply") {
            plate.filtrdBusyReply = static_cast<int>(integer(key, value, 0, 255));
        } else if (key == "filtrd-reply") {
            plate.filtrdReply = static_cast<int>(integer(key, value, 0, 255));
        } else if (key == "reply-delay-ms") {
            plate.replyDelayMs = number(key, value, 0, 10000);
        } else if (key == "byte-timeout-ms") {
            plate.byteTimeoutMs = number(key, value, 0.001, 10000);
        } else if (key == "sync") {
            plate.syncCapable = yesNo(key, value);
            syncGiven = true;
        } else if (key == "calibration") {
            // These options are listed in the same order as CalibrationVariant, whose values the
            // cast takes by index.
            plate.calibration = static_cast<CalibrationVariant>(choice(key, value,
                {"standard", "no-matrix", "no-dimensions", "no-fz", "bad-number", "too-many-rows", "long-line", "short-rows"}));
        } else if (key == "eprom-file") {
            plate.epromText = readEpromFile(value);
        } else if (key == "width-mm") {
            plate.widthMm = static_cast<int>(integer(key, value, 0, 100000));
        } else if (key == "height-mm") {
            plate.heightMm = static_cast<int>(integer(key, value, 0, 100000));
        } else if (key == "cable") {
            plate.cable = static_cast<int>(integer(key, value, 0, 64));
        } else if (key == "skew-ppm") {
            plate.skewPpm = number(key, value, -100000, 100000);
        } else if (key == "phase-us") {
            plate.phaseUs = number(key, value, 0, 1000000);
        } else if (key == "start-delay-ms") {
            plate.startDelayMs = number(key, value, 0, 60000);
        } else if (key == "offset") {
            plate.offset = channels(key, value);
        } else if (key == "noise") {
            plate.noise = channels(key, value);
            // Offsets and drift may be negative, but noise may not.
            for (double deviation : plate.noise) {
                if (deviation < 0)
                    fail("noise deviations are not negative");
            }
        } else if (key == "drift") {
            plate.drift = channels(key, value);
        } else {
            fail("unknown key '" + key + "' in [plate]");
        }
    }

    std::string readEpromFile(const std::string& value)
    {
        // A relative path resolves against the scenario file's folder. When the folder is empty,
        // as in the demo, the path is used as given.
        const std::string path = !value.empty() && value.front() != '/' && !folder.empty() ? folder + "/" + value : value;
        std::ifstream file(path, std::ios::binary);
        if (!file)
            fail("cannot read eprom-file '" + path + "'");
        std::ostringstream contents;
        contents << file.rdbuf();
        // The whole file is read before its size is checked.
        if (contents.str().size() > kMaxEpromText)
            fail("eprom-file '" + path + "' is larger than " + std::to_string(kMaxEpromText) + " bytes");
        return contents.str();
    }

    void addEvent(const std::string& line)
    {
        std::istringstream words(line);
        std::string timeText;
        // The first word is the time in seconds. The rest of the line, with its leading space,
        // goes to SimCommand::parse.
        words >> timeText;
        const double seconds = number("time", timeText, 0, 86400 * 365.0);
        std::string rest;
        std::getline(words, rest);
        SimCommand command;
        try {
            command = SimCommand::parse(rest, false);
        } catch (const std::invalid_argument& error) {
            // Passing the message through fail adds the origin and line number to SimCommand's
            // error.
            fail(error.what());
        }
        // Only converters declared so far can be named, so an event must come after the section it
        // refers to.
        if (scenario.converterIndex(command.plate) < 0)
            fail("no plate '" + command.plate + "'");
        const ConverterSetup& converter = scenario.converters[static_cast<std::size_t>(scenario.converterIndex(command.plate))];
        // Subject actions and stream faults need a plate, while unplug, replug and ioerror do not.
        if ((command.isSubjectAction() || command.isStreamFault()) && !converter.plate)
            fail("converter '" + command.plate + "' has no plate");
        scenario.events.push_back({secondsToNanos(seconds), command});
    }

    void finish()
    {
        for (const ConverterSetup& converter : scenario.converters) {
            // Every serial is compared with every other, at most 256 by 256 comparisons.
            if (std::count_if(scenario.converters.begin(), scenario.converters.end(),
                    [&](const ConverterSetup& other) { return other.serial == converter.serial; })
                > 1)
                fail("serial '" + converter.serial + "' is used twice");
        }
        // stable_sort keeps events with equal times in file order, so two commands at 9 s run as
        // written.
        std::stable_sort(scenario.events.begin(), scenario.events.end(),
            [](const ScheduledCommand& a, const ScheduledCommand& b) { return a.time < b.time; });
        // With loop = 30, an event at 30 s is rejected, and any time below 30 is allowed.
        if (scenario.loop > 0 && !scenario.events.empty() && scenario.events.back().time >= scenario.loop)
            fail("every event of a looping scenario comes before the loop's end");
    }

    // Values.

    double number(const std::string& key, const std::string& value, double minimum, double maximum) const
    {
        char* end = nullptr;
        errno = 0;
        const double result = std::strtod(value.c_str(), &end);
        // strtod accepts inf and nan, hence the isfinite check. *end rejects trailing text such as
        // 2.4s, and ERANGE catches overflow such as 1e400.
        if (value.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(result))
            fail("'" + key + "' needs a number, not '" + value + "'");
        if (result < minimum || result > maximum)
            fail("'" + key + "' must lie between " + std::to_string(minimum) + " and " + std::to_string(maximum));
        return result;
    }

    long long integer(const std::string& key, const std::string& value, long long minimum, long long maximum) const
    {
        // Only a 0x or 0X prefix selects base 16. Everything else is base 10, so 0755 reads as
        // 755, and a bare 0x fails because parsing stops at the x.
        const bool hex = value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
        char* end = nullptr;
        errno = 0;
        const long long result = std::strtoll(value.c_str(), &end, hex ? 16 : 10);
        if (value.empty() || *end != '\0' || errno == ERANGE)
            fail("'" + key + "' needs a whole number, not '" + value + "'");
        if (result < minimum || result > maximum)
            fail("'" + key + "' must lie between " + std::to_string(minimum) + " and " + std::to_string(maximum));
        return result;
    }

    bool yesNo(const std::string& key, const std::string& value) const
    {
        return choice(key, value, {"no", "yes"}) == 1;
    }

    int choice(const std::string& key, const std::string& value, const std::vector<std::string>& options) const
    {
        for (std::size_t i = 0; i < options.size(); ++i) {
            if (value == options[i])
                return static_cast<int>(i);
        }
        std::string list;
        for (const std::string& option : options)
            list += (list.empty() ? "" : ", ") + option;
        // fail never returns, so no value follows.
        fail("'" + key + "' is one of: " + list);
    }

    std::string text(const std::string& key, const std::string& value, std::size_t maximum) const
    {
        // Lengths are in bytes: 16 for a serial and 63 for the other text keys.
        if (value.empty() || value.size() > maximum)
            fail("'" + key + "' needs 1 to " + std::to_string(maximum) + " characters");
        return value;
    }

    Channels channels(const std::string& key, const std::string& value) const
    {
        std::istringstream words(value);
        Channels result{};
        std::string word;
        std::size_t count = 0;
        // A seventh number fails at once, and fewer than six fails after the loop.
        while (words >> word) {
            if (count == result.size())
                fail("'" + key + "' takes six numbers: FX FY FZ MX MY MZ");
            result[count++] = number(key, word, -1e6, 1e6);
        }
        if (count != result.size())
            fail("'" + key + "' takes six numbers: FX FY FZ MX MY MZ");
        return result;
    }

    // origin names the source in messages: a path, or "demo scenario".
    std::string origin;
    std::string folder;
    Scenario scenario;
    std::string section;
    int lineNumber = 0;
    // Each flag is set once its key appears in the current converter section. While a flag is
    // false, its paired key derives the value.
    bool chipGiven = false;
    bool syncGiven = false;
    bool reportedRateGiven = false;
    bool reportedSignalsGiven = false;
};

} // namespace

Scenario Scenario::parse(const std::string& text, const std::string& origin, const std::string& folder)
{
    return Parser(origin, folder).run(text);
}

Scenario Scenario::load(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw ScenarioError(path + ": cannot read the scenario file");
    std::ostringstream contents;
    contents << file.rdbuf();
    const std::size_t slash = path.rfind('/');
    // Taking the folder from the path lets eprom-file names resolve beside the scenario. A file
    // directly under / gives an empty folder, so its relative eprom-file paths are used as given.
    return parse(contents.str(), path, slash == std::string::npos ? std::string(".") : path.substr(0, slash));
}

Scenario Scenario::demo()
{
    return parse(kDemo, "demo scenario", {});
}

// Serials are checked first, so a converter whose serial is "2" is found by that serial even when
// there is also a second converter.
int Scenario::converterIndex(const std::string& reference) const
{
    for (std::size_t i = 0; i < converters.size(); ++i) {
        if (converters[i].serial == reference)
            return static_cast<int>(i);
    }
    char* end = nullptr;
    const long number = std::strtol(reference.c_str(), &end, 10);
    // "1" is the first converter, while "0", "-1", "1x", an empty string and positions past the
    // count all give -1.
    if (reference.empty() || *end != '\0' || number < 1 || static_cast<std::size_t>(number) > converters.size())
        return -1;
    return static_cast<int>(number - 1);
}

} // namespace talvon::sim
