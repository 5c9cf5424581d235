#pragma once

#include "SimClock.h"

#include <chrono>

namespace talvon::sim {

// Plate time on the machine's steady clock, from the moment the clock was made.
class RealSimClock : public SimClock
{
public:
    RealSimClock();

    Nanos now() const override;
    void passTime(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, Nanos until) override;
    bool moveTo(Nanos time) override;

private:
    std::chrono::steady_clock::time_point origin;
};

} // namespace talvon::sim
