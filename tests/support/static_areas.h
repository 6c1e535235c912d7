// The machine's static areas as a process starts them, for fixtures whose
// code reads and writes fields there: an earlier suite of the same process
// leaves its own static variables behind.
#pragma once
#include "engine/machine/vm.h"

#include <cstdint>
#include <cstring>

inline void zero_static_areas()
{
    for (int32_t area : {1, 2})
        memset(reinterpret_cast<void *>(uintptr_t(vm_static_area(area))), 0, VM_STATIC_AREA_SIZE);
}
