#pragma once

#include "CSyncObject.h"

#include <atomic>

// An unnamed kernel event, manual-reset or auto-reset, created unsignalled. The signalled flag
// tells other threads without a wait whether Signal was called since the last Reset; a wait that
// consumes an auto-reset event leaves it set. Throws int 0 when the event cannot be created.
class CEvent : public CSyncObject
{
public:
    explicit CEvent(bool manualReset);

    bool Unlock() override;
    virtual bool Signal();
    virtual bool Reset();

    bool IsSignalled() const { return signalled; }

private:
    std::atomic<bool> signalled {false};
};
