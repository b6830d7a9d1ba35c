// Loading the image into the 1 MiB window, identifying it by its area maps, and the
// checked write-back.
//
// Invariants: the window is WINDOW_SIZE bytes and zero below the image; the image's
// last byte is at window offset 0xFFFFF; every map search tests a candidate only where
// its whole record lies inside the window; region bounds are masked to 20 bits.
#include "image/window.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "image/format/exit_codes.hpp"
#include "image/format/fatal.hpp"
#include "image/format/file_io.hpp"
#include "image/format/platform.hpp"
#include "image/format/work_files.hpp"

ImageState image;

namespace {

constexpr const char* REGION_NAMES[REGION_COUNT] = {
    "BootBlock option rom region 0",
    "BootBlock option rom region 1",
    "Main BIOS option rom region 0",
    "Main BIOS option rom region 1",
};
constexpr std::int32_t REGION_GROUPS[REGION_COUNT] = {1, 1, 0, 0};

constexpr std::string_view BOOT_MAP_SIGNATURE = "VELK_BROMMAP";
constexpr std::string_view MAIN_MAP_SIGNATURE = "VELK_NROMMAP";
constexpr std::string_view PACK_MAP_SIGNATURE = "VELK_PACKMAP";
constexpr std::string_view KERNEL_MARKER = "= Pelix Decompression Bios =";
static_assert(KERNEL_MARKER.size() == KERNEL_MARKER_RECORD);

constexpr std::uint32_t SEARCH_START = 0xE0000;        // the window's top 128 KiB
constexpr std::uint32_t BOOT_MAP_SEARCH_START = SEARCH_START + 0x2710;
constexpr std::uint32_t LAST_CANDIDATE = 0xFFFF0;
constexpr std::uint32_t PACK_MAP_AT = PACK_MAP_RECORD_AT;
constexpr std::uint32_t PACK_MAP_START_FIELD = 0xFFFF0;
constexpr std::uint32_t BOOT_ONLY_FLAG = 0x10000;

bool matches_at(std::uint32_t pos, std::string_view signature) {
  if (!window_has(pos, signature.size())) return false;
  return std::memcmp(image.window.base.data() + pos, signature.data(), signature.size()) == 0;
}

// First candidate pos = first, first + 16, ... <= LAST_CANDIDATE whose whole record of
// `record` bytes lies in the window and starts with `signature`; 0 when none.
std::uint32_t search(std::uint32_t first, std::string_view signature, std::uint32_t record) {
  for (std::uint32_t pos = first; pos <= LAST_CANDIDATE; pos += 16) {
    if (!window_has(pos, record)) break;
    if (matches_at(pos, signature)) return pos;
  }
  return 0;
}

void set_region_names() {
  for (int row = 0; row < REGION_COUNT; ++row) {
    image.regions[row].name = REGION_NAMES[row];
    image.regions[row].group = REGION_GROUPS[row];
  }
}

constexpr const char* WRITE_BACK_TAG = "new";  // the temporary copy: ".<image>.optmix-new"

void close_image_file() {
  if (image.window.image_file != platform::NO_FILE) platform::close_file(image.window.image_file);
  image.window.image_file = platform::NO_FILE;
}

// Opens the image and locks it, waiting for a run that holds it.  The run waited for may
// have replaced the file: the lock must be on the file that the name names now.
bool open_and_lock(const std::string& path) {
  bool told = false;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    platform::NativeFile file = platform::NO_FILE;
    if (platform::open_for_update(path, file) != platform::FileError::none) return false;
    image.window.image_file = file;
    if (platform::lock_exclusive(file, false) == platform::FileError::busy) {
      if (!told) {
        std::fflush(stdout);
        std::fprintf(stderr, "Waiting for another run on %s\n", path.c_str());
        told = true;
      }
      (void)platform::lock_exclusive(file, true);
    }
    platform::FileInfo open_file;
    platform::FileInfo named;
    if (!platform::info_of(file, open_file)) return false;
    if (platform::info_of_path(path, true, named) && platform::same_file(open_file.identity, named.identity))
      return true;
    close_image_file();
  }
  return false;
}

// The file the image name leads to, links followed.
std::string final_target(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::canonical(path, ec);
  return ec ? path : target.string();
}

