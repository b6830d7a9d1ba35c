// Many runs at once on shared images and directories, some killed at random (SIGKILL and
// SIGTERM): no update is lost, no exit status is false, and nothing temporary is left but
// what a SIGKILL may leave.  Each add gives a module of a type id of its own, and a
// release or extraction names the type id of one add, so that what the final image must
// hold follows from the runs' own reports whatever order they took the locks in:
//   - an add that ended with 0 has its module in the image, unless a release of its type
//     id reported it released (or was killed, and so may have);
//   - a release that reported the module released and ended with 0 leaves it out;
//   - an extraction that reported the module extracted wrote exactly the add's input.
// The test runs OPTMIX_STRESS_RUNS runs (96 by default, 16 at a time; OPTMIX_STRESS_SEED
// picks another mix) and prints its figures; run it with a larger count by hand for the
// measurements.
#include <gtest/gtest.h>

#if defined(_WIN32)
TEST(Concurrency, NeedsPosix) { GTEST_SKIP() << "not on Windows: the harness forks and kills with POSIX signals"; }
#else

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "tests/e2e/e2e_support.hpp"

using e2e::Bytes;
using L = testimg::StandardLayout;

namespace {

constexpr int IN_FLIGHT = 16;
constexpr unsigned RUN_TIMEOUT_SECONDS = 120;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

enum class Op { add, release, extract, list };

struct Planned {
  Op op = Op::list;
  int dir = 0;    // the current directory of the run
  int image = 0;  // the image it works on
  int id = -1;    // the add whose type id it names (its own for an add)
  int kill_signal = 0;
  long kill_after_us = 0;
};

struct Finished {
  int status = -1;  // exit status, or 1000 + signal
  std::string out;
  std::string err;
};

std::string segment_of(int id) {
  char text[16];
  std::snprintf(text, sizeof text, "%X:0", 0x6000 + id);
  return text;
}

std::string input_name(int id) { return "IN_" + std::to_string(id) + ".BIN"; }
std::string output_name(int id, int run) { return "OUT_" + std::to_string(id) + "_" + std::to_string(run) + ".bin"; }

// The type ids chained in the main regions of an image file.
std::set<std::uint16_t> type_ids(const Bytes& image) {
  std::set<std::uint16_t> ids;
  for (const auto& [start, end] : {std::pair{L::main0_start, L::main0_end}, std::pair{L::main1_start, L::main1_end}})
    for (const auto& m : e2e::chain(image, start, end)) ids.insert(m.type_id);
  return ids;
}

}  // namespace

