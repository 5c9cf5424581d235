/*
 * Collects the device library's log lines for a test by registering itself as the library's log
 * observer on construction and removing the observer on destruction. A mutex guards the collected
 * list, so observer calls and the test's queries never touch it at once.
 */
#include "DeviceLogCapture.h"

#include "DeviceLibrary.h"

#include <algorithm>
#include <cstring>

DeviceLogCapture::DeviceLogCapture()
{
    TheDeviceLibrary().log.SetObserver(observe, this);
}

DeviceLogCapture::~DeviceLogCapture()
{
    TheDeviceLibrary().log.SetObserver(nullptr, nullptr);
}

void DeviceLogCapture::observe(const char* message, void* context)
{
    // Only the prefix's length is compared, so any text after the colon still matches and the line
    // is dropped.
    static const std::string ownFileRefused = "ERROR: the log cannot be written, its lines wait: ";
    if (std::strncmp(message, ownFileRefused.c_str(), ownFileRefused.size()) == 0)
        return;
    auto* capture = static_cast<DeviceLogCapture*>(context);
    std::lock_guard<std::mutex> lock(capture->mutex);
    capture->seen.emplace_back(message);
}

std::vector<std::string> DeviceLogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
}

int DeviceLogCapture::count(const std::string& text) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(std::count(seen.begin(), seen.end(), text));
}

int DeviceLogCapture::countStartingWith(const std::string& prefix) const
{
    std::lock_guard<std::mutex> lock(mutex);
    // rfind from position 0 can only match at the start, so this counts lines beginning with
    // prefix; an empty prefix counts every line.
    return static_cast<int>(std::count_if(seen.begin(), seen.end(), [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
}

void DeviceLogCapture::clear()
{
    std::lock_guard<std::mutex> lock(mutex);
    seen.clear();
}
