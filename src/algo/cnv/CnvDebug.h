#pragma once
// The copy-number code's process-wide debug level (the `CNV` option `debug`):
// non-zero adds progress lines, values above 1 add per-element lines.
#include <atomic>

extern std::atomic<int> cnvDebugLevel;
