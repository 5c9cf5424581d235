#pragma once
// Finding the force plates among the USB serial converters: one plate per converter whose IDs and
// manufacturer text say it carries one, opened, configured, identified and put in sync mode.

#include "AcquireRate.h"
#include "CUsbDevice.h"
#include "ClientCallbacks.h"
#include "Ftd2xx.h"

#include <memory>
#include <vector>

// The header's sync flag: 1 when it lists at least two plates and every one is synchronized.
int SyncAllFlag(const DeviceManagerHeader& header);

// The driver's list of converters; false (logged) when it cannot be had or holds none or more
// than 200. With none, the driver is asked to reload the plates' IDs.
bool ListFtdiDevices(const DeviceContext& context, std::vector<FT_DEVICE_LIST_INFO_NODE>& nodes);

// Appends the plates found, at most 16 in all, the first one sync master; true when the list is
// not empty afterwards. The plates are made with context.
bool EnumerateDevices(const DeviceContext& context, std::vector<std::unique_ptr<CUsbDevice>>& devices);

// The manager's side of finding the plates: the header's records filled in, each plate's read
// time-out set by the acquisition rate, the plates sorted by serial and then as the clients' sort
// callbacks say.
class PlateDiscovery
{
public:
    using Plates = std::vector<std::unique_ptr<CUsbDevice>>;

    // All three outlive the object.
    PlateDiscovery(const DeviceContext& context, ClientCallbacks& clients, const AcquireRate& acquireRate)
        : context(context), clients(clients), acquireRate(acquireRate)
    {
    }

    // The plates found, described by header's count, sync flag and records in the same order.
    Plates Discover(DeviceManagerHeader& header);

private:
    // Sorts plates and their records by serial, then as the sort callbacks say.
    void Sort(DeviceInfo* records, Plates& plates);

    const DeviceContext& context;
    ClientCallbacks& clients;
    const AcquireRate& acquireRate;
};
