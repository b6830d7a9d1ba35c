// Tests that need a facility some system lacks.
#pragma once

#include <gtest/gtest.h>

// Skips the running test where the system lacks what it needs (fork, a file-size limit,
// a device file), giving the reason; the test runs everywhere else.
#if defined(_WIN32)
#define SKIP_ON_WINDOWS(reason) GTEST_SKIP() << "not on Windows: " << (reason)
#else
#define SKIP_ON_WINDOWS(reason) static_cast<void>(0)
#endif
