// The page's bindings: a C interface over the core for the page's scripts.  The page
// holds one image at a time, as an Image value with the copies undo and redo go back and
// forth between; every operation is the command line's (one run of `optmix` on the image
// as it is now) and returns what happened as a small JSON object, never a message: the
// page's messages.js turns it into the command line's text.
//
// Bytes go in through buffers the page allocates with malloc and fills; they come out as
// a pointer and a size into memory this file owns, valid until the next call.
#include <emscripten/emscripten.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "optmix/convert.hpp"
#include "optmix/image.hpp"
#include "optmix/items.hpp"
#include "optmix/layout.hpp"
#include "optmix/lzh.hpp"
#include "optmix/module.hpp"
#include "optmix/sha256.hpp"

namespace {

using namespace optmix;

// How many earlier states undo keeps (each a 1 MiB window).
constexpr std::size_t UNDO_DEPTH = 50;
// What the command line's merge calls the merged table: the stored name of the module.
constexpr const char* ACPI_MERGED = "ACPITBL.BIN";

struct Session {
  bool loaded = false;
  Image image;
  std::vector<Image> undo;
  std::vector<Image> redo;
  std::optional<lzh::Encoder> encoder;
  std::optional<lzh::Decoder> decoder;
  std::string text;               // the last JSON result
  std::vector<std::uint8_t> out;  // the last bytes handed out
  std::uint32_t changes = 0;      // changes kept for undo since the page started

  lzh::Encoder& enc() { return encoder ? *encoder : encoder.emplace(); }
  lzh::Decoder& dec() { return decoder ? *decoder : decoder.emplace(); }
};

Session& session() {
  static Session s;
  return s;
}

// A small JSON object written by hand: numbers, booleans and strings of ASCII the
// bindings choose (no names of files).
class Json {
 public:
  Json& field(const char* key, std::string_view text) {
    key_(key);
    out_.append("\"").append(text).append("\"");
    return *this;
  }
  Json& field(const char* key, const char* text) { return field(key, std::string_view(text)); }
  Json& field(const char* key, std::int64_t number) {
    key_(key);
    char buffer[24];
    out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, number).ptr);
    return *this;
  }
  Json& field(const char* key, bool value) {
    key_(key);
    out_.append(value ? "true" : "false");
    return *this;
  }
  const char* done(std::string& into) {
    into = out_ + "}";
    return into.c_str();
  }

 private:
  void key_(const char* key) { out_.append(out_.size() > 1 ? ",\"" : "\"").append(key).append("\":"); }
  std::string out_ = "{";
};

std::span<const std::uint8_t> bytes_of(const std::uint8_t* data, std::uint32_t size) {
  return data ? std::span<const std::uint8_t>(data, size) : std::span<const std::uint8_t>();
}

bool same_bytes(const Image& a, const Image& b) {
  const auto x = a.file_bytes();
  const auto y = b.file_bytes();
  return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
}

// Keeps `before` for undo when the image changed since.
void remember(Session& s, Image&& before) {
  if (same_bytes(before, s.image)) return;
  s.undo.push_back(std::move(before));
  if (s.undo.size() > UNDO_DEPTH) s.undo.erase(s.undo.begin());
  s.redo.clear();
  ++s.changes;
}

RegionGroup group_of(const Session& s, int boot) { return boot ? RegionGroup::boot : s.image.default_group(); }

// Packs `input` under `name` and `load` and inserts it under `type_id`, as the command
// line's pack_and_insert: the ratio, then the regions that refused, then the outcome.
const char* pack_and_insert(Session& s, std::span<const std::uint8_t> input, std::string_view name, LoadAddress load,
                            std::uint16_t type_id, RegionGroup group) {
  Json json;
  PackedModule module;
  switch (pack_module(s.enc(), input, name, load, module)) {
    case PackStatus::packed: break;
    case PackStatus::name_too_long: return json.field("status", "name_too_long").done(s.text);
    case PackStatus::too_large:
    case PackStatus::out_of_memory: return json.field("status", "out_of_memory").done(s.text);
  }
  json.field("status", "packed")
      .field("permille", std::int64_t{ratio_permille(module.packed_size, module.original_size)})
      .field("stored", module.stored);
  Image before = s.image;
  const InsertResult result = s.image.insert_module(module.file, type_id, group);
  std::int64_t invalid = 0;
  for (const InsertEvent& event : result.events)
    if (event.kind == InsertEvent::Kind::region_invalid) ++invalid;
  json.field("invalid", invalid)
      .field("inserted", result.outcome == InsertOutcome::inserted)
      .field("row", std::int64_t{result.row})
      .field("replaced", result.replaced)
      .field("position", std::int64_t{result.position});
  remember(s, std::move(before));
  return json.done(s.text);
}

