// Reading a manifest as untrusted input (every refusal names the module and why), the
// names --extract-all gives module files, and the bash completion's items.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "cli/manifest.hpp"
#include "optmix/items.hpp"

using optmix::cli::ManifestModule;

namespace {

// `module` is pasted inside the modules list as it stands, so several modules can be passed joined
// by commas.
std::string document(const std::string& module) {
  return R"({"format":"optmix-layout","version":1,"modules":[)" + module + "]}";
}

// A module with every field set, including a digest of 64 lower-case hex digits.
const std::string GOOD =
    R"({"region":"Main BIOS option rom region 0","load_address":"4013:0000","stored_name":"VGA.BIN",)"
    R"("file":"main0-00-VGA.BIN","offset":786432,)"
    R"("sha256":"0000000000000000000000000000000000000000000000000000000000000000"})";

}  // namespace

TEST(Manifest, ReadingRefusesWhatItCannotTrust) {
  struct Case {
    const char* name;
    std::string text;
    std::string reason;  // "" when it is read
  };
  // Refusals name the module by zero-based index. 'file' must be relative and use '/' only: "..",
  // an absolute path, a drive prefix and backslashes are refused, while "sub/a" is read. A stored
  // name of 231 bytes is too long, 1048576 is past the window, and a segment of 0 fails the
  // address check.
  const Case cases[] = {
      {"a good module", document(GOOD), ""},
      {"no file, an offset: kept as it is",
       document(R"({"region":"r","load_address":"6000:8","stored_name":"x","offset":5})"), ""},
      {"not JSON", "{not json", "not a JSON document"},
      {"another format", R"({"format":"other","version":1,"modules":[]})",
       "not an optmix-layout document of version 1 with a list of modules"},
      {"another version", R"({"format":"optmix-layout","version":2,"modules":[]})",
       "not an optmix-layout document of version 1 with a list of modules"},
      {"a module that is no object", document("3"), "module 0: not an object"},
      {"no region", document(R"({"load_address":"4013:0"})"), "module 0: 'region' is not a name"},
      {"no address", document(R"({"region":"r"})"), "module 0: 'load_address' is missing"},
      {"a bad address", document(R"({"region":"r","load_address":"40g3:0","stored_name":"x","offset":1})"),
       "module 0: 'load_address' 40g3:0 is not SSSS:OOOO"},
      {"segment 0", document(R"({"region":"r","load_address":"0:0","stored_name":"x","offset":1})"),
       "module 0: 'load_address' 0:0 is not SSSS:OOOO"},
      {"a name too long",
       document(R"({"region":"r","load_address":"4013:0","stored_name":")" + std::string(231, 'n') +
                R"(","offset":1})"),
       "module 0: 'stored_name' is longer than a header holds"},
      {"a file above the folder",
       document(R"({"region":"r","load_address":"4013:0","stored_name":"x","file":"../image.bin"})"),
       "module 0: 'file' ../image.bin is not a name inside the manifest's folder"},
      {"an absolute file", document(R"({"region":"r","load_address":"4013:0","stored_name":"x","file":"/etc/passwd"})"),
       "module 0: 'file' /etc/passwd is not a name inside the manifest's folder"},
      {"a drive", document(R"({"region":"r","load_address":"4013:0","stored_name":"x","file":"C:x"})"),
       "module 0: 'file' C:x is not a name inside the manifest's folder"},
      {"a backslash", document(R"({"region":"r","load_address":"4013:0","stored_name":"x","file":"a\\..\\b"})"),
       "module 0: 'file' a\\..\\b is not a name inside the manifest's folder"},
      {"a file in a subfolder", document(R"({"region":"r","load_address":"4013:0","stored_name":"x","file":"sub/a"})"),
       ""},
      {"a bad digest",
       document(R"({"region":"r","load_address":"4013:0","stored_name":"x","file":"a","sha256":"ABC"})"),
       "module 0: 'sha256' is not 64 lower-case hex digits"},
      {"an offset past the window",
       document(R"({"region":"r","load_address":"4013:0","stored_name":"x","offset":1048576})"),
       "module 0: 'offset' is not a window offset"},
      {"neither file nor offset", document(R"({"region":"r","load_address":"4013:0","stored_name":"x"})"),
       "module 0: neither a file nor the offset of a module the image holds"},
      {"the second module", document(GOOD + "," + R"({"region":1})"), "module 1: 'region' is not a name"},
  };
  // Each case starts from an empty list and reason. The result must be true exactly when no reason
  // is expected, and the reason must match word for word.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ManifestModule> modules;
    std::string reason;
    EXPECT_EQ(optmix::cli::parse_manifest(c.text, modules, reason), c.reason.empty());
    EXPECT_EQ(reason, c.reason);
  }
  // GOOD is read once more to check the fields it yields: "4013:0000" becomes segment 0x4013, and
  // the offset and digest are kept.
  std::vector<ManifestModule> modules;
  std::string reason;
  ASSERT_TRUE(optmix::cli::parse_manifest(document(GOOD), modules, reason));
  ASSERT_EQ(modules.size(), 1u);
  EXPECT_EQ(modules[0].region, "Main BIOS option rom region 0");
  EXPECT_EQ(modules[0].load.segment, 0x4013);
  EXPECT_EQ(modules[0].file, "main0-00-VGA.BIN");
  EXPECT_EQ(modules[0].offset, 786432u);
  ASSERT_TRUE(modules[0].sha256.has_value());
}

// Rows 0 and 1 give "boot0" and "boot1", and rows 2 and 3 give "main0" and "main1". The position
// follows as two digits, then the stored name with '/', space and each byte of a multi-byte letter
// turned to '_'. ".." and an empty name get "module" in front.
TEST(Manifest, ModuleFileNamesStayInsideTheFolder) {
  struct Case {
    int row, position;
    std::string stored, file;
  };
  const Case cases[] = {
      {2, 0, "VGA.BIN", "main0-00-VGA.BIN"},
      {1, 12, "cpu code.bin", "boot1-12-cpu_code.bin"},
      {3, 3, "../../etc/passwd", "main1-03-.._.._etc_passwd"},
      {0, 1, "..", "boot0-01-module.."},
      {2, 2, "", "main0-02-module"},
      {2, 4, "\xC3\xA9t\xC3\xA9.rom", "main0-04-__t__.rom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    optmix::LayoutModule m;
    m.row = c.row;
    m.position = c.position;
    m.stored_name = c.stored;
    EXPECT_EQ(optmix::cli::module_file_name(m), c.file);
  }
}

// The items the completion offers are the item table's, each once.
TEST(Completion, OffersEveryItem) {
  // The completion script is read from the source tree, and its item list is the text after the
  // first `local items="`, which is 13 characters long.
  std::ifstream in(std::string(OPTMIX_SOURCE_DIR) + "/cli/optmix.bash-completion");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t from = text.find("local items=\"");
  ASSERT_NE(from, std::string::npos);
  const std::size_t to = text.find('"', from + 13);
  std::set<std::string> offered;
  std::string word;
  // The loop runs up to and including the closing quote so that the last word is also flushed.
  // Words are split at spaces and newlines, lower-cased, and each must be new to the set.
  for (std::size_t i = from + 13; i <= to; ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\n' || c == '"') {
      if (!word.empty()) {
        EXPECT_TRUE(offered.insert(optmix::ascii_lower(word)).second) << word;
      }
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  std::set<std::string> items;
  // The expected words are each table name lower-cased behind a '/', the form find_option accepts.
  for (const optmix::ItemEntry& row : optmix::item_table) items.insert("/" + optmix::ascii_lower(row.name));
  EXPECT_EQ(offered, items);
}
