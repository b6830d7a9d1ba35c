// The interface for scripts: --check and --json (the layout of an image, checked), and the
// manifest round trip, --extract-all and --apply.  The image is loaded as a run of pairs
// loads it (the same locks, the same refusals and their reasons); only --apply may
// change it, all or nothing, through the same write-back (with --dry-run, --strict and
// --backup as for pairs).
#include <cstdio>
#include <string>
#include <vector>

#include "cli/console.hpp"
#include "cli/exit_codes.hpp"
#include "cli/manifest.hpp"
#include "cli/run.hpp"
#include "optmix/layout.hpp"

namespace optmix::cli {

namespace {

// The folder part of a name ("" for none) and the name joined to it.
std::string joined(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder == ".") return name;
  const char last = folder.back();
  return (last == '/' || last == '\\') ? folder + name : folder + "/" + name;
}

}  // namespace

// Accepts exactly one argument, the image, and otherwise fails with EXIT_USAGE. When there are two
// or more arguments, the message quotes args_[1], the first extra one. The plan is reset on each
// call so nothing carries over from an earlier one, and `changes` tells load whether the image may
// later be written.
Step Run::load_for(bool changes) {
  if (args_.size() != 1) {
    // Standard output is flushed first so that whatever was already printed appears before this
    // error.
    flush_stdout();
    err("optmix: %s\n",
        args_.empty() ? "the image is missing" : ("nothing may follow the image ('" + args_[1] + "')").c_str());
    out_text("Bad usage.\n");
    return EXIT_USAGE;
  }
  image_name_ = args_[0];
  plan_ = CommandLinePlan{};
  plan_.changes = changes;
  return load(plan_);
}

// Loads the image read-only, describes its layout, then prints either JSON or the problem lines
// and a one-line summary. Only --check turns problems into EXIT_DAMAGED; --json alone returns
// EXIT_NORMAL even when the layout has problems.
int Run::check_or_json() {
  if (const Step stop = load_for(false)) {
    release_locks();
    return *stop;
  }
  const Layout layout = describe_image(image_, decoder());
  if (options_.json) {
    out_text(layout_json(layout, image_name_, sha256(image_.file_bytes())).c_str());
  } else {
    for (const std::string& line : problem_lines(layout)) out("%s\n", line.c_str());
    // For example, count(1, "module") gives "1 module" and count(3, "region") gives "3 regions".
    auto count = [](std::size_t n, const char* what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); };
    const std::string modules = count(layout.modules.size(), "module");
    const std::string regions = count(layout.regions.size(), "region");
    if (layout.problems.empty())
      out("%s: sound: %s in %s\n", image_name_.c_str(), modules.c_str(), regions.c_str());
    else
      out("%s: %s in %s and %s\n", image_name_.c_str(), count(layout.problems.size(), "problem").c_str(),
          modules.c_str(), regions.c_str());
  }
  release_locks();
  if (const Step stop = finish()) return *stop;  // standard output written whole
  // A stop from finish takes precedence over the layout's verdict.
  return options_.check && !layout.problems.empty() ? EXIT_DAMAGED : EXIT_NORMAL;
}

