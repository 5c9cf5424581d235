/*
 * Moves a simulated bus of converters and plates forward as a discrete-event loop. The constructor
 * makes one converter per scenario setup. runUntil keeps picking the earliest pending item, either
 * the scenario's next command or a plugged plate's own next event, and runs it, stopping once the
 * earliest lies after the requested time. Commands go through apply, which callers can also use
 * directly, and a sync master's event can send a pulse to the plates on its cable. A looping
 * scenario replays its command list by moving loopStart forward one loop length per pass.
 */
#include "PlateWorld.h"

#include "LogEscape.h"

#include <cstdio>
#include <utility>

namespace talvon::sim {

PlateWorld::PlateWorld(const Scenario& scenario)
    : world(scenario)
{
    std::uint64_t seed = scenario.seed;
    for (const ConverterSetup& setup : scenario.converters)
        converters.push_back(std::make_unique<SimulatedConverter>(setup, seed++ * 0x2545F4914F6CDD1DULL));
}

Nanos PlateWorld::nextScheduledTime() const
{
    if (nextEvent >= world.events.size())
        return kNever;
    // Event times are relative to the current pass through the list, and loopStart turns them into
    // absolute times.
    return loopStart + world.events[nextEvent].time;
}

void PlateWorld::runScheduled()
{
    const ScheduledCommand& event = world.events[nextEvent];
    const Nanos at = loopStart + event.time;
    const std::string problem = apply(event.command, at);
    if (!problem.empty())
        std::fprintf(stderr, "talvon plate simulator: at %.3f s, %s: %s\n", nanosToSeconds(at),
            talvon::escapedForLog(event.command.action).c_str(), talvon::escapedForLog(problem).c_str());
    // After the last event a looping scenario starts over one loop length later. Without a loop,
    // nextEvent stays at the end and nextScheduledTime returns kNever from then on.
    if (++nextEvent == world.events.size() && world.loop > 0) {
        nextEvent = 0;
        loopStart += world.loop;
    }
}

Nanos PlateWorld::nextEventTime() const
{
    Nanos next = nextScheduledTime();
    for (const auto& converter : converters) {
        // The unique_ptr does not pass this method's constness on, so as_const selects the const
        // plate() overload.
        const SimulatedPlate* plate = std::as_const(*converter).plate();
        if (plate && converter->isPlugged())
            next = std::min(next, plate->nextEventTime());
    }
    return next;
}

void PlateWorld::runUntil(Nanos now)
{
    for (;;) {
        Nanos best = nextScheduledTime();
        SimulatedPlate* chosen = nullptr;
        int chosenRank = 0;
        for (const auto& converter : converters) {
            SimulatedPlate* plate = converter->plate();
            if (!plate || !converter->isPlugged())
                continue;
            const Nanos t = plate->nextEventTime();
            const int rank = plate->isSyncMaster() ? 1 : 2;
            // A plate wins only when it is strictly earlier, or when it ties at a finite time with
            // a plate of higher rank. A tie with the scheduled command keeps the command, because
            // chosen starts out null. So a command, a master and a follower all at 2 s run in that
            // order, and equal-rank plates run in converter order.
            if (t < best || (t == best && t != kNever && chosen && rank < chosenRank)) {
                best = t;
                chosen = plate;
                chosenRank = rank;
            }
        }
        if (best > now)
            return;
        if (!chosen)
            runScheduled();
        else if (chosen->handleEvent(best))
            sendSyncPulse(*chosen, best);
    }
}

void PlateWorld::sendSyncPulse(const SimulatedPlate& master, Nanos t)
{
    // A master on cable 0 sends no pulse.
    if (master.cable() == 0)
        return;
    for (const auto& converter : converters) {
        SimulatedPlate* plate = converter->plate();
        if (plate && plate != &master && converter->isPlugged() && plate->followsCable() && plate->cable() == master.cable())
            plate->syncPulse(t);
    }
}

std::string PlateWorld::apply(const SimCommand& command, Nanos now)
{
    const int index = converterIndex(command.plate);
    if (index < 0)
        return "no plate '" + command.plate + "'";
    SimulatedConverter& target = *converters[static_cast<std::size_t>(index)];
    SimulatedPlate* plate = target.plate();
    const std::string& action = command.action;
    // unplug, replug and ioerror act on the converter itself, so they work before the check for a
    // plate below.
    if (action == "unplug") {
        if (!target.isPlugged())
            return "already unplugged";
        target.unplug();
        return {};
    }
    if (action == "replug") {
        if (target.isPlugged())
            return "already plugged in";
        target.replug();
        return {};
    }
    if (action == "ioerror") {
        // The count adds up: two ioerror commands with count=3 leave six errors pending.
        target.ioErrorsLeft += static_cast<int>(command.value("count"));
        return {};
    }
    if (!plate)
        return "converter '" + command.plate + "' has no plate";
    if (command.isSubjectAction())
        return plate->subject().apply(command, now);
    if (command.isStreamFault())
        return plate->applyFault(command, now);
    if (action == "silent" || action == "wake")
        plate->setHung(action == "silent");
    else if (action == "cable-off" || action == "cable-on")
        plate->setCablePlugged(action == "cable-on");
    else
        return "'" + action + "' is not something that happens to a plate";
    return {};
}

} // namespace talvon::sim
