#pragma once

namespace talvon::scm {

// In a freshly forked child: puts sources[i] on descriptor i, for i below count (at most 8), and
// closes every other descriptor, whatever the parent held open with or without close-on-exec, so
// that a program started from here receives exactly these. Async-signal-safe; false when a
// descriptor could not be placed or the rest could not be closed.
bool keepOnlyDescriptors(const int* sources, int count);

} // namespace talvon::scm
