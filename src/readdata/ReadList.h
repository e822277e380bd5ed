#pragma once
// The list the read cache hands reads out into. Callers keep list behaviour
// (splice, remove_if, erase while iterating); they name it by this alias
// only, so what backs its nodes can change in one place.
#include <list>

class Read;

using ReadList = std::list<Read*>;
