/*
 * Calls done until it returns true, sleeping poll between calls, and returns false once the steady
 * clock passes now plus limit.
 */
#include "Eventually.h"

#include <thread>

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit, std::chrono::milliseconds poll)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}