// The folder must be new or an existing empty directory. Each module that has a sha256 is unpacked
// into its own file, then manifest.json is written listing those files. A module without a sha256
// is reported and skipped. A bad CRC does not stop extraction, but it makes the result
// EXIT_DAMAGED.
int Run::extract_all() {
  const std::string& folder = *options_.extract_all;
  if (const Step stop = load_for(false)) {
    release_locks();
    return *stop;
  }
  // The folder is made, or taken when it is empty.
  platform::FileError error = platform::make_directory(folder);
  // An existing path is accepted only if it is a directory with no entries. The message tells a
  // non-empty folder apart from something that is not a folder.
  if (error == platform::FileError::exists) {
    platform::FileInfo info;
    const bool empty_folder =
        platform::info_of_path(folder, true, info) && info.directory && platform::directory_entries(folder).empty();
    error = empty_folder ? platform::FileError::none : platform::FileError::exists;
    if (!empty_folder) {
      report_file_problem(folder, info.directory ? "exists and is not empty" : "exists and is not a folder");
      release_locks();
      return EXIT_USAGE;
    }
  }
  if (error != platform::FileError::none) {
    report_file_problem(folder, describe(error));
    release_locks();
    return EXIT_USAGE;
  }

  const Layout layout = describe_image(image_, decoder());
  std::vector<std::string> files(layout.modules.size());
  bool all_sound = true;
  // Creates a replacement file beside the target, then writes, finishes and replaces it. The chain
  // stops at the first failing step, which is reported. A failure ends the extraction with
  // EXIT_USAGE, and files already written stay in place.
  auto write = [&](const std::string& name, std::span<const std::uint8_t> bytes) {
    platform::ReplacementFile file;
    platform::FileError e = file.create_beside(joined(folder, name), "part", false);
    if (e == platform::FileError::none) e = file.write(bytes);
    if (e == platform::FileError::none) e = file.finish(nullptr, false);
    if (e == platform::FileError::none) e = file.replace(false);
    if (e != platform::FileError::none) report_file_problem(joined(folder, name), describe(e));
    return e == platform::FileError::none;
  };
  for (std::size_t i = 0; i < layout.modules.size(); ++i) {
    const LayoutModule& m = layout.modules[i];
    // all_sound takes in every module, including those that cannot be unpacked.
    all_sound = all_sound && m.crc_ok;
    // A module without a sha256 gets no file, so files[i] stays empty. Its region is found by
    // matching rows, and the last match wins.
    if (!m.sha256) {
      std::string region;
      for (const LayoutRegion& r : layout.regions)
        if (r.row == m.row) region = r.name;
      flush_stdout();
      err("%s: module %d (%s) cannot be unpacked; it has no file\n", region.c_str(), m.position, m.item.c_str());
      continue;
    }
    std::vector<std::uint8_t> bytes;
    lzh::VectorSink sink(bytes);
    (void)unpack_module(decoder(), image_.window().subspan(m.offset, m.length), sink);
    files[i] = module_file_name(m);
    if (!write(files[i], bytes)) {
      release_locks();
      return EXIT_USAGE;
    }
    out("%s\n", joined(folder, files[i]).c_str());
  }
  // The manifest is built with the file names so each module's entry can name its file. It is
  // written only after every module file has been written.
  const std::string manifest = layout_json(layout, image_name_, sha256(image_.file_bytes()), &files);
  if (!write("manifest.json",
             std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size()))) {
    release_locks();
    return EXIT_USAGE;
  }
  out("%s\n", joined(folder, "manifest.json").c_str());
  release_locks();
  if (const Step stop = finish()) return *stop;
  return all_sound ? EXIT_NORMAL : EXIT_DAMAGED;
}

int Run::apply() {
  const std::string& manifest_name = *options_.apply;
  // The manifest first: a bad one changes nothing and locks nothing.
  platform::InputFile manifest;
  const platform::FileError read_error = platform::read_input(manifest_name, manifest);
  if (read_error != platform::FileError::none) {
    report_file_problem(manifest_name, describe(read_error));
    return EXIT_USAGE;
  }
  std::vector<ManifestModule> modules;
  std::string reason;
  const std::span<const std::uint8_t> text = manifest.bytes();
  if (!parse_manifest(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), modules, reason)) {
    report_file_problem(manifest_name, reason);
    return EXIT_USAGE;
  }
  int status = EXIT_NORMAL;
  if (const Step stop = load_for(true)) {
    release_locks();
    return *stop;
  }
  // Module files named in the manifest are looked up relative to the manifest's own folder; an
  // empty folder leaves the names as given.
  const std::string folder = platform::directory_of(manifest_name);
  // A read failure is returned as "file: reason" for apply_manifest to report.
  auto read = [&](const std::string& file, std::vector<std::uint8_t>& bytes, std::string& why) {
    platform::InputFile input;
    const platform::FileError e = platform::read_input(joined(folder, file), input);
    if (e != platform::FileError::none) {
      why = file + ": " + describe(e);
      return false;
    }
    bytes.assign(input.bytes().begin(), input.bytes().end());
    return true;
  };
  const ApplyResult result = apply_manifest(image_, encoder(), decoder(), modules, read);
  // A bad manifest is the user's input error (EXIT_USAGE). A refusal concerns the image and leaves
  // it unchanged (EXIT_NOT_CARRIED_OUT). Only an applied result runs finish.
  switch (result.status) {
    case ApplyStatus::applied:
      out("%s: %d region%s changed, %d module%s packed\n", image_name_.c_str(), result.changed_regions,
          result.changed_regions == 1 ? "" : "s", result.packed_modules, result.packed_modules == 1 ? "" : "s");
      // A stop from finish replaces EXIT_NORMAL.
      status = finish().value_or(EXIT_NORMAL);
      break;
    case ApplyStatus::bad:
      report_file_problem(manifest_name, result.reason);
      status = EXIT_USAGE;
      break;
    case ApplyStatus::refused:
      report_file_problem(image_name_, result.reason + "; nothing was changed");
      status = EXIT_NOT_CARRIED_OUT;
      break;
  }
  release_locks();
  // The dry-run note is printed whatever the outcome, after the locks are released.
  if (options_.dry_run) {
    flush_stdout();
    err("optmix: dry run: nothing was written\n");
  }
  return status;
}

}  // namespace optmix::cli
