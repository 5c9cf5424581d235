#pragma once

#include "SimClock.h"

#include <atomic>

namespace talvon::sim {

// Plate time that moves only when told to; a wait moves it straight to its end.
class ManualSimClock : public SimClock
{
public:
    Nanos now() const override;
    void passTime(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, Nanos until) override;
    bool moveTo(Nanos time) override;

private:
    std::atomic<Nanos> current{0};
};

} // namespace talvon::sim
