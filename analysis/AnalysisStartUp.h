#pragma once

#include <cstddef>

// What a server does at its start so that the analysis of its first test costs what those of the
// later ones do: every thread of the global pool started, each with its first allocation made
// (which gives it a heap of its own), and the buffers of an analysis of `samples` samples touched
// and kept. The threads stay as long as the pool's expiry time allows.
void prepareAnalyses(std::size_t samples);