TEST(Concurrency, ManyRunsAtOnceLoseNothing) {
  int runs = 96;
  if (const char* n = std::getenv("OPTMIX_STRESS_RUNS")) runs = std::max(16, std::atoi(n));
  std::mt19937 random(std::getenv("OPTMIX_STRESS_SEED")
                          ? static_cast<unsigned>(std::atol(std::getenv("OPTMIX_STRESS_SEED")))
                          : 20261213u);
  testimg::ScratchDir top;
  const std::string dirs[2] = {top.file("d0"), top.file("d1")};
  for (const std::string& d : dirs) std::filesystem::create_directory(d);
  const std::string images[2] = {dirs[0] + "/A.bin", dirs[1] + "/B.bin"};
  for (const std::string& image : images) testimg::standard_image().write(image);
  testimg::ScratchDir capture;

  // The plan: adds first in the mix, releases and extractions of ids already planned.
  std::vector<Planned> plan(static_cast<std::size_t>(runs));
  std::vector<int> adds;  // run numbers of the adds
  std::vector<Bytes> inputs(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    Planned& p = plan[static_cast<std::size_t>(i)];
    p.dir = static_cast<int>(random() % 2);
    const unsigned pick = random() % 100;
    if (adds.empty() || pick < 45) {
      p.op = Op::add;
      p.id = i;
      p.image = static_cast<int>(random() % 2);
      inputs[static_cast<std::size_t>(i)] = e2e::code_like(200 + random() % 600, 1000 + static_cast<unsigned>(i));
      adds.push_back(i);
    } else if (pick < 85) {
      const int target = adds[random() % adds.size()];
      p.id = target;
      p.image = plan[static_cast<std::size_t>(target)].image;
      p.op = pick < 65 ? Op::release : Op::extract;
    } else {
      p.op = Op::list;
      p.image = static_cast<int>(random() % 2);
    }
    if (random() % 100 < 15) {
      p.kill_signal = random() % 2 ? SIGKILL : SIGTERM;
      p.kill_after_us = static_cast<long>(random() % 30000);
    }
  }
  // Each add's input lies in the directory its run starts in.
  for (const int a : adds) {
    const Planned& p = plan[static_cast<std::size_t>(a)];
    std::ofstream(dirs[p.dir] + "/" + input_name(a), std::ios::binary)
        .write(reinterpret_cast<const char*>(inputs[static_cast<std::size_t>(a)].data()),
               static_cast<std::streamsize>(inputs[static_cast<std::size_t>(a)].size()));
  }
  // A release is planned at most once per id, so that its report settles that id.
  {
    std::set<int> released;
    for (Planned& p : plan)
      if (p.op == Op::release && !released.insert(p.id).second) p.op = Op::list;
  }

  // Run them, IN_FLIGHT at a time.
  std::vector<Finished> done(static_cast<std::size_t>(runs));
  struct Running {
    pid_t pid;
    int run;
    long kill_at_us;
    std::chrono::steady_clock::time_point started;
    bool killed = false;
  };
  std::vector<Running> running;
  auto start = [&](int i) {
    const Planned& p = plan[static_cast<std::size_t>(i)];
    std::vector<std::string> args = {OPTMIX_BINARY, images[p.image]};
    switch (p.op) {
      case Op::add: args.insert(args.end(), {"/other", segment_of(p.id), input_name(p.id)}); break;
      case Op::release: args.insert(args.end(), {"/other", segment_of(p.id), "release"}); break;
      case Op::extract: args.insert(args.end(), {"/other", segment_of(p.id), "extract", output_name(p.id, i)}); break;
      case Op::list: args.push_back("/D"); break;
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string base = capture.file(std::to_string(i));
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int out = ::open((base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open((base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || err < 0 || ::chdir(dirs[p.dir].c_str()) != 0) ::_exit(127);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::close(out);
      ::close(err);
      for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
      ::alarm(RUN_TIMEOUT_SECONDS);
      ::execv(OPTMIX_BINARY, argv.data());
      ::_exit(127);
    }
    running.push_back({pid, i, p.kill_signal ? p.kill_after_us : -1, std::chrono::steady_clock::now()});
  };
  int next = 0;
  while (next < runs || !running.empty()) {
    while (next < runs && static_cast<int>(running.size()) < IN_FLIGHT) start(next++);
    // Kills that are due, then the runs that ended.
    const auto now = std::chrono::steady_clock::now();
    for (Running& r : running) {
      const long age =
          static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(now - r.started).count());
      if (!r.killed && r.kill_at_us >= 0 && age >= r.kill_at_us) {
        ::kill(r.pid, plan[static_cast<std::size_t>(r.run)].kill_signal);
        r.killed = true;
      }
    }
    for (auto it = running.begin(); it != running.end();) {
      int status = 0;
      if (::waitpid(it->pid, &status, WNOHANG) != it->pid) {
        ++it;
        continue;
      }
      Finished& f = done[static_cast<std::size_t>(it->run)];
      f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
      const std::string base = capture.file(std::to_string(it->run));
      f.out = slurp(base + ".out");
      f.err = slurp(base + ".err");
      it = running.erase(it);
    }
    ::usleep(200);
  }

  // What the runs reported.
  int sigkills = 0, sigterms = 0, ended_by_signal = 0, ended_by_sigkill = 0, false_status = 0, lost = 0,
      wrong_output = 0;
  std::map<int, bool> may_be_released;  // id -> a release of it reported it, or was killed
  std::map<int, bool> must_be_released;
  std::set<int> dirs_with_sigkill;
  for (int i = 0; i < runs; ++i) {
    const Planned& p = plan[static_cast<std::size_t>(i)];
    const Finished& f = done[static_cast<std::size_t>(i)];
    sigkills += p.kill_signal == SIGKILL;
    sigterms += p.kill_signal == SIGTERM;
    const bool signalled = f.status >= 1000;
    ended_by_signal += signalled;
    ended_by_sigkill += f.status == 1000 + SIGKILL;
    if (signalled) {
      // Only the signal the test sent, and only SIGKILL may leave files.
      if (f.status != 1000 + p.kill_signal) {
        ++false_status;
        ADD_FAILURE() << "run " << i << " ended by signal " << f.status - 1000;
      }
      if (p.kill_signal == SIGKILL) dirs_with_sigkill.insert(p.dir);
      if (p.op == Op::release) may_be_released[p.id] = true;
      continue;
    }
    // A run that was not killed (or was killed after its end) ends with 0 and says what
    // it did; the only lines on standard error are waits and packing's dots.
    std::string err = f.err;
    for (const char* line : {"Waiting for another run in this directory\n", "Waiting for another run on "})
      for (std::size_t at; (at = err.find(line)) != std::string::npos;) err.erase(at, err.find('\n', at) + 1 - at);
    err.erase(std::remove(err.begin(), err.end(), '.'), err.end());
    if (f.status != 0 || !err.empty()) {
      ++false_status;
      ADD_FAILURE() << "run " << i << ": exit " << f.status << ", " << f.out << f.err;
      continue;
    }
    switch (p.op) {
      case Op::add:
        if (f.out.rfind("Adding " + input_name(p.id) + " ", 0) != 0) {
          ++false_status;
          ADD_FAILURE() << "run " << i << ": " << f.out;
        }
        break;
      case Op::release:
        if (f.out.find("ROM is releaseed.") != std::string::npos) {
          may_be_released[p.id] = true;
          must_be_released[p.id] = true;
        }
        break;
      case Op::extract: {
        const std::string out_path = dirs[p.dir] + "/" + output_name(p.id, i);
        if (f.out.find("ROM is extracted.") != std::string::npos) {
          if (testimg::read_file(out_path) != inputs[static_cast<std::size_t>(p.id)]) {
            ++wrong_output;
            ADD_FAILURE() << "run " << i << " extracted other bytes than add " << p.id << " added";
          }
        } else if (std::filesystem::exists(out_path)) {
          ++wrong_output;
          ADD_FAILURE() << "run " << i << " said \"can't\" but wrote " << out_path;
        }
        break;
      }
      case Op::list: break;
    }
  }

  // The final images against the reports.
  for (int image = 0; image < 2; ++image) {
    const Bytes bytes = testimg::read_file(images[image]);
    const std::set<std::uint16_t> ids = type_ids(bytes);
    for (const int a : adds) {
      const Planned& p = plan[static_cast<std::size_t>(a)];
      if (p.image != image) continue;
      const bool present = ids.count(static_cast<std::uint16_t>(0x6000 + a)) != 0;
      const bool add_ok = done[static_cast<std::size_t>(a)].status == 0;
      const bool add_killed = done[static_cast<std::size_t>(a)].status >= 1000;
      if (add_ok && !present && !may_be_released[a]) {
        ++lost;
        ADD_FAILURE() << "add " << a << " ended with 0 but its module is not in the image";
      }
      if (present && must_be_released[a]) {
        ++lost;
        ADD_FAILURE() << "a release of " << a << " ended with 0 but the module is still there";
      }
      if (present && !add_ok && !add_killed) {
        ++false_status;
        ADD_FAILURE() << "add " << a << " failed but its module is in the image";
      }
    }
    // Every module there holds its add's bytes: extracted by the tool, one at a time.
    for (const std::uint16_t id : ids) {
      const int a = id - 0x6000;
      ASSERT_TRUE(a >= 0 && a < runs) << "a module of type " << id << " nobody added";
      const testimg::RunResult r = testimg::run_program(
          OPTMIX_BINARY, top.path(), {images[image], "/other", segment_of(a), "extract", "check.bin"});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(testimg::read_file(top.file("check.bin")), inputs[static_cast<std::size_t>(a)]) << "module " << a;
    }
  }

  // Leftovers: the next run on each image removes the copies that killed write-backs
  // left; what else stays is a result, or what a SIGKILL may leave (TEMP01, part files).
  int leftovers = 0, unexplained = 0;
  for (const std::string& image : images)
    EXPECT_EQ(testimg::run_program(OPTMIX_BINARY, top.path(), {image, "/D"}).status, 0);
  for (int d = 0; d < 2; ++d) {
    for (const auto& e : std::filesystem::directory_iterator(dirs[d])) {
      const std::string name = e.path().filename().string();
      const bool result = name == "A.bin" || name == "B.bin" || name == "bios.rom" || name.rfind("IN_", 0) == 0 ||
                          name.rfind("OUT_", 0) == 0;
      if (result) continue;
      ++leftovers;
      if (!dirs_with_sigkill.count(d) || name.find(".optmix-new-") != std::string::npos) {
        ++unexplained;
        ADD_FAILURE() << name << " left in d" << d;
      }
    }
  }

  std::cout << "[ MEASURED ] " << runs << " runs, " << IN_FLIGHT << " at a time: " << sigkills << " SIGKILL and "
            << sigterms << " SIGTERM sent (" << ended_by_signal << " runs ended by them, " << ended_by_sigkill
            << " by SIGKILL); " << lost << " updates lost, " << false_status << " false exit statuses, " << wrong_output
            << " wrong outputs, " << leftovers << " files left (" << unexplained << " not after a SIGKILL)\n";
  RecordProperty("runs", runs);
  RecordProperty("lost_updates", lost);
  RecordProperty("false_statuses", false_status);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(false_status, 0);
  EXPECT_EQ(wrong_output, 0);
  EXPECT_EQ(unexplained, 0);
}

#endif
