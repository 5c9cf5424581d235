/*
 * Finds the plates attached through USB serial converters and fills the manager's header with
 * them. ListFtdiDevices takes a snapshot of the driver's device list. EnumerateDevices cycles the
 * ports of unknown converters and lists again, then keeps converters that carry a plate by product
 * ID or EEPROM manufacturer, opens and queries each plate and joins it to the sync chain. Discover
 * records each plate in the header, applies the acquisition rate and computes the sync-all flag.
 * It then calls Sort, which orders records and plates together, by serial first and then by the
 * clients' sort callbacks.
 */
#include "PlateDiscovery.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <strings.h>

namespace {

// A listing that reports more converters than this is treated as failed.
constexpr DWORD mostConverters = 200;
constexpr WORD vendorFtdi = 0x0403;
constexpr WORD productSerial = 0x6001;
constexpr WORD productXSeries = 0x6015;
constexpr WORD productPlate = 0xFE80;
// A converter not yet known to the driver: listed with ID 0 and this type until its port is cycled.
constexpr DWORD typeUnknown = FT_DEVICE_UNKNOWN;
// A plate whose reported version is below this never joins the sync chain as capable.
constexpr int firstSyncFirmware = 593;
const char* const plateManufacturer = "TALVON";
// Only this many leading characters of the EEPROM manufacturer text are compared, without regard
// to case.
constexpr std::size_t manufacturerPrefix = 6;

WORD vendorOf(const FT_DEVICE_LIST_INFO_NODE& node)
{
    // The vendor ID is taken from the high 16 bits of ID and the product ID from the low 16 bits.
    return static_cast<WORD>(node.ID >> 16);
}

WORD productOf(const FT_DEVICE_LIST_INFO_NODE& node)
{
    return static_cast<WORD>(node.ID & 0xFFFF);
}

bool unknownConverter(const FT_DEVICE_LIST_INFO_NODE& node)
{
    return node.ID == 0 && node.Type == typeUnknown;
}

// Reads the converter's EEPROM with the header record of one chip type; true when its
// manufacturer text begins with the plates' maker.
bool manufacturerMatches(const DeviceContext& context, FT_HANDLE handle, DWORD chipType, DWORD recordSize, int index)
{
    // The buffer is sized for the X-series record, and only its first word, the chip type, is set
    // before the read.
    DWORD record[FT_EEPROM_X_SERIES_SIZE / sizeof(DWORD)] = {chipType};
    char manufacturer[FT_EEPROM_TEXT_SIZE] = {};
    char manufacturerId[FT_EEPROM_TEXT_SIZE] = {};
    char description[FT_EEPROM_TEXT_SIZE] = {};
    char serialNumber[FT_EEPROM_TEXT_SIZE] = {};
    const FT_STATUS status = FT_EEPROM_Read(handle, record, recordSize, manufacturer, manufacturerId, description, serialNumber);
    if (status != FT_OK) {
        context.LogDiagnostic("DIAG: FT_EEPROM_Read returned %d for usb port %d", static_cast<int>(status), index);
        return false;
    }
    return strncasecmp(manufacturer, plateManufacturer, manufacturerPrefix) == 0;
}

bool carriesPlate(const DeviceContext& context, const FT_DEVICE_LIST_INFO_NODE& node, int index)
{
    // A converter with the plate's own product ID is accepted at once; the two generic serial
    // products need an EEPROM check, and any other product is rejected without being opened.
    if (productOf(node) == productPlate)
        return true;
    if (productOf(node) != productSerial && productOf(node) != productXSeries)
        return false;
    FT_HANDLE handle = nullptr;
    const FT_STATUS status = FT_Open(index, &handle);
    if (status != FT_OK) {
        context.LogDiagnostic("DIAG: FT_Open returned %d for usb port %d", static_cast<int>(status), index);
        return false;
    }
    // Tries the 232R layout first and the X-series layout only when that read fails or does not
    // match; the handle is closed either way.
    const bool plate = manufacturerMatches(context, handle, FT_DEVICE_232R, FT_EEPROM_232R_SIZE, index)
        || manufacturerMatches(context, handle, FT_DEVICE_X_SERIES, FT_EEPROM_X_SERIES_SIZE, index);
    FT_Close(handle);
    return plate;
}

// A treadmill's amplifier: its description ends in "-TM", or in "-TM" and two more characters.
bool treadmillAmplifier(const FT_DEVICE_LIST_INFO_NODE& node)
{
    // strnlen bounds the length by the field size, so a Description that fills its field with no
    // terminating null is still read within the field.
    const std::string description(node.Description, strnlen(node.Description, sizeof node.Description));
    const std::size_t length = description.size();
    // For example, "AMP-TM" (length 6) matches on its last three characters and "AMP-TM01" (length
    // 8) on the three before the last two; descriptions of five characters or fewer never match.
    return length > 5 && (description.compare(length - 3, 3, "-TM") == 0 || description.compare(length - 5, 3, "-TM") == 0);
}

// Cycles the ports of converters the driver does not know yet; true when any was cycled.
bool cycleUnknownPorts(const DeviceContext& context, const std::vector<FT_DEVICE_LIST_INFO_NODE>& nodes)
{
    bool cycled = false;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (!unknownConverter(nodes[i]))
            continue;
        FT_HANDLE handle = nullptr;
        // The list position serves as the driver's device index; a converter that cannot be opened
        // is skipped and does not count as cycled.
        if (FT_Open(static_cast<int>(i), &handle) != FT_OK)
            continue;
        context.LogMessage("NOTE: got unknown zero device for usb port %d, attempting to cycle port", static_cast<int>(i));
        FT_CyclePort(handle);
        FT_Close(handle);
        cycled = true;
    }
    return cycled;
}

} // namespace

