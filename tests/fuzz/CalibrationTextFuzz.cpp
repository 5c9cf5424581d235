// The calibration reader on any EPROM text and any signal count: it keeps within its tables,
// gives a reason for every refusal, and every value it takes is finite.
#include "CalibrationText.h"
#include "FuzzCheck.h"

#include <algorithm>
#include <cmath>
#include <fuzzer/FuzzedDataProvider.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider provider(data, size);
    const int signals = provider.ConsumeIntegralInRange<int>(-1, 18);
    const std::string text = provider.ConsumeRemainingBytesAsString();
    CalibrationMatrix matrix;
    std::string problem;
    if (ReadCalibrationMatrix(text.c_str(), signals, matrix, problem)) {
        FUZZ_CHECK(problem.empty());
        FUZZ_CHECK(signals >= 1 && signals <= TalvonMaxChannels);
        FUZZ_CHECK(matrix.rows >= 0 && matrix.rows <= TalvonMaxChannels);
        FUZZ_CHECK(matrix.fzIndex >= 0 && matrix.fzIndex <= std::max(matrix.rows - 1, 0));
        for (const auto& row : matrix.values) {
            for (double value : row)
                FUZZ_CHECK(std::isfinite(value));
        }
    } else {
        FUZZ_CHECK(!problem.empty());
    }
    int width = -1;
    int height = -1;
    ReadDimensions(text.c_str(), width, height);
    FUZZ_CHECK(width >= 0 && height >= 0);
    return 0;
}
