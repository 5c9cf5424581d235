#pragma once

#include <mutex>
#include <string>
#include <vector>

// Collects the device library's log messages (without their time) while it exists. Left out are the
// log writer's complaints about its own file: its low-priority thread may still be writing an earlier
// test's lines when that test's root is gone, and say so while a later test is capturing.
class DeviceLogCapture
{
public:
    DeviceLogCapture();
    ~DeviceLogCapture();
    DeviceLogCapture(const DeviceLogCapture&) = delete;
    DeviceLogCapture& operator=(const DeviceLogCapture&) = delete;

    std::vector<std::string> lines() const;
    // Lines equal to text.
    int count(const std::string& text) const;
    bool contains(const std::string& text) const { return count(text) > 0; }
    int countStartingWith(const std::string& prefix) const;
    void clear();

private:
    static void observe(const char* message, void* context);

    mutable std::mutex mutex;
    std::vector<std::string> seen;
};
