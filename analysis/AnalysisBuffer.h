#pragma once

#include <cstddef>

// Room for the samples of one analysis, in doubles. Fresh memory is dear (a fault for each page
// when first touched, and on a virtual machine that often costs more than the analysis that fills
// it), so a buffer, once freed, is kept for the next analysis, whichever thread runs it. Buffers
// are whole 2 MiB pages, which the kernel is asked to back with huge pages.
class AnalysisBuffer
{
public:
    explicit AnalysisBuffer(std::size_t doubles);
    ~AnalysisBuffer();
    AnalysisBuffer(const AnalysisBuffer&) = delete;
    AnalysisBuffer& operator=(const AnalysisBuffer&) = delete;

    double* data() const { return memory; }

    // Touches `count` buffers of `doubles` each and keeps them, so that the first analyses find
    // them ready: for a server at its start.
    static void prepare(int count, std::size_t doubles);

    // Most memory kept in freed buffers; more is given back.
    static constexpr std::size_t keptBytesLimit = std::size_t(64) << 20;

private:
    double* memory = nullptr;
    std::size_t bytes = 0;
};
