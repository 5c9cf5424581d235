#pragma once

#include "FreshRoot.h"

// A fresh root whose service manager, when a test started one, is shut down with the root.
class ServiceManagerRoot : public FreshRoot
{
public:
    ServiceManagerRoot() = default;
    ~ServiceManagerRoot();
    // Shuts the manager down now; true when none runs afterwards.
    bool shutDownManager();
};