int SyncAllFlag(const DeviceManagerHeader& header)
{
    // The count is clamped to TalvonMaxDevices and to at least 0, so a bad deviceCount cannot read
    // past devices; for example, three synchronized devices give 1, and one device gives 0 even
    // when it is synchronized.
    const int count = std::min<int>(header.deviceCount, TalvonMaxDevices);
    const bool allSynchronized = std::all_of(header.devices, header.devices + std::max(count, 0), [](const DeviceInfo& info) { return info.synchronized != 0; });
    return count >= 2 && allSynchronized ? 1 : 0;
}

bool ListFtdiDevices(const DeviceContext& context, std::vector<FT_DEVICE_LIST_INFO_NODE>& nodes)
{
    DWORD count = 0;
    nodes.clear();
    FT_STATUS status = FT_CreateDeviceInfoList(&count);
    if (status != FT_OK) {
        context.LogMessage("ERROR: FT_CreateDeviceInfoList returned %d", static_cast<int>(status));
        return false;
    }
    // A count of zero also fails, but first the driver is reloaded for each of the three known
    // products; a count above mostConverters fails without a reload.
    if (count == 0 || count > mostConverters) {
        context.LogMessage("ERROR: FT_CreateDeviceInfoList returned %d device count", static_cast<int>(count));
        if (count == 0) {
            for (WORD product : {productSerial, productXSeries, productPlate})
                FT_Reload(vendorFtdi, product);
        }
        return false;
    }
    nodes.assign(count, FT_DEVICE_LIST_INFO_NODE {});
    status = FT_GetDeviceInfoList(nodes.data(), &count);
    if (status != FT_OK) {
        context.LogMessage("ERROR: FT_GetDeviceInfoList returned %d", static_cast<int>(status));
        return false;
    }
    // The second call may report a different count, and resize matches the vector to it.
    nodes.resize(count);
    return true;
}

