// The program's entry: the process set-up of the platform layer, then one run.
#include <cstdio>
#include <string>
#include <vector>

#include "base/platform.hpp"
#include "cli/run.hpp"

int main(int argc, char** argv) {
  // A file-size limit then makes a write fail with an error the tool reports, instead of
  // killing the process half way through a file; on Windows the arguments become UTF-8.
  platform::prepare_process(argc, argv);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status = optmix::cli::Run().main(args);
  std::fflush(stdout);
  // Only the low eight bits reach the caller on POSIX; Windows would pass more on whole.
  return status & 0xFF;
}
