#pragma once

#include <cstdint>
#include <memory>

// A byte block that keeps its contents when it is made larger. Callers only grow it.
class CGrowBuffer
{
public:
    // n bytes holding the old contents (as far as they fit); 0 frees the block.
    void Resize(std::uint32_t n);
    // Resizes only when the block is smaller than n bytes.
    void GrowTo(std::uint32_t n);

    std::uint8_t* Data() { return data.get(); }
    const std::uint8_t* Data() const { return data.get(); }
    std::uint32_t Size() const { return size; }

private:
    std::unique_ptr<std::uint8_t[]> data;
    std::uint32_t size = 0;
};
