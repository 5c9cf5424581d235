#pragma once

#include "SimulatedDriver.h"

#include <memory>

namespace talvon::sim {

// The driver behind the exported FT_ functions, made on first use from the environment:
// TALVON_SIM_SCENARIO names the scenario file (unset: the demo scenario); TALVON_SIM_CONTROL names
// the control socket (a relative name lies under TALVON_ROOT; unset: no control channel).
SimulatedDriver& processDriver();

// Puts a driver of the caller's making behind the FT_ functions (for tests in the same process).
// No FT_ call may be running meanwhile.
void replaceProcessDriver(std::unique_ptr<SimulatedDriver> driver);

} // namespace talvon::sim
