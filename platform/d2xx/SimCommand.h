#pragma once

#include <map>
#include <string>

namespace talvon::sim {

// One thing that happens to the simulated world: "jump plate=2 velocity=2.6". Written as a line
// in a scenario's [events] (after its time) or sent over the control channel.
struct SimCommand
{
    std::string action;
    std::string plate = "1"; // 1-based converter number or serial text
    std::map<std::string, double> values; // every number the action takes, defaults filled in

    double value(const std::string& key) const { return values.at(key); }

    // Parses "action key=value ...": an unknown action or key, a number that does not parse or is
    // out of range, or an action the context does not allow throw std::invalid_argument with the
    // reason. Control-only actions (advance, time, stats) are allowed only when `control` is set.
    static SimCommand parse(const std::string& line, bool control);

    // Actions that act on a subject on a plate, on the plate's stream, or on the converter.
    bool isSubjectAction() const;
    bool isStreamFault() const;
};

} // namespace talvon::sim