// Reads `count` bytes from the start of `file` into `dest`; false when they cannot all
// be read.
bool read_whole(platform::NativeFile file, std::uint8_t* dest, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    std::size_t got = 0;
    if (!platform::read_at(file, done, dest + done, count - done, got) || got == 0) return false;
    done += got;
  }
  return true;
}

int refuse_load() {
  close_image_file();
  image.window.base.clear();
  image.window.base.shrink_to_fit();
  image.window.image_size = 0;
  return -1;
}

}  // namespace

void reset_image_state() {
  close_image_file();
  image = ImageState{};
  set_region_names();
}

bool region_in_use(int row) {
  return row >= 0 && row < REGION_COUNT && image.regions[row].end > image.regions[row].start;
}

bool region_takes_part(int row) {
  return region_in_use(row) && image.regions[row].group == image.target_group;
}

ChainEntry read_chain_entry(std::uint32_t pos) {
  ChainEntry entry;
  if (!window_has(pos, HDR_PACKED_SIZE + 4)) return entry;
  const std::uint8_t* p = image.window.base.data() + pos;
  if (window_le32(pos + 7) == 0xFFFFFFFFu) {
    entry.mark = ChainMark::free_space;
    return entry;
  }
  if (p[2] != '-' || p[3] != 'l' || p[4] != 'h') return entry;
  entry.mark = ChainMark::module;
  entry.length = std::uint64_t{p[0]} + window_le32(pos + 7) + 4;
  if (window_has(pos, 19)) entry.type_id = window_le16(pos + 17);
  return entry;
}

int find_area_maps() {
  for (auto& r : image.regions) r.start = r.end = r.map_word = 0;
  image.boot_only_map = false;
  image.packmap_mode = false;
  image.packmap_start_ref = 0;
  image.boot_map_at = image.marker_at = image.main_map_at = 0;

  // Boot-block map.
  if (std::uint32_t at = search(BOOT_MAP_SEARCH_START, BOOT_MAP_SIGNATURE, BOOT_MAP_RECORD)) {
    image.boot_map_at = at;
    if (window_le32(at + 12) & BOOT_ONLY_FLAG) image.boot_only_map = true;
    image.regions[0].start = window_le32(at + 20);
    image.regions[0].end = window_le32(at + 24);
    image.regions[1].start = window_le32(at + 28);
    image.regions[1].end = window_le32(at + 32);
  }
  if (image.boot_only_map) return 0;

  // Main map, only at or after the kernel marker.
  if (std::uint32_t marker = search(SEARCH_START, KERNEL_MARKER, KERNEL_MARKER_RECORD)) {
    image.marker_at = marker;
    if (std::uint32_t at = search(marker, MAIN_MAP_SIGNATURE, MAIN_MAP_RECORD)) {
      image.main_map_at = at;
      image.regions[2].map_word = window_le32(at + 12);
      image.regions[2].start = window_le32(at + 16);
      image.regions[2].end = window_le32(at + 20);
      image.regions[3].start = window_le32(at + 24);
      image.regions[3].end = window_le32(at + 28);
    }
  }

  if (image.regions[2].start != 0) return image.regions[2].end != 0 ? 0 : EXIT_BAD_IMAGE;
  if (image.regions[2].end != 0) return EXIT_BAD_IMAGE;

  // Packed map in the image's last 32 bytes.
  if (matches_at(PACK_MAP_AT, PACK_MAP_SIGNATURE)) {
    image.regions[2].start = window_le32(PACK_MAP_START_FIELD);
    image.regions[2].end = window_le32(PACK_MAP_START_FIELD + 4);
    image.regions[3].start = image.regions[3].end = 0;
    image.regions[2].map_word = window_le32(PACK_MAP_AT + 12);
    image.packmap_mode = true;
    image.packmap_start_ref = PACK_MAP_START_FIELD;
  }
  return (image.regions[2].start != 0 && image.regions[2].end != 0) ? 0 : EXIT_BAD_IMAGE;
}

