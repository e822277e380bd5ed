#pragma once
// The list the read cache hands reads out into. Callers keep list behaviour
// (splice, remove_if, erase while iterating) and name it by this alias only.
// Its nodes come from the thread's ReadPool, as the reads do: a window's
// list takes one node per read, and clearing it gives them back for the
// next window, so a warm sweep hands reads out without the system
// allocator. Lists of different threads may splice into each other (the
// pool is one allocator); a node freed on another thread joins that
// thread's pool.
#include <list>

#include "readdata/read/ReadPool.h"

class Read;

using ReadList = std::list<Read*, ReadPoolAllocator<Read*>>;
