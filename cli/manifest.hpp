// The manifest round trip: the files --extract-all writes for a layout, and the manifest
// --apply reads back and turns into each region's new chain.  The manifest is the layout
// document with a "file" on each module; it is untrusted input.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "optmix/image.hpp"
#include "optmix/layout.hpp"
#include "optmix/lzh.hpp"
#include "optmix/module.hpp"
#include "optmix/sha256.hpp"

namespace optmix::cli {

// The file name a module's original bytes get in the folder of --extract-all: its region
// ("boot0", "main1"), its number and its stored name with every byte that is not a
// letter, digit, '.', '-' or '_' turned into '_': "main0-01-VGA.BIN".
std::string module_file_name(const LayoutModule& module);

// One module of a manifest, as --apply needs it.
struct ManifestModule {
  std::string region;  // a region's name, as the listing shows it
  LoadAddress load;    // the address a changed or added module is packed under
  std::string stored_name;
  std::optional<std::string> file;      // relative to the manifest's folder; none: keep as it is
  std::optional<Sha256> sha256;         // of the original bytes when extracted
  std::optional<std::uint32_t> offset;  // window offset of the module extracted; none: added
};

// Reads a manifest.  False, with the reason (naming the module, "module 3: ..."), when it
// is not JSON, not an optmix-layout document of version 1, or a module entry lacks a
// field, has one of the wrong type or form, names a file outside the manifest's folder
// (absolute, or with a ".." part) or a stored name longer than a header holds.
bool parse_manifest(std::string_view text, std::vector<ManifestModule>& modules, std::string& reason);

enum class ApplyStatus {
  applied,  // every region as the manifest says (or unchanged)
  bad,      // the manifest names a region that is not in use, or a file that cannot be
            // read or packed
  refused,  // a region that must change is damaged, its chain is broken, or the
            // modules do not fit it
};

struct ApplyResult {
  ApplyStatus status = ApplyStatus::applied;
  std::string reason;  // for bad and refused: which region or module, and why
  int changed_regions = 0;
  int packed_modules = 0;  // modules packed anew from changed or added files
};

// Rebuilds every region's chain of `image` in the manifest's order: a module whose file
// is unchanged (its SHA-256 is the manifest's, and the image still holds that module at
// its offset) keeps its packed bytes; a changed or added one is packed with `encoder`; a
// module left out of the manifest is released.  Each region changes only from its first
// module that differs.  `read` gives a file's bytes (false: it cannot be read; the reason
// then in `why`).  All or nothing: on any status but `applied` the image is as it was.
ApplyResult apply_manifest(
    Image& image, lzh::Encoder& encoder, lzh::Decoder& decoder, const std::vector<ManifestModule>& modules,
    const std::function<bool(const std::string& file, std::vector<std::uint8_t>& bytes, std::string& why)>& read);

}  // namespace optmix::cli