// Undo or redo: the image now goes onto `to`, the last of `from` becomes the image.
template <typename Stack>
int step_to(Stack& from, Stack& to, Session& s) {
  if (from.empty()) return 0;
  to.push_back(std::move(s.image));
  s.image = std::move(from.back());
  from.pop_back();
  return 1;
}

}  // namespace

extern "C" {

// The item table: [{"name","kind","load","type_id"}, ...] in table order.
EMSCRIPTEN_KEEPALIVE const char* om_items() {
  Session& s = session();
  s.text = "[";
  for (std::size_t row = 0; row < ITEM_COUNT; ++row) {
    const ItemEntry& item = item_table[row];
    Json json;
    std::string entry;
    json.field("name", item.name)
        .field("kind", std::int64_t{item.kind})
        .field("load", item.load_text)
        .field("type_id", std::int64_t{item.type_id & 0xFFFF})
        .done(entry);
    s.text.append(row ? "," : "").append(entry);
  }
  s.text += "]";
  return s.text.c_str();
}

// Loads an image file: 0 loaded, 1 refused as the command line refuses it (empty or
// larger than 1 MiB), 2 its area maps are unknown.  The image before stays otherwise.
EMSCRIPTEN_KEEPALIVE int om_open(const std::uint8_t* data, std::uint32_t size) {
  Session& s = session();
  if (size > WINDOW_SIZE) return 1;  // an empty file has no area maps: 2, as the command line says
  Image image;
  switch (Image::load(bytes_of(data, size), image)) {
    case LoadStatus::loaded: break;
    case LoadStatus::too_large: return 1;
    case LoadStatus::unknown_maps: return 2;
  }
  s.image = std::move(image);
  s.loaded = true;
  s.undo.clear();
  s.redo.clear();
  return 0;
}

// The layout document of the image as it is now ("optmix-layout", the core's JSON).
EMSCRIPTEN_KEEPALIVE const char* om_layout(const char* image_name) {
  Session& s = session();
  if (!s.loaded) return "";
  const Layout layout = describe_image(s.image, s.dec());
  s.text = layout_json(layout, image_name ? image_name : "", sha256(s.image.file_bytes()));
  return s.text.c_str();
}

// The group an operation works on without the boot-block choice: 0 main, 1 boot.
EMSCRIPTEN_KEEPALIVE int om_default_group() { return static_cast<int>(session().image.default_group()); }

// The window offset of the module the command line's extraction of `type_id` in `group`
// unpacks, or -1 when it finds none.
EMSCRIPTEN_KEEPALIVE int om_extract_target(int type_id, int group) {
  Session& s = session();
  if (!s.loaded) return -1;
  const auto found = s.image.find_module(static_cast<std::uint16_t>(type_id), static_cast<RegionGroup>(group));
  return found ? static_cast<int>(found->pos) : -1;
}

// The image file as it is now.
EMSCRIPTEN_KEEPALIVE const std::uint8_t* om_file_data() { return session().image.file_bytes().data(); }
EMSCRIPTEN_KEEPALIVE std::uint32_t om_file_size() {
  return static_cast<std::uint32_t>(session().image.file_bytes().size());
}

// The bytes of the last extraction.
EMSCRIPTEN_KEEPALIVE const std::uint8_t* om_out_data() { return session().out.data(); }
EMSCRIPTEN_KEEPALIVE std::uint32_t om_out_size() { return static_cast<std::uint32_t>(session().out.size()); }

// Adds `input` (named `name`, UTF-8) as the module of item `row`, with the route of the
// command line's add: packed inputs refused, bitmaps converted, executables' bodies,
// anything else as it is.  `address` is the typed load address of the OTHER row.
// `boot`: the boot-block choice.  Results (JSON "status"): bad_address, compressed,
// name_too_long, bad_fullscreen_logo, bitmap_too_large, out_of_memory, packed (with
// "permille", "invalid" (regions that refused as damaged), "inserted").
EMSCRIPTEN_KEEPALIVE const char* om_add(int row, const char* address, int boot, const std::uint8_t* data,
                                        std::uint32_t size, const char* name) {
  Session& s = session();
  Json json;
  if (!s.loaded || row < 0 || row >= static_cast<int>(ITEM_COUNT)) return json.field("status", "refused").done(s.text);
  const ItemEntry& item = item_table[row];
  LoadAddress load;
  std::uint16_t type_id = 0;
  if (item.kind == KIND_OTHER) {
    const std::optional<LoadAddress> typed = parse_load_address(address ? address : "");
    if (!typed || typed->segment == 0) return json.field("status", "bad_address").done(s.text);
    load = *typed;
    type_id = typed->segment;
  } else {
    load = parse_load_address(item.load_text).value_or(LoadAddress{});
    type_id = static_cast<std::uint16_t>(item.type_id);
  }
  const std::span<const std::uint8_t> input = bytes_of(data, size);
  const std::string_view shown = name ? name : "";
  const RegionGroup group = group_of(s, boot);
  if (InputPeek(input).is_packed()) return json.field("status", "compressed").done(s.text);
  if (shown.size() > MAX_NAME_LENGTH) return json.field("status", "name_too_long").done(s.text);
  // The route by the first bytes, as the command line takes it (the core chooses it).
  const bool palette_flag = (s.image.window()[LOGO_PALETTE_OFFSET] & 1) != 0;
  const PreparedInput prepared = prepare_input(input, item.kind, palette_flag);
  switch (prepared.status) {
    case PreparedInput::Status::ready: break;
    case PreparedInput::Status::packed_input: return json.field("status", "compressed").done(s.text);
    case PreparedInput::Status::invalid_fullscreen: return json.field("status", "bad_fullscreen_logo").done(s.text);
    case PreparedInput::Status::logo_too_large: return json.field("status", "bitmap_too_large").done(s.text);
  }
  return pack_and_insert(s, prepared.bytes(), shown, load, type_id, group);
}

// The ACPI merge of the command line's `/ACPITBL` without an operand: the executable's
// body (all of it when it has no "MZ") and the table, packed as "ACPITBL.BIN".
// "status": empty_executable when the executable has no bytes, else as om_add.
EMSCRIPTEN_KEEPALIVE const char* om_merge_acpi(int boot, const std::uint8_t* executable, std::uint32_t executable_size,
                                               const std::uint8_t* table, std::uint32_t table_size) {
  Session& s = session();
  Json json;
  if (!s.loaded) return json.field("status", "refused").done(s.text);
  if (executable_size == 0) return json.field("status", "empty_executable").done(s.text);
  const int row = find_item("ACPITBL");
  const ItemEntry& item = item_table[row];
  const std::vector<std::uint8_t> merged =
      merge_acpi_table(bytes_of(executable, executable_size), bytes_of(table, table_size));
  return pack_and_insert(s, merged, ACPI_MERGED, parse_load_address(item.load_text).value_or(LoadAddress{}),
                         static_cast<std::uint16_t>(item.type_id), group_of(s, boot));
}

// Releases the first module of `type_id` from every region of `group` (0 main, 1 boot):
// 1 when any region released one.
EMSCRIPTEN_KEEPALIVE int om_release(int type_id, int group) {
  Session& s = session();
  if (!s.loaded) return 0;
  Image before = s.image;
  const bool released = s.image.release_module(static_cast<std::uint16_t>(type_id), static_cast<RegionGroup>(group));
  remember(s, std::move(before));
  return released ? 1 : 0;
}

// Unpacks the module the command line's extraction of `type_id` in `group` finds; its
// original bytes are then at om_out_data().  "status": not_found, or the unpacking's
// (unpacked, no_header, sum_error, unknown_method, short_stored, bad_table), with
// "offset", "method_digit", "crc_ok".
EMSCRIPTEN_KEEPALIVE const char* om_extract(int type_id, int group) {
  Session& s = session();
  Json json;
  s.out.clear();
  if (!s.loaded) return json.field("status", "not_found").done(s.text);
  const auto found = s.image.find_module(static_cast<std::uint16_t>(type_id), static_cast<RegionGroup>(group));
  if (!found) return json.field("status", "not_found").done(s.text);
  lzh::VectorSink sink(s.out);
  const UnpackResult result = unpack_module(s.dec(), s.image.module_bytes(*found), sink);
  const char* status = "unpacked";
  switch (result.status) {
    case UnpackStatus::unpacked: break;
    case UnpackStatus::no_header: status = "no_header"; break;
    case UnpackStatus::sum_error: status = "sum_error"; break;
    case UnpackStatus::unknown_method: status = "unknown_method"; break;
    case UnpackStatus::short_stored: status = "short_stored"; break;
    case UnpackStatus::bad_table: status = "bad_table"; break;
    case UnpackStatus::stopped: status = "stopped"; break;
  }
  return json.field("status", status)
      .field("offset", std::int64_t{found->pos})
      .field("method_digit", std::int64_t{result.header.method_digit})
      .field("crc_ok", result.crc_ok)
      .done(s.text);
}

// Undo and redo: back to the state before the last change, and forward again.  1 when
// there was one to go to.
EMSCRIPTEN_KEEPALIVE int om_undo() {
  Session& s = session();
  return step_to(s.undo, s.redo, s);
}

EMSCRIPTEN_KEEPALIVE int om_redo() {
  Session& s = session();
  return step_to(s.redo, s.undo, s);
}

// How many changes were kept for undo so far: an operation changed the image when it
// went up.
EMSCRIPTEN_KEEPALIVE std::uint32_t om_change_count() { return session().changes; }

EMSCRIPTEN_KEEPALIVE int om_undo_depth() { return static_cast<int>(session().undo.size()); }
EMSCRIPTEN_KEEPALIVE int om_redo_depth() { return static_cast<int>(session().redo.size()); }

}  // extern "C"