int load_image(const std::string& path) {
  reset_image_state();
  image.window.path = path;
  if (!open_and_lock(path)) return refuse_load();
  const platform::NativeFile file = image.window.image_file;

  // The working files are rewritten and removed during the run: never the image.
  if (const char* clash = work_file_clash(path, file, WORK_FILE_NAMES)) {
    report_file_problem(path, (std::string("the image is the working file ") + clash).c_str());
    return refuse_load();
  }

  platform::FileInfo info;
  if (!platform::info_of(file, info) || !info.regular || info.size > WINDOW_SIZE) return refuse_load();
  image.window.loaded_info = info;
  image.window.target = final_target(path);

  // The file is read twice, by the system: into the copy kept as loaded, then into the
  // window (a change made by another program in between shows as a difference at
  // write-back, which then refuses to write).  Only the bytes below the image are zeroed.
  const auto length = static_cast<std::uint32_t>(info.size);
  image.window.loaded.allocate_unfilled(length);
  image.window.base.allocate_unfilled(WINDOW_SIZE);
  std::memset(image.window.base.data(), 0, WINDOW_SIZE - length);
  if (!read_whole(file, image.window.loaded.data(), length) ||
      !read_whole(file, image.window.base.data() + (WINDOW_SIZE - length), length))
    return refuse_load();
  image.window.image_size = length;

  // A copy that a killed write-back left beside the image is of no further use.
  (void)platform::remove_entry(platform::name_beside(image.window.target, WRITE_BACK_TAG));

  if (find_area_maps() != 0) {
    std::printf("The Area Map is unknown.\n");
    std::printf("Either not VELK's BIOS or incorrect BIOS kernal.\n");
    return EXIT_BAD_IMAGE;
  }
  for (auto& r : image.regions) {
    r.start &= WINDOW_MASK;
    r.end &= WINDOW_MASK;
  }
  return 0;
}

void write_back_image() {
  const std::string& shown = image.window.shown_name.empty() ? image.window.path : image.window.shown_name;
  const std::string& target = image.window.target;
  std::string temp;
  auto fail = [&](const char* reason) {
    if (!temp.empty()) (void)platform::remove_entry(temp);
    close_image_file();
    report_file_problem(shown, reason);
    std::printf("Can't write %s\n", shown.c_str());
    end_run(EXIT_USAGE);
  };

  const std::uint32_t size = image.window.image_size;
  const std::uint8_t* bytes = image.window.base.data() + (WINDOW_SIZE - size);
  const WindowBytes& loaded = image.window.loaded;
  if (size == loaded.size() && std::equal(loaded.begin(), loaded.end(), bytes)) {
    close_image_file();  // nothing changed: the file is left exactly as it is
    return;
  }

  // Another program may have written the image, or put another file under its name.
  const platform::FileInfo& before = image.window.loaded_info;
  platform::FileInfo open_now;
  platform::FileInfo named_now;
  bool same = platform::info_of(image.window.image_file, open_now) && open_now.size == before.size &&
              open_now.modified_ns == before.modified_ns &&
              platform::info_of_path(target, true, named_now) &&
              platform::same_file(named_now.identity, before.identity);
  if (same) {
    WindowBytes now;
    now.allocate_unfilled(loaded.size());
    same = read_whole(image.window.image_file, now.data(), now.size()) &&
           std::equal(loaded.begin(), loaded.end(), now.begin());
  }
  if (!same) fail("changed by another program since it was loaded");

  temp = platform::name_beside(target, WRITE_BACK_TAG);
  platform::FileError error = platform::remove_entry(temp);
  platform::NativeFile out = platform::NO_FILE;
  if (error == platform::FileError::none) error = platform::create_exclusive(temp, true, out);
  if (error != platform::FileError::none) {
    temp.clear();  // whatever stands there is not this run's copy: leave it
    fail(platform::describe(error));
  }
  error = platform::write_all(out, bytes, size);
  if (error == platform::FileError::none && !platform::keep_owner_and_permissions(out, open_now))
    error = platform::FileError::denied;
  if (error == platform::FileError::none && !platform::flush_to_disk(out)) error = platform::FileError::io;
  if (!platform::close_file(out) && error == platform::FileError::none) error = platform::FileError::io;
  // Windows replaces no file that is open: the image's own handle (and its lock) goes first.
  if (platform::REPLACE_NEEDS_CLOSED_TARGET && error == platform::FileError::none) close_image_file();
  if (error == platform::FileError::none) error = platform::rename_entry(temp, target);
  if (error != platform::FileError::none) fail(platform::describe(error));

  // Make the rename itself durable; a failure here no longer endangers the image.
  platform::flush_directory(platform::directory_of(target));
  close_image_file();
}
