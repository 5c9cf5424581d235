#pragma once

#include <chrono>
#include <functional>

// Polls done every poll interval of the machine's time until it holds, for at most limit.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20),
    std::chrono::milliseconds poll = std::chrono::milliseconds(1));
