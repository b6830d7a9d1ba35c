// The documentation holds: every example command of the README, the manual page and
// `optmix --help` runs, in the order given, on the sample image that `make demo` makes,
// ends with 0 and carries out every pair; the manual page names the version the tool
// reports; the README's apt-get lines name every package the Makefile would install.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/skip.hpp"

namespace {

std::string source_text(const std::string& relative) {
  std::ifstream in(std::string(OPTMIX_SOURCE_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in) << relative;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// A line of a code block that is a command: begins with "optmix ", is not a synopsis
// (no "[" or "..."), and loses its "  # comment".
bool take_command(const std::string& line, std::vector<std::string>& commands) {
  std::string text = trimmed(line);
  if (text.rfind("optmix ", 0) != 0 || text.find('[') != std::string::npos || text.find("...") != std::string::npos)
    return false;
  if (const auto comment = text.find("  #"); comment != std::string::npos) text = trimmed(text.substr(0, comment));
  commands.push_back(text);
  return true;
}

// Markdown: lines indented by four spaces, and fenced blocks.
std::vector<std::string> markdown_examples(const std::string& text) {
  std::vector<std::string> commands;
  bool fenced = false;
  for (const std::string& line : lines_of(text)) {
    if (line.rfind("```", 0) == 0) {
      fenced = !fenced;
      continue;
    }
    if (fenced || line.rfind("    ", 0) == 0) take_command(line, commands);
  }
  return commands;
}

// The manual page: the no-fill blocks of its EXAMPLES section, "\-" read as "-".
std::vector<std::string> manual_examples(const std::string& text) {
  std::vector<std::string> commands;
  bool in_examples = false, no_fill = false;
  for (std::string line : lines_of(text)) {
    if (line.rfind(".SH", 0) == 0) in_examples = line == ".SH EXAMPLES";
    if (line == ".nf") no_fill = true;
    if (line == ".fi") no_fill = false;
    if (!in_examples || !no_fill) continue;
    for (std::size_t at; (at = line.find("\\-")) != std::string::npos;) line.erase(at, 1);
    take_command(line, commands);
  }
  return commands;
}

// The "Examples:" paragraph of --help.
std::vector<std::string> help_examples(const std::string& help) {
  std::vector<std::string> commands;
  bool in_examples = false;
  for (const std::string& line : lines_of(help)) {
    if (line == "Examples:")
      in_examples = true;
    else if (in_examples && trimmed(line).empty())
      break;
    else if (in_examples)
      take_command(line, commands);
  }
  return commands;
}

// Runs `commands` one after the other in a directory holding the sample files (the
// image as "sample.bin", as make demo leaves it, and as "stn.bin"), as typed in a shell.
void run_in_order(const std::string& source, const std::vector<std::string>& commands) {
  testimg::ScratchDir dir;
  ASSERT_EQ(testimg::run_program(OPTMIX_SAMPLE_TOOL, dir, {dir.path()}).status, 0);
  dir.write("stn.bin", dir.read("sample.bin"));
  for (const std::string& command : commands) {
    SCOPED_TRACE(source + ": " + command);
    const std::string script = std::string("optmix() { '") + OPTMIX_BINARY + "' \"$@\"; }; " + command;
    const testimg::RunResult r = testimg::run_program("/bin/sh", dir, {"-c", script});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char* failure : {"can't", "Can't", "Error", "Bad usage", "No enough space", "Not found", "usage"})
      EXPECT_EQ(r.out.find(failure), std::string::npos) << "says \"" << failure << "\":\n" << r.out;
  }
}

TEST(Documentation, EveryExampleCommandRunsAsShown) {
  SKIP_ON_WINDOWS("the examples are run by a POSIX shell");
  const std::vector<std::string> readme = markdown_examples(source_text("README.md"));
  const std::vector<std::string> manual = manual_examples(source_text("doc/optmix.1"));
  testimg::ScratchDir here;
  const testimg::RunResult help = testimg::run_program(OPTMIX_BINARY, here, {"--help"});
  ASSERT_EQ(help.status, 0);
  const std::vector<std::string> from_help = help_examples(help.out);
  // As many as the documents hold today, so that a reader that stops finding them fails.
  EXPECT_GE(readme.size(), 12u);
  EXPECT_GE(manual.size(), 12u);
  EXPECT_GE(from_help.size(), 8u);
  run_in_order("README.md", readme);
  run_in_order("doc/optmix.1", manual);
  run_in_order("optmix --help", from_help);
}

TEST(Documentation, TheManualPageNamesTheVersionTheToolReports) {
  testimg::ScratchDir here;
  const testimg::RunResult version = testimg::run_program(OPTMIX_BINARY, here, {"--version"});
  ASSERT_EQ(version.status, 0);
  const std::string first_line = version.out.substr(0, version.out.find('\n'));  // "optmix X.Y.Z"
  const std::string manual = source_text("doc/optmix.1");
  const std::string title = manual.substr(0, manual.find('\n'));
  EXPECT_NE(title.find("\"" + first_line + "\""), std::string::npos) << title << " against " << first_line;
}

// The packages tools/ensure-deps.sh installs: those of the tool's own build (before its
// `case`), and all of them.
std::set<std::string> packages_installed(const std::string& script, bool build_only) {
  std::set<std::string> packages;
  const std::regex added(R"(missing\+=\(([^)]*)\))");
  const std::string text = build_only ? script.substr(0, script.find("case \"$want\"")) : script;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), added); it != std::sregex_iterator(); ++it) {
    std::istringstream names((*it)[1].str());
    for (std::string name; names >> name;) packages.insert(name);
  }
  return packages;
}

// The packages of the README's apt-get line that begins with `prefix` (continued over
// lines ending in "\").
std::set<std::string> readme_apt_line(const std::string& readme, const std::string& prefix) {
  std::set<std::string> packages;
  const auto start = readme.find(prefix);
  if (start == std::string::npos) return packages;
  std::string line;
  for (auto at = start;;) {
    const auto end = readme.find('\n', at);
    std::string part = readme.substr(at, end - at);
    const bool continued = !part.empty() && part.back() == '\\';
    if (continued) part.pop_back();
    line += part + ' ';
    if (!continued || end == std::string::npos) break;
    at = end + 1;
  }
  std::istringstream words(line.substr(line.find("install -y") + 10));
  for (std::string word; words >> word;)
    if (word[0] != '-' && word != "&&") packages.insert(word);
  return packages;
}

TEST(Documentation, TheReadmesAptLinesNameWhatTheMakefileInstalls) {
  const std::string script = source_text("tools/ensure-deps.sh");
  const std::string readme = source_text("README.md");
  const std::set<std::string> first = readme_apt_line(readme, "    apt-get update && apt-get install");
  const std::set<std::string> everything = readme_apt_line(readme, "    apt-get install -y --no-install-recommends");
  for (const std::string& package : packages_installed(script, true))
    EXPECT_TRUE(first.count(package)) << "the README's first apt-get line lacks " << package;
  for (const std::string& package : packages_installed(script, false))
    EXPECT_TRUE(everything.count(package)) << "the README's full apt-get line lacks " << package;
  EXPECT_GE(everything.size(), 20u);
}

}  // namespace
