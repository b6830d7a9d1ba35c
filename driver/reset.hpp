// Every subsystem's state back to program start, in one call: what a program that runs
// the tool's parts more than once per process (a test, a fuzz target) does between runs.
#pragma once

// Closes the codec's streams left open by a run that ended inside packing or unpacking,
// closes the image file, and calls each subsystem's reset: image, codec state, packing,
// the codec's own state, the run driver and the allocation seam.  Arrays the codec
// allocated once stay allocated (as reset_lzh_state says).
void reset_all_state();
