// The program's entry: the process set-up of the platform layer, then one run.  Nothing
// is opened before the set-up has made the standard descriptors open.
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "base/platform.hpp"
#include "cli/console.hpp"
#include "cli/run.hpp"

int main(int argc, char** argv) {
  // Standard descriptors open, a file-size limit and a closed pipe reported as errors,
  // the ending signals handled; on Windows the arguments become UTF-8.
  if (!platform::prepare_process(argc, argv)) return 1;
  // Started from Explorer (a console of its own) with nothing to do: say what the tool is
  // and wait for a key, or the console would vanish before anything could be read.
  if (argc <= 1 && platform::started_in_own_console()) {
    optmix::cli::out_text(optmix::cli::EXPLORER_TEXT);
    platform::wait_for_key();
    return 1;
  }
  int status = 1;
  try {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    status = optmix::cli::Run().main(args);
  } catch (const std::bad_alloc&) {
    optmix::cli::out_text("Out of memory.\n");
  }
  std::fflush(stdout);
  // Only the low eight bits reach the caller on POSIX; Windows would pass more on whole.
  return status & 0xFF;
}