bool EnumerateDevices(const DeviceContext& context, std::vector<std::unique_ptr<CUsbDevice>>& devices)
{
    const DeviceSettings& settings = context.settings;
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes;
    if (!ListFtdiDevices(context, nodes))
        return false;
    // When any port was cycled the list is taken again, so the nodes and the indices used below
    // describe the driver's list after the cycle.
    if (cycleUnknownPorts(context, nodes) && !ListFtdiDevices(context, nodes))
        return false;

    // Plates already in devices count toward the TalvonMaxDevices limit.
    for (std::size_t i = 0; i < nodes.size() && devices.size() < TalvonMaxDevices; ++i) {
        const FT_DEVICE_LIST_INFO_NODE& node = nodes[i];
        // Unknown converters still left after the cycle, other vendors and converters without a
        // plate are skipped; carriesPlate is checked last because it opens the converter.
        if (unknownConverter(node) || vendorOf(node) != vendorFtdi || !carriesPlate(context, node, static_cast<int>(i)))
            continue;
        if (!settings.useTreadmillAmps && treadmillAmplifier(node))
            continue;

        auto plate = std::make_unique<CUsbDevice>(context);
        // The buffer is one character longer than TalvonSerialLength and zero-filled, so the
        // serial stays terminated even when the node's field uses every character.
        char serial[TalvonSerialLength + 1] = {};
        std::memcpy(serial, node.SerialNumber, TalvonSerialLength);
        // A plate that fails to open is dropped, and the loop goes on with the next converter.
        if (!plate->Open(serial))
            continue;
        context.LogMessage("INFO: Device %d %s found", static_cast<int>(devices.size()), plate->Serial());
        DeviceInfo info {};
        if (!plate->QueryDeviceInfo(info)) {
            // A converter whose plate is silent (or refused) must not keep the others from streaming.
            if (!plate->Identity().refused)
                context.LogMessage("ERROR: Device %s did not answer the information query; device dropped", plate->Serial());
            continue;
        }
        const bool first = devices.empty();
        // For example, version 600 is capable unless DisableSyncCable is set, while version 592
        // never is.
        const bool syncCapable = info.version >= firstSyncFirmware && !settings.disableSyncCable;
        // Only the first plate kept can be logged as sync master.
        if (plate->JoinSync(syncCapable, first) && first) {
            context.LogDiagnostic("DIAG: Device %d %s set as sync master", static_cast<int>(devices.size()), plate->Serial());
        }
        devices.push_back(std::move(plate));
    }
    // True only when at least one plate was kept.
    return !devices.empty();
}

PlateDiscovery::Plates PlateDiscovery::Discover(DeviceManagerHeader& header)
{
    // Both fields are reset first, so a failed discovery leaves the header reporting no devices
    // and no sync.
    header.deviceCount = 0;
    header.syncAll = 0;
    Plates found;
    if (EnumerateDevices(context, found)) {
        // Keeps the count within the header's device array before it is indexed.
        found.resize(std::min<std::size_t>(found.size(), TalvonMaxDevices));
        header.deviceCount = static_cast<int>(found.size());
        for (std::size_t i = 0; i < found.size(); ++i) {
            // Fills header.devices at the same index as its plate, so records and plates start in
            // step for Sort.
            found[i]->QueryDeviceInfo(header.devices[i]);
            acquireRate.ApplyTo(*found[i]);
        }
        // Before the sort callbacks, which may change the records.
        header.syncAll = SyncAllFlag(header);
        Sort(header.devices, found);
    }
    // Checked after the if; when discovery fails syncAll is still 0 from the reset, so nothing is
    // logged.
    if (header.syncAll == 1)
        context.LogMessage("INFO: sync set for %d devices", header.deviceCount);
    return found;
}

void PlateDiscovery::Sort(DeviceInfo* records, Plates& plates)
{
    const int count = static_cast<int>(plates.size());
    // An exchange sort by serial without regard to case, swapping record and plate together; for
    // example, serials "b2", "A1", "a3" end as "A1", "a3", "b2".
    for (int i = 0; i < count - 1; ++i) {
        for (int j = i + 1; j < count; ++j) {
            if (strcasecmp(records[i].serial, records[j].serial) > 0) {
                std::swap(records[i], records[j]);
                std::swap(plates[i], plates[j]);
            }
        }
    }
    std::vector<int> order(static_cast<std::size_t>(count));
    // order starts as the identity, so callbacks that write nothing keep the serial order.
    std::iota(order.begin(), order.end(), 0);
    clients.SortDevices(records, count, order.data());
    std::vector<bool> taken(order.size(), false);
    // Each entry must be in range and used only once; with count entries, that makes order a
    // permutation. On the first bad entry the plates keep the serial order, though the callbacks
    // may already have changed the records.
    for (int position : order) {
        if (position < 0 || position >= count || taken[static_cast<std::size_t>(position)]) {
            context.LogMessage("ERROR: the device order from a sort callback is no permutation, serial order kept");
            return;
        }
        taken[static_cast<std::size_t>(position)] = true;
    }
    const std::vector<DeviceInfo> sortedRecords(records, records + count);
    Plates sortedPlates(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Record and plate i move to position order[i]; for example, with order {2,0,1} the first
        // goes to slot 2, the second to slot 0 and the third to slot 1.
        records[order[i]] = sortedRecords[static_cast<std::size_t>(i)];
        sortedPlates[static_cast<std::size_t>(order[i])] = std::move(plates[static_cast<std::size_t>(i)]);
    }
    plates.swap(sortedPlates);
}
