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
        return Scenario{};
    }
}

std::string controlSocketPath(const std::string& name)
{
    if (name.front() == '/')
        return name;
    const std::size_t slash = name.rfind('/');
    const std::string folder = talvon::rootSubfolder(slash == std::string::npos ? std::string(".") : name.substr(0, slash));
    return folder.empty() ? std::string() : talvon::rootFolder() + "/" + name;
}

void startControl(ProcessSimulation& process)
{
    const std::string name = environment(kControlVariable);
    if (name.empty())
        return;
    const std::string path = controlSocketPath(name);
    SimulatedDriver* driver = process.driver.get();
    try {
        process.control = std::make_unique<ControlServer>(path, [driver](const std::string& line) { return driver->control(line); });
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
    process.control.reset();
    process.driver = std::move(driver);
    if (process.driver)
        startControl(process);
}

} // namespace talvon::sim
