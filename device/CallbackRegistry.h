#pragma once
// An ordered set of distinct (function, user value) pairs, ordered by the function's address and
// then by the user value, both as unsigned numbers. The owner guards it with its callback lock.

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

template <typename Callback>
class CallbackRegistry
{
public:
    // 0; registering a pair that is present changes nothing.
    int Add(Callback fn, void* userData)
    {
        pairs.insert(Key(fn, userData));
        return 0;
    }

    // The number of registrations removed: 1, or 0 when the pair was not registered.
    int Remove(Callback fn, void* userData) { return static_cast<int>(pairs.erase(Key(fn, userData))); }

    void Clear() { pairs.clear(); }
    int Count() const { return static_cast<int>(pairs.size()); }

    // Calls every callback in order with the arguments and its user value; an exception thrown by
    // a client's callback is swallowed and the next one is called. Works on a copy, so that a
    // callback that changes the registry cannot pull it from under the loop.
    template <typename... Arguments>
    void CallEach(Arguments... arguments) const
    {
        const std::vector<Pair> snapshot(pairs.begin(), pairs.end());
        for (const auto& pair : snapshot) {
            try {
                reinterpret_cast<Callback>(pair.first)(arguments..., reinterpret_cast<void*>(pair.second));
            } catch (...) {
            }
        }
    }

private:
    using Pair = std::pair<std::uintptr_t, std::uintptr_t>;
    static Pair Key(Callback fn, void* userData)
    {
        return Pair(reinterpret_cast<std::uintptr_t>(fn), reinterpret_cast<std::uintptr_t>(userData));
    }

    std::set<Pair> pairs;
};
