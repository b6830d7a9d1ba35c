// Child processes for tests, behind one small interface: the built binary run to its end
// with its output captured, a function of the test program run in a child (for paths
// that end the process), and a started program that a test may kill.  Only
// child_process.cpp knows how a system starts, waits for and kills processes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testimg {

struct RunResult {
  int status = -1;  // exit status 0..255, or 1000 + signal number
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `program` with `args` (argv[1..]) in the directory `dir` and waits for it.
RunResult run_program(const std::string& program, const std::string& dir, const std::vector<std::string>& args);

// The same with a limit on the size of every file the program writes (`ulimit -f`):
// writes past `bytes` fail (the signal such a write raises is the program's to handle).
RunResult run_program_with_file_size_limit(const std::string& program, const std::string& dir,
                                           const std::vector<std::string>& args, std::uint64_t bytes);

// The same with the standard descriptors in `closed` (0, 1, 2) closed when it starts (on
// Windows: started without a handle for them); what a closed one would carry is empty.
RunResult run_program_with_closed(const std::string& program, const std::string& dir,
                                  const std::vector<std::string>& args, const std::vector<int>& closed);

// Runs `body` in a child process (a copy of this one, in the same current directory)
// and waits for it: the status is the one the body ends the process with, 0 when it
// returns.  For code that ends the process (fatal errors, exit codes).
RunResult run_in_child(const std::function<void()>& body);

// A program started with its output thrown away, running until it ends or is killed.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::string& dir, const std::vector<std::string>& args);
  ~ChildProcess();  // kills and waits for a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void kill();  // ends it at once, wherever it is
  int wait();   // its status, as RunResult::status

 private:
  std::intptr_t id_ = -1;  // process id, or a Windows process handle
  int status_ = -1;
};

}  // namespace testimg
