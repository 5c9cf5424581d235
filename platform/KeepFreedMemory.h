#pragma once

// Lets the process keep the memory of freed large buffers for the next ones instead of handing it
// back to the kernel each time: a server handles one test and one message after the other, with
// buffers of the same few sizes, and fresh memory costs a page fault per 4 KiB when first touched.
// What is kept after a wave of connections is given back by an explicit trim. Called once at
// start-up.
void keepFreedMemoryForReuse();
