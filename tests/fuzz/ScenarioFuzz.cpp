// The simulator's scenario file on any text: it is refused with a ScenarioError that names the
// file and line, or it gives a world within the simulator's bounds whose events all name a plate
// that is there. Any other exception is a finding. A file "eprom.txt" lies beside it, so that
// eprom-file lines reach the reading of named files.
#include "FuzzCheck.h"
#include "Scenario.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <unistd.h>

using talvon::sim::Scenario;
using talvon::sim::ScenarioError;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Removed again when the run ends.
    static const struct Folder {
        std::filesystem::path path = std::filesystem::temp_directory_path() / ("talvon-scenario-fuzz-" + std::to_string(getpid()));
        Folder()
        {
            std::filesystem::create_directories(path);
            std::ofstream(path / "eprom.txt") << "\x01TALVON force plate TP0001\r\n[Calibration matrix]\r\nFZ 1 0 0 0 0 0\r\n";
        }
        ~Folder() { std::filesystem::remove_all(path); }
    } folder;
    const std::string text(reinterpret_cast<const char*>(data), size);
    Scenario scenario;
    try {
        scenario = Scenario::parse(text, "fuzz", folder.path.string());
    } catch (const ScenarioError& error) {
        FUZZ_CHECK(std::string(error.what()).rfind("fuzz", 0) == 0);
        return 0;
    }
    FUZZ_CHECK(scenario.converters.size() <= 256);
    FUZZ_CHECK(scenario.loop >= 0);
    std::set<std::string> serials;
    for (const auto& converter : scenario.converters) {
        FUZZ_CHECK(serials.insert(converter.serial).second);
        if (converter.plate && converter.plate->epromText)
            FUZZ_CHECK(converter.plate->epromText->size() <= 65534);
    }
    for (const auto& event : scenario.events) {
        FUZZ_CHECK(event.time >= 0);
        FUZZ_CHECK(scenario.loop == 0 || event.time < scenario.loop);
        if (event.command.isSubjectAction() || event.command.isStreamFault()) {
            const int converter = scenario.converterIndex(event.command.plate);
            FUZZ_CHECK(converter >= 0 && converter < static_cast<int>(scenario.converters.size()));
        }
    }
    return 0;
}
