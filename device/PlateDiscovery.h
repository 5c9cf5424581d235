#pragma once
// Finding the force plates among the USB serial converters: one plate per converter whose IDs and
// manufacturer text say it carries one, opened, configured, identified and put in sync mode.

#include "CUsbDevice.h"
#include "Ftd2xx.h"

#include <memory>
#include <vector>

// The driver's list of converters; false (logged) when it cannot be had or holds none or more
// than 200. With none, the driver is asked to reload the plates' IDs.
bool ListFtdiDevices(const DeviceContext& context, std::vector<FT_DEVICE_LIST_INFO_NODE>& nodes);

// Appends the plates found, at most 16 in all, the first one sync master; true when the list is
// not empty afterwards. The plates are made with context.
bool EnumerateDevices(const DeviceContext& context, std::vector<std::unique_ptr<CUsbDevice>>& devices);
