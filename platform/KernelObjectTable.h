#pragma once
// The process's handle table for kernel objects and the one lock that guards their states.

#include "KernelObject.h"

#include <memory>
#include <mutex>

namespace kernel {

std::mutex& lock();

// The following need lock() held.
HANDLE insert(std::shared_ptr<KernelObject> object);
// The object behind a handle; null for a handle that is not open.
std::shared_ptr<KernelObject> find(HANDLE handle);
// Closes a handle; false when it was not open. The object lives on while others hold it.
bool erase(HANDLE handle);

// The object behind a handle when it is of the given kind; null otherwise.
template <typename Kind>
std::shared_ptr<Kind> findAs(HANDLE handle)
{
    return std::dynamic_pointer_cast<Kind>(find(handle));
}

} // namespace kernel
