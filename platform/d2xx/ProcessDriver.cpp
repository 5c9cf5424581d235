/*
 * Holds the single process-wide simulated driver and its optional control socket, both created
 * lazily under one mutex. processDriver builds the driver on its first call, from the scenario the
 * environment names or else the demo, and then starts the control server, whose callback forwards
 * each line to that driver. replaceProcessDriver stops the old control server before swapping in a
 * caller's driver. Setup failures are reported on stderr, and the simulation carries on without
 * the part that failed.
 */
#include "ProcessDriver.h"

#include "ControlServer.h"
#include "LogEscape.h"
#include "TalvonRoot.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace talvon::sim {

namespace {

const char* const kScenarioVariable = "TALVON_SIM_SCENARIO";
const char* const kControlVariable = "TALVON_SIM_CONTROL";

struct ProcessSimulation
{
    std::mutex guard;
    std::unique_ptr<SimulatedDriver> driver;
    std::unique_ptr<ControlServer> control; // ends before the driver it serves
};

ProcessSimulation& simulation()
{
    // A function-local static is built on first call, and its initialisation is thread-safe.
    static ProcessSimulation instance;
    return instance;
}

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

Scenario scenarioFromEnvironment()
{
    const std::string path = environment(kScenarioVariable);
    if (path.empty())
        return Scenario::demo();
    try {
        return Scenario::load(path);
    } catch (const ScenarioError& error) {
        std::fprintf(stderr, "talvon plate simulator: %s; no converters are attached\n",
            talvon::escapedForLog(error.what()).c_str());
        // A bad scenario file gives an empty scenario instead of stopping the host process.
        return Scenario{};
    }
}

// The folder of the control socket, opened: an absolute one as given (whoever set it chose it), a
// relative one beneath the root, made when missing, each part reached without a link and this
// user's.
talvon::OwnedFolder controlSocketFolder(const std::string& folder, std::string& error)
{
    // folder is never empty here, because startControl passes ".", "/" or a non-empty prefix.
    if (folder.front() == '/')
        return talvon::OwnedFolder::openBeneath(folder, std::string(), false, 0, error);
    return talvon::openRootSubfolder(folder, 0755, error);
}

void startControl(ProcessSimulation& process)
{
    const std::string name = environment(kControlVariable);
    if (name.empty())
        return;
    const std::size_t slash = name.rfind('/');
    // "run/p.sock" gives folder "run" and socket "p.sock"; "/p.sock" gives "/"; "p.sock" gives "."
    // and, since npos + 1 is 0, the whole name as the socket.
    const std::string folderName = slash == std::string::npos ? std::string(".")
        : slash == 0 ? std::string("/") : name.substr(0, slash);
    const std::string socketName = name.substr(slash + 1);
    std::string error;
    talvon::OwnedFolder folder = controlSocketFolder(folderName, error);
    if (!folder.isOpen()) {
        std::fprintf(stderr, "talvon plate simulator: control socket %s: %s\n", talvon::escapedForLog(name).c_str(),
            talvon::escapedForLog(error).c_str());
        return;
    }
    // The callback keeps a raw pointer. replaceProcessDriver resets control before it replaces the
    // driver, so the callback is stopped before its driver goes.
    SimulatedDriver* driver = process.driver.get();
    try {
        process.control = std::make_unique<ControlServer>(std::move(folder), socketName,
            [driver](const std::string& line) { return driver->control(line); });
    } catch (const std::exception& error) {
        std::fprintf(stderr, "talvon plate simulator: %s\n", talvon::escapedForLog(error.what()).c_str());
    }
}

} // namespace

SimulatedDriver& processDriver()
{
    ProcessSimulation& process = simulation();
    std::lock_guard<std::mutex> lock(process.guard);
    if (!process.driver) {
        process.driver = std::make_unique<SimulatedDriver>(scenarioFromEnvironment());
        startControl(process);
    }
    return *process.driver;
}

void replaceProcessDriver(std::unique_ptr<SimulatedDriver> driver)
{
    ProcessSimulation& process = simulation();
    std::lock_guard<std::mutex> lock(process.guard);
    // Stopping the control server first keeps its callback from reaching the outgoing driver.
    process.control.reset();
    process.driver = std::move(driver);
    if (process.driver)
        startControl(process);
}

} // namespace talvon::sim
