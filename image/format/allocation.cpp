// The allocation seam: the plain allocator unless a test refuses allocations.
#include "image/format/allocation.hpp"

#include <cstdlib>

AllocationState allocation;

void reset_allocation_state() { allocation = AllocationState{}; }

bool allocation_refused() { return allocation.refuse_all; }

void* allocate_bytes(std::size_t bytes) { return allocation_refused() ? nullptr : std::malloc(bytes); }
