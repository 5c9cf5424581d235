#pragma once

#include "CSyncObject.h"
#include "CriticalSection.h"

// An in-process lock that its owner may take again. Lock ignores its time-out: it waits until the
// section is free.
class CCriticalSection : public CSyncObject
{
public:
    CCriticalSection();
    ~CCriticalSection() override;

    bool Lock(DWORD timeout) override;
    bool Unlock() override;

private:
    CRITICAL_SECTION section;
};
