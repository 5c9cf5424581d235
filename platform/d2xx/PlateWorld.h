#pragma once

#include "Scenario.h"
#include "SimulatedConverter.h"

#include <memory>
#include <string>
#include <vector>

namespace talvon::sim {

// Everything on the simulated USB bus and what happens to it, moved forward in time order.
class PlateWorld
{
public:
    explicit PlateWorld(const Scenario& scenario);

    std::size_t converterCount() const { return converters.size(); }
    SimulatedConverter& converter(std::size_t index) { return *converters[index]; }
    const SimulatedConverter& converter(std::size_t index) const { return *converters[index]; }

    // Runs the scenario's events, the plates' frames and replies and the sync pulses up to `now`,
    // in time order (at equal times: events, then sync masters, then the other plates).
    void runUntil(Nanos now);
    // When something happens next; kNever when nothing is scheduled.
    Nanos nextEventTime() const;

    // Carries out a command at `now`; the reason when it cannot be done.
    std::string apply(const SimCommand& command, Nanos now);
    // The converter a command's plate=... names; -1 when none.
    int converterIndex(const std::string& reference) const { return world.converterIndex(reference); }

private:
    Nanos nextScheduledTime() const;
    void runScheduled();
    void sendSyncPulse(const SimulatedPlate& master, Nanos t);

    Scenario world;
    std::vector<std::unique_ptr<SimulatedConverter>> converters;
    std::size_t nextEvent = 0;
    Nanos loopStart = 0;
};

} // namespace talvon::sim
