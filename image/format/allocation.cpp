// The allocation seam: the plain allocator within the limit a test may set.
#include "image/format/allocation.hpp"

#include <cstdlib>

AllocationState allocation;

void reset_allocation_state() { allocation = AllocationState{}; }

bool allocation_refused(std::size_t bytes) { return bytes > allocation.limit; }

void* allocate_bytes(std::size_t bytes) { return allocation_refused(bytes) ? nullptr : std::malloc(bytes); }
