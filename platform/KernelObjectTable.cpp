#include "KernelObjectTable.h"

#include <cstdint>
#include <unordered_map>

namespace kernel {

namespace {

struct Table {
    std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> objects;
    // Handle values are never reused, so a stale handle cannot reach a newer object.
    std::uintptr_t nextValue = 0x1000;
};

// Never destroyed: threads may still wait while the process ends.
Table& table()
{
    static Table* instance = new Table;
    return *instance;
}

} // namespace

std::mutex& lock()
{
    static std::mutex* instance = new std::mutex;
    return *instance;
}

HANDLE insert(std::shared_ptr<KernelObject> object)
{
    Table& t = table();
    const std::uintptr_t value = t.nextValue;
    t.nextValue += 4;
    t.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> find(HANDLE handle)
{
    const auto& objects = table().objects;
    const auto it = objects.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == objects.end() ? nullptr : it->second;
}

bool erase(HANDLE handle)
{
    return table().objects.erase(reinterpret_cast<std::uintptr_t>(handle)) > 0;
}

} // namespace kernel
