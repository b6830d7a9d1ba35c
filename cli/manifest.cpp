// The manifest round trip.  A manifest is untrusted: every field is checked for its type
// and form before it is used, file names stay inside the manifest's folder, and a module
// the manifest says is unchanged is taken from the image only when the image still holds
// it (same offset, type id and unpacked bytes).  Applying works on a copy of the image,
// so a refusal changes nothing.
#include "cli/manifest.hpp"

#include <nlohmann/json.hpp>

namespace optmix::cli {

namespace {

using nlohmann::json;

// A module as it lies in a region (its bytes whole inside it), found by the chain walk.
struct HeldModule {
  std::uint32_t offset = 0;
  std::uint16_t type_id = 0;
  std::span<const std::uint8_t> bytes;  // sum byte included
};

std::vector<HeldModule> held_modules(const Image& image, int row) {
  std::vector<HeldModule> held;
  for (ChainCursor c = image.chain(row); c.step().kind == ChainKind::module && c.fits(); c.next())
    held.push_back(HeldModule{c.step().pos, c.step().type_id,
                              image.window().subspan(c.step().pos, static_cast<std::size_t>(c.step().length))});
  return held;
}

// SHA-256 of the bytes a module unpacks to; none when it cannot be unpacked.
class DigestSink final : public lzh::ByteSink {
 public:
  bool take(std::span<const std::uint8_t> piece) override {
    hasher.update(piece);
    return true;
  }
  Sha256Hasher hasher;
};

std::optional<Sha256> unpacked_digest(lzh::Decoder& decoder, std::span<const std::uint8_t> module) {
  DigestSink sink;
  if (unpack_module(decoder, module, sink).status != UnpackStatus::unpacked) return std::nullopt;
  return sink.hasher.finish();
}

bool hex_digest(const std::string& text, Sha256& digest) {
  if (text.size() != 64) return false;
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned value = 0;
    for (std::size_t k = 0; k < 2; ++k) {
      const char c = text[2 * i + k];
      unsigned digit = 0;
      if (c >= '0' && c <= '9')
        digit = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        digit = static_cast<unsigned>(c - 'a' + 10);
      else
        return false;
      value = value * 16 + digit;
    }
    digest[i] = static_cast<std::uint8_t>(value);
  }
  return true;
}

// A file name that stays inside the manifest's folder: relative, no "." or ".." part,
// no empty part, no backslash (a separator on Windows) or drive.
bool inside_folder(const std::string& name) {
  if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos || name.find(':') != std::string::npos)
    return false;
  std::size_t from = 0;
  for (;;) {
    const std::size_t slash = name.find('/', from);
    const std::string part = name.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    from = slash + 1;
  }
}

}  // namespace

std::string module_file_name(const LayoutModule& module) {
  std::string name = (module.row < 2 ? "boot" : "main") + std::to_string(module.row % 2) + "-";
  if (module.position < 10) name += "0";
  name += std::to_string(module.position) + "-";
  std::string stored;
  for (const char c : module.stored_name) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    stored.push_back(plain ? c : '_');
  }
  // A name of dots alone would be a special entry of the folder.
  if (stored.find_first_not_of('.') == std::string::npos) stored.insert(0, "module");
  return name + stored;
}

namespace {

// Reads one module entry into `m`; the reason (without the module's number) when it is bad.
bool parse_module(const json& entry, ManifestModule& m, std::string& why) {
  auto fail = [&](std::string text) {
    why = std::move(text);
    return false;
  };
  if (!entry.is_object()) return fail("not an object");
  if (!entry.contains("region") || !entry["region"].is_string()) return fail("'region' is not a name");
  m.region = entry["region"].get<std::string>();
  if (!entry.contains("load_address") || !entry["load_address"].is_string()) return fail("'load_address' is missing");
  const std::string address = entry["load_address"].get<std::string>();
  const std::optional<LoadAddress> load = parse_load_address(address);
  if (!load || load->segment == 0) return fail("'load_address' " + address + " is not SSSS:OOOO");
  m.load = *load;
  if (!entry.contains("stored_name") || !entry["stored_name"].is_string()) return fail("'stored_name' is missing");
  m.stored_name = entry["stored_name"].get<std::string>();
  if (m.stored_name.size() > MAX_NAME_LENGTH) return fail("'stored_name' is longer than a header holds");
  const auto present = [&](const char* key) { return entry.contains(key) && !entry[key].is_null(); };
  if (present("file")) {
    if (!entry["file"].is_string()) return fail("'file' is not a name");
    m.file = entry["file"].get<std::string>();
    if (!inside_folder(*m.file)) return fail("'file' " + *m.file + " is not a name inside the manifest's folder");
  }
  if (present("sha256")) {
    Sha256 digest;
    if (!entry["sha256"].is_string() || !hex_digest(entry["sha256"].get<std::string>(), digest))
      return fail("'sha256' is not 64 lower-case hex digits");
    m.sha256 = digest;
  }
  if (present("offset")) {
    if (!entry["offset"].is_number_unsigned() || entry["offset"].get<std::uint64_t>() >= WINDOW_SIZE)
      return fail("'offset' is not a window offset");
    m.offset = entry["offset"].get<std::uint32_t>();
  }
  if (!m.file && !m.offset) return fail("neither a file nor the offset of a module the image holds");
  return true;
}

}  // namespace

