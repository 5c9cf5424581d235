#pragma once
// The acquisition rate a client set, and the read time-out it gives the plates not in
// checksummed mode: rate x 20 ms for 1 <= rate <= 50, else the ReadTimeout setting.
// Checksummed plates keep their own.

#include "CUsbDevice.h"
#include "DeviceContext.h"
#include "Ftd2xx.h"

#include <atomic>
#include <memory>
#include <vector>

class AcquireRate
{
public:
    static constexpr int MinRate = 1;
    static constexpr int MaxRate = 50;
    static constexpr DWORD MsPerRateStep = 20;

    // The ReadTimeout setting comes from context, which outlives the object.
    explicit AcquireRate(const DeviceContext& context) : context(context) {}
    AcquireRate(const AcquireRate&) = delete;
    AcquireRate& operator=(const AcquireRate&) = delete;

    // Any thread may set the rate.
    void Set(int rate) { this->rate = rate; }
    DWORD ReadTimeout() const;
    void ApplyTo(CUsbDevice& plate) const;
    void ApplyTo(const std::vector<std::unique_ptr<CUsbDevice>>& plates) const;

    // A change for the polling thread, which is using the ports, to apply in its next pass.
    void RequestApply() { applyRequested = true; }
    bool TakeApplyRequest() { return applyRequested.exchange(false); }

private:
    const DeviceContext& context;
    std::atomic<int> rate {0};
    std::atomic<bool> applyRequested {false};
};
