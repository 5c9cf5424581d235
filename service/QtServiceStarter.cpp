/*
 * Calls the owning service's start, through the core, when the slot runs.
 */
#include "QtServiceStarter.h"

#include "QtServiceBase.h"
#include "ServiceCore.h"

QtServiceStarter::QtServiceStarter(ServiceCore* serviceCore)
    : core(serviceCore)
{
}

void QtServiceStarter::slotStart()
{
    core->owner->start();
}
