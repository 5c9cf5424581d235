#pragma once

#include <cstddef>

// Asks the kernel to back the whole 2 MiB pages inside [data, data + bytes) with huge pages when
// they are first touched. A fresh buffer of many megabytes otherwise costs a page fault per
// 4 KiB, which for an analysis run once per test is as much as the computation. Only a hint:
// where the kernel has none to give, nothing changes.
void adviseHugePages(void* data, std::size_t bytes);
