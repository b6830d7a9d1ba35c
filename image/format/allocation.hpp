// The allocations whose failure the tool reports ("Memory is not enough.", "Out of
// memory."), through one seam, so that a test can make them fail.
#pragma once

#include <cstddef>

// All false at program start; reset_allocation_state() puts it back there.
struct AllocationState {
  bool refuse_all = false;  // set only by tests: every allocation through here fails
};
extern AllocationState allocation;
void reset_allocation_state();

// True when the next allocation is to fail without being tried (allocation.refuse_all).
bool allocation_refused();

// std::malloc(bytes), or nullptr when that fails or allocation_refused().
void* allocate_bytes(std::size_t bytes);
