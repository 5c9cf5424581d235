#pragma once

// Starts every thread of the global thread pool now and lets each make its first allocation, which
// gives it a heap of its own: otherwise the first analysis that spreads its work over the pool
// pays for both. The threads stay as long as the pool's expiry time allows.
void startAnalysisThreads();
