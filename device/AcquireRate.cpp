/*
 * Converts the stored rate into a read time-out and sets it on one plate or on each plate of a
 * list.
 */
#include "AcquireRate.h"

DWORD AcquireRate::ReadTimeout() const
{
    // The atomic is loaded once so the range check and the product use one value; rate 5 gives 5 ×
    // 20 = 100 ms.
    const int current = rate;
    if (current >= MinRate && current <= MaxRate)
        return static_cast<DWORD>(current) * MsPerRateStep;
    return static_cast<DWORD>(context.settings.readTimeout);
}

void AcquireRate::ApplyTo(CUsbDevice& plate) const
{
    plate.SetTraditionalReadTimeout(ReadTimeout());
}

void AcquireRate::ApplyTo(const std::vector<std::unique_ptr<CUsbDevice>>& plates) const
{
    for (const std::unique_ptr<CUsbDevice>& plate : plates)
        ApplyTo(*plate);
}
