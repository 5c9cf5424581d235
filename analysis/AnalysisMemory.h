#pragma once

#include <cstddef>

// Fresh memory is dear: each 4 KiB page costs a fault when first touched, and on a virtual
// machine that often costs more than the analysis that fills it.

// Asks the kernel to back the whole 2 MiB pages inside [data, data + bytes) with huge pages when
// they are first touched. Only a hint: where the kernel has none to give, nothing changes.
void adviseHugePages(void* data, std::size_t bytes);
