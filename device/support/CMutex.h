#pragma once

#include "CSyncObject.h"

// An unnamed kernel mutex, created not owned. The holder may lock it again; each lock needs its
// own unlock. Throws int 0 when the mutex cannot be created.
class CMutex : public CSyncObject
{
public:
    CMutex();
    bool Unlock() override;
};