bool parse_manifest(std::string_view text, std::vector<ManifestModule>& modules, std::string& reason) {
  modules.clear();
  const json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) {
    reason = "not a JSON document";
    return false;
  }
  if (!doc.is_object() || doc.value("format", json()) != "optmix-layout" || doc.value("version", json()) != 1 ||
      !doc.contains("modules") || !doc["modules"].is_array()) {
    reason = "not an optmix-layout document of version 1 with a list of modules";
    return false;
  }
  const json& list = doc["modules"];
  for (std::size_t i = 0; i < list.size(); ++i) {
    ManifestModule m;
    std::string why;
    if (!parse_module(list[i], m, why)) {
      reason = "module " + std::to_string(i) + ": " + why;
      return false;
    }
    modules.push_back(std::move(m));
  }
  return true;
}

namespace {

using FileReader = std::function<bool(const std::string&, std::vector<std::uint8_t>&, std::string&)>;

// The packed-module file (without its sum byte) that module `i` of the manifest becomes
// in a region holding `held`: its packed bytes when its file is unchanged and the image
// still holds it, else its file packed.  False, with the reason, when its file cannot be
// read or packed; `wanted` is left empty for a module without a file that the image no
// longer holds whole (it runs past its region and stays where it is, outside the chain).
bool wanted_module(const ManifestModule& m, std::size_t i, const std::vector<HeldModule>& held, lzh::Encoder& encoder,
                   lzh::Decoder& decoder, const FileReader& read, std::vector<std::uint8_t>& wanted, bool& packed_anew,
                   std::string& why) {
  wanted.clear();
  packed_anew = false;
  const HeldModule* original = nullptr;
  for (const HeldModule& h : held)
    if (m.offset && h.offset == *m.offset && h.type_id == m.load.segment) original = &h;
  std::vector<std::uint8_t> bytes;
  if (m.file && !read(*m.file, bytes, why)) {
    why = "module " + std::to_string(i) + ": " + why;
    return false;
  }
  const bool unchanged =
      original != nullptr &&
      (!m.file || (m.sha256 && sha256(bytes) == *m.sha256 && unpacked_digest(decoder, original->bytes) == m.sha256));
  if (unchanged) {
    wanted.assign(original->bytes.begin(), original->bytes.end() - 1);
    return true;
  }
  if (!m.file) return true;
  PackedModule packed;
  switch (pack_module(encoder, bytes, m.stored_name, m.load, packed)) {
    case PackStatus::packed: break;
    case PackStatus::name_too_long:
    case PackStatus::too_large:
      why = "module " + std::to_string(i) + ": " + *m.file + " cannot be packed";
      return false;
    case PackStatus::out_of_memory: throw std::bad_alloc();
  }
  wanted = std::move(packed.file);
  packed_anew = true;
  return true;
}

}  // namespace

ApplyResult apply_manifest(Image& image, lzh::Encoder& encoder, lzh::Decoder& decoder,
                           const std::vector<ManifestModule>& modules, const FileReader& read) {
  ApplyResult result;
  Image changed = image;
  auto stop = [&](ApplyStatus status, const std::string& why) {
    result.status = status;
    result.reason = why;
    return result;
  };
  // Every module must name a region in use.
  for (std::size_t i = 0; i < modules.size(); ++i) {
    bool known = false;
    for (const Region& r : image.regions()) known = known || (r.in_use() && modules[i].region == r.name);
    if (!known)
      return stop(ApplyStatus::bad,
                  "module " + std::to_string(i) + ": no region in use is named '" + modules[i].region + "'");
  }

  for (int row = 0; row < REGION_COUNT; ++row) {
    const Region& region = image.regions()[row];
    if (!region.in_use()) continue;
    const std::vector<HeldModule> held = held_modules(image, row);
    // The region's new modules, as packed-module files (without their sum bytes).
    std::vector<std::vector<std::uint8_t>> wanted;
    for (std::size_t i = 0; i < modules.size(); ++i) {
      if (modules[i].region != region.name) continue;
      std::vector<std::uint8_t> bytes;
      bool packed_anew = false;
      std::string why;
      if (!wanted_module(modules[i], i, held, encoder, decoder, read, bytes, packed_anew, why))
        return stop(ApplyStatus::bad, why);
      if (bytes.empty()) continue;
      result.packed_modules += packed_anew ? 1 : 0;
      wanted.push_back(std::move(bytes));
    }
    // Unchanged from the first module on that differs.
    std::size_t keep = 0;
    while (keep < held.size() && keep < wanted.size() &&
           std::equal(wanted[keep].begin(), wanted[keep].end(), held[keep].bytes.begin(), held[keep].bytes.end() - 1))
      ++keep;
    if (keep == held.size() && keep == wanted.size()) continue;
    const std::string name = region.name;
    switch (changed.rebuild_chain(row, keep, std::span(wanted).subspan(keep))) {
      case RebuildStatus::rebuilt: ++result.changed_regions; break;
      case RebuildStatus::damaged: return stop(ApplyStatus::refused, name + " is damaged and is never changed");
      case RebuildStatus::broken: return stop(ApplyStatus::refused, name + ": its chain is broken");
      case RebuildStatus::no_space: return stop(ApplyStatus::refused, name + ": the modules do not fit");
      case RebuildStatus::invalid: return stop(ApplyStatus::bad, name + ": a module is not whole");
    }
  }
  image = std::move(changed);
  return result;
}

}  // namespace optmix::cli
