// The allocations whose failure the tool reports ("Memory is not enough.", "Out of
// memory."), through one seam, so that a test can make them fail.
#pragma once

#include <cstddef>
#include <cstdint>

// No limit at program start; reset_allocation_state() puts it back there.
struct AllocationState {
  std::size_t limit = SIZE_MAX;  // set only by tests: requests of more bytes fail
};
extern AllocationState allocation;
void reset_allocation_state();

// True when a request of `bytes` is to fail without being tried (more than
// allocation.limit); the caller then acts as on a failed allocation.
bool allocation_refused(std::size_t bytes);

// std::malloc(bytes), or nullptr when that fails or allocation_refused(bytes).
void* allocate_bytes(std::size_t bytes);
