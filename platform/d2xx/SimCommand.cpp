/*
 * Turns one command line into a SimCommand by looking its action up in a fixed table, where each
 * action has a kind and numeric parameters with defaults and inclusive ranges. parse takes the
 * first word as the action and each later word as key=value. The key plate takes any non-empty
 * text; every other key must be one of the action's parameters, with a number inside its range.
 * Parameters left out then get their defaults. isSubjectAction and isStreamFault look the action
 * up in the same table to report its kind.
 */
#include "SimCommand.h"

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace talvon::sim {

namespace {

// One numeric key of an action, limited to minimum..maximum inclusive; a NaN default makes the key
// required, because parse throws when it is left out.
struct Parameter {
    const char* key;
    double defaultValue;
    double minimum;
    double maximum;
};

// parse rejects Control actions unless its control flag is set; Subject and StreamFault are the
// kinds the two query methods report.
enum class Kind { Subject, StreamFault, Converter, Control };

struct ActionDefinition {
    const char* name;
    Kind kind;
    std::vector<Parameter> parameters;
};

// A function-local static, built on first use and kept for the program's life, so the pointers
// findAction returns stay valid.
const std::vector<ActionDefinition>& actions()
{
    static const std::vector<ActionDefinition> table = {
        {"stepon", Kind::Subject, {{"mass", 75, 20, 300}, {"duration", 0.8, 0.05, 5}, {"x", 0, -0.5, 0.5}, {"y", 0, -0.5, 0.5}}},
        {"stepoff", Kind::Subject, {{"duration", 0.8, 0.05, 5}}},
        {"stand", Kind::Subject, {}},
        {"sway", Kind::Subject,
            {{"ax", 0.015, 0, 0.2}, {"ay", 0.010, 0, 0.2}, {"fx", 0.35, 0.05, 3}, {"fy", 0.25, 0.05, 3}, {"height", 1.0, 0.3, 2}}},
        {"jump", Kind::Subject, {{"velocity", 2.4, 0.3, 5}, {"freq", 1.6, 0.5, 10}, {"damping", 0.45, 0.05, 0.95}}},
        {"hop", Kind::Subject,
            {{"mass", 75, 20, 300}, {"velocity", 1.5, 0.3, 6}, {"x", 0, -0.5, 0.5}, {"y", 0, -0.5, 0.5}, {"freq", 2.2, 0.5, 10},
                {"damping", 0.3, 0.05, 0.95}}},
        {"unplug", Kind::Converter, {}},
        {"replug", Kind::Converter, {}},
        {"silent", Kind::Converter, {}},
        {"wake", Kind::Converter, {}},
        {"cable-off", Kind::Converter, {}},
        {"cable-on", Kind::Converter, {}},
        {"ioerror", Kind::Converter, {{"count", 1, 1, 1000}}},
        {"drop", Kind::StreamFault, {{"bytes", 1, 1, 65536}}},
        {"insert", Kind::StreamFault, {{"bytes", 1, 1, 65536}}},
        {"corrupt", Kind::StreamFault, {{"bytes", 1, 1, 65536}}},
        {"badcrc", Kind::StreamFault, {{"frames", 1, 1, 100000}}},
        {"lose", Kind::StreamFault, {{"frames", 1, 1, 100000}}},
        {"stall", Kind::StreamFault, {{"ms", 100, 1, 60000}}},
        {"advance", Kind::Control, {{"ms", NAN, 0.001, 3600000}}},
        {"time", Kind::Control, {}},
        {"stats", Kind::Control, {}},
    };
    return table;
}

// Exact, case-sensitive match by linear search; nullptr for a name not in the table.
const ActionDefinition* findAction(const std::string& name)
{
    for (const ActionDefinition& setup : actions()) {
        if (name == setup.name)
            return &setup;
    }
    return nullptr;
}

// strtod must consume the whole text: "2.5x" fails because end stops at 'x', "" fails even though
// strtod yields 0, and "inf" or "nan" parse but fail the isfinite check.
double parseNumber(const std::string& key, const std::string& text)
{
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(value))
        throw std::invalid_argument("'" + key + "' needs a number, not '" + text + "'");
    return value;
}

// Default stream formatting, so the message shows 65536 as "65536" and 0.001 as "0.001".
std::string formatLimit(double value)
{
    std::ostringstream text;
    text << value;
    return text.str();
}

} // namespace

SimCommand SimCommand::parse(const std::string& line, bool control)
{
    std::istringstream words(line);
    SimCommand command;
    // Fails only when the line holds no non-space word.
    if (!(words >> command.action))
        throw std::invalid_argument("empty command");
    const ActionDefinition* setup = findAction(command.action);
    if (!setup)
        throw std::invalid_argument("unknown action '" + command.action + "'");
    if (setup->kind == Kind::Control && !control)
        throw std::invalid_argument("'" + command.action + "' is for the control channel only");

    std::string word;
    while (words >> word) {
        const std::size_t equals = word.find('=');
        // equals == 0 rejects "=5"; "mass=" passes here and fails later in parseNumber because its
        // text is empty.
        if (equals == std::string::npos || equals == 0)
            throw std::invalid_argument("'" + word + "' is not key=value");
        const std::string key = word.substr(0, equals);
        const std::string text = word.substr(equals + 1);
        // Handled before the parameter lookup, so every action accepts plate=, even one with no
        // parameters; the text is resolved to a converter only later.
        if (key == "plate") {
            if (text.empty())
                throw std::invalid_argument("'plate' needs a number or serial");
            command.plate = text;
            continue;
        }
        const Parameter* parameter = nullptr;
        for (const Parameter& candidate : setup->parameters) {
            if (key == candidate.key)
                parameter = &candidate;
        }
        if (!parameter)
            throw std::invalid_argument("'" + command.action + "' takes no '" + key + "'");
        const double value = parseNumber(key, text);
        // Example: "stepon mass=10" throws "'mass' must lie between 20 and 300".
        if (value < parameter->minimum || value > parameter->maximum)
            throw std::invalid_argument("'" + key + "' must lie between " + formatLimit(parameter->minimum) + " and "
                + formatLimit(parameter->maximum));
        // A key given twice keeps the later value.
        command.values[key] = value;
    }
    // Defaults fill the gaps: a bare "jump" gets velocity 2.4, freq 1.6 and damping 0.45, while a
    // bare "advance" throws because ms has a NaN default.
    for (const Parameter& parameter : setup->parameters) {
        if (command.values.count(parameter.key))
            continue;
        if (std::isnan(parameter.defaultValue))
            throw std::invalid_argument("'" + command.action + "' needs '" + parameter.key + "'");
        command.values[parameter.key] = parameter.defaultValue;
    }
    return command;
}

// False when action is not in the table as well as for other kinds.
bool SimCommand::isSubjectAction() const
{
    const ActionDefinition* setup = findAction(action);
    return setup && setup->kind == Kind::Subject;
}

bool SimCommand::isStreamFault() const
{
    const ActionDefinition* setup = findAction(action);
    return setup && setup->kind == Kind::StreamFault;
}

} // namespace talvon::sim
