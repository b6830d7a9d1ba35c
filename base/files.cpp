// Inputs read whole, files created anew, the tool's hidden files, replacement files, the
// locked image file, the directory lock and the tracking of the files this run made.
//
// Invariants: a file this run creates is tracked from the moment it exists (created and
// registered while signals are held back) until it becomes a result or is removed; a
// rename and the change of its registration happen together in the same way.  Nothing is
// removed that is not still the file this run made.  A lock is waited for only as long as
// LockWait says.  Write-back replaces the image only while it is still the file, with the
// bytes, that was loaded.
#include "base/files.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <utility>

namespace platform {

namespace {

constexpr const char* WRITE_BACK_TAG = "new";  // the copy of a write-back: ".<image>.optmix-new-XXXXXXXXXX"
constexpr const char* HIDDEN_ALPHABET = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr int HIDDEN_NAME_TRIES = 100;

// Reads `count` bytes from the start of `file` into `dest`; false when they cannot all
// be read.
bool read_whole(NativeFile file, std::uint8_t* dest, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    std::size_t got = 0;
    if (!read_at(file, done, dest + done, count - done, got) || got == 0) return false;
    done += got;
  }
  return true;
}

// The file the name `path` leads to, links followed.
std::string final_target(const std::string& path) { return resolved_path(path); }

// `path` up to and including its last separator ("" when it has none).
std::string directory_prefix(const std::string& path) {
  return path.substr(0, path.size() - base_name_of(path).size());
}

// 32-bit FNV-1a of `text`.
std::uint32_t name_hash(const std::string& text) {
  std::uint32_t h = 2166136261u;
  for (const char c : text) h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
  return h;
}

// 64 random bits: the system's random source where it has one, mixed with the clock and
// a count, so that two names asked for in a row differ even without it.
std::uint64_t random_bits() {
  static std::uint64_t count = 0;
  std::uint64_t bits = 0;
  try {
    std::random_device device;
    bits = (std::uint64_t{device()} << 32) ^ device();
  } catch (...) {  // no random source: the clock and the count below still vary
  }
  bits ^= (monotonic_ms() + ++count) * 0x9E3779B97F4A7C15ull;
  bits ^= bits >> 31;
  bits *= 0xBF58476D1CE4E5B9ull;
  bits ^= bits >> 29;
  return bits;
}

std::string random_part() {
  std::string part(HIDDEN_RANDOM_LENGTH, '0');
  std::uint64_t bits = random_bits();
  for (char& c : part) {
    c = HIDDEN_ALPHABET[bits % 36];
    bits /= 36;
  }
  return part;
}

// Waits for a lock as `wait` says: `try_once` is called until it gives anything but
// FileError::busy, or the time is up.  `told` is set once on_wait has been called.
template <typename TryOnce>
FileError wait_for_lock(const TryOnce& try_once, const LockWait& wait, bool& told, std::uint64_t deadline_ms) {
  unsigned pause = 1;
  for (;;) {
    const FileError error = try_once();
    if (error != FileError::busy) return error;
    if (!told) {
      told = true;
      if (wait.on_wait) wait.on_wait();
    }
    const std::uint64_t now = monotonic_ms();
    if (now >= deadline_ms) return FileError::timed_out;
    pause_for_ms(static_cast<unsigned>(std::min<std::uint64_t>(pause, deadline_ms - now)));
    pause = std::min(pause * 2, 50u);
  }
}

std::uint64_t deadline_of(const LockWait& wait) {
  const double seconds = std::clamp(wait.timeout_seconds, 0.0, 1e9);
  return monotonic_ms() + static_cast<std::uint64_t>(seconds * 1000.0);
}

}  // namespace

FileError read_input(const std::string& path, InputFile& input) {
  input = InputFile{};
  NativeFile file = NO_FILE;
  FileError error = open_for_reading(path, file);
  if (error != FileError::none) return error;
  if (!info_of(file, input.info)) error = FileError::io;
  // Read to the end as it is now (the size only sizes the first block).
  std::size_t capacity = static_cast<std::size_t>(std::max<std::uint64_t>(input.info.size, 1)) + 1;
  try {
    input.data.reset(new std::uint8_t[capacity]);
    while (error == FileError::none) {
      if (input.size == capacity) {
        std::unique_ptr<std::uint8_t[]> larger(new std::uint8_t[2 * capacity]);
        std::memcpy(larger.get(), input.data.get(), input.size);
        input.data = std::move(larger);
        capacity *= 2;
      }
      std::size_t got = 0;
      if (!read_some(file, input.data.get() + input.size, capacity - input.size, got)) error = FileError::io;
      if (got == 0) break;
      input.size += got;
    }
  } catch (...) {
    close_file(file);
    throw;
  }
  close_file(file);
  return error;
}

FileError read_start(const std::string& path, std::span<std::uint8_t> into, std::size_t& got) {
  got = 0;
  NativeFile file = NO_FILE;
  FileError error = open_for_reading(path, file);
  if (error != FileError::none) return error;
  while (got < into.size()) {
    std::size_t now = 0;
    if (!read_some(file, into.data() + got, into.size() - got, now)) error = FileError::io;
    if (now == 0) break;
    got += now;
  }
  close_file(file);
  return error;
}

OwnFile::OwnFile(OwnFile&& other) noexcept
    : path_(std::move(other.path_)), identity_(other.identity_), slot_(std::exchange(other.slot_, -1)) {
  other.path_.clear();
}

OwnFile& OwnFile::operator=(OwnFile&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    other.path_.clear();
    identity_ = other.identity_;
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

void OwnFile::start(std::string&& path, const FileIdentity& identity) {
  path_ = std::move(path);
  identity_ = identity;
  slot_ = track_file(path_, identity_);
}

void OwnFile::end() {
  untrack_file(slot_);
  slot_ = -1;
  path_.clear();
}

void OwnFile::remove() {
  if (path_.empty()) return;
  const SignalsHeld held;
  (void)remove_if_same(path_.c_str(), identity_);
  end();
}

void OwnFile::release() {
  if (path_.empty() && slot_ < 0) return;
  const SignalsHeld held;
  end();
}

FileError create_anew(const std::string& name, bool owner_only, NativeFile& file, OwnFile* own) {
  file = NO_FILE;
  const FileError error = remove_entry(name);
  if (error != FileError::none) return error;
  std::string tracked = name;  // copied before the signals are held: nothing allocates then
  if (own) own->release();
  const SignalsHeld held;
  const FileError created = create_exclusive(name, owner_only, file);
  FileInfo info;
  if (created == FileError::none && own && info_of(file, info)) own->start(std::move(tracked), info.identity);
  return created;
}

std::string hidden_name_start(const std::string& target, const std::string& tag) {
  const std::string name = base_name_of(target);
  // Pieces are appended one by one (a literal on the left of + trips GCC 12's -Wrestrict).
  std::string tail(".optmix-");
  tail.append(tag).append("-");
  const std::size_t room = MAX_NAME_BYTES - 1 - tail.size() - HIDDEN_RANDOM_LENGTH;
  std::string start(".");
  if (name.size() <= room) return start.append(name).append(tail);
  // Cut where no UTF-8 character continues, and tell cut names apart by a hash of the whole.
  std::size_t cut = room - 9;
  while (cut > 0 && (static_cast<std::uint8_t>(name[cut]) & 0xC0) == 0x80) --cut;
  static constexpr char HEX[] = "0123456789abcdef";
  std::string hash = "~00000000";
  std::uint32_t h = name_hash(name);
  for (std::size_t i = 8; i > 0; --i, h >>= 4) hash[i] = HEX[h & 0xF];
  return start.append(name, 0, cut).append(hash).append(tail);
}

bool is_hidden_name(const std::string& entry, const std::string& start) {
  if (entry.size() != start.size() + HIDDEN_RANDOM_LENGTH || entry.compare(0, start.size(), start) != 0) return false;
  return std::all_of(entry.begin() + static_cast<std::ptrdiff_t>(start.size()), entry.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

FileError create_hidden_beside(const std::string& target, const std::string& tag, bool owner_only, NativeFile& file,
                               OwnFile& own) {
  file = NO_FILE;
  own.release();
  const std::string start = directory_prefix(target) + hidden_name_start(target, tag);
  FileError error = FileError::exists;
  for (int attempt = 0; attempt < HIDDEN_NAME_TRIES && error == FileError::exists; ++attempt) {
    std::string name = start + random_part();
    const SignalsHeld held;
    error = create_exclusive(name, owner_only, file);
    FileInfo info;
    if (error == FileError::none && info_of(file, info)) own.start(std::move(name), info.identity);
  }
  return error;
}

const char* same_file_as_any(const std::string& path, const FileIdentity& opened, std::span<const char* const> names) {
  FileInfo named;
  const bool have_named = info_of_path(path, false, named);
  for (const char* name : names) {
    FileInfo work;
    if (!info_of_path(name, false, work)) continue;
    if ((have_named && same_file(named.identity, work.identity)) || same_file(opened, work.identity)) return name;
  }
  return nullptr;
}

FileError ReplacementFile::create(const std::string& temporary, const std::string& target, bool owner_only) {
  discard();
  target_ = target;
  return create_anew(temporary, owner_only, file_, &own_);
}

FileError ReplacementFile::create_beside(const std::string& target, const std::string& tag, bool owner_only) {
  discard();
  target_ = target;
  return create_hidden_beside(target, tag, owner_only, file_, own_);
}

FileError ReplacementFile::write(std::span<const std::uint8_t> bytes) {
  if (file_ == NO_FILE) return FileError::io;
  return write_all(file_, bytes.data(), bytes.size());
}

FileError ReplacementFile::set_permissions(std::uint32_t bits) {
  if (file_ == NO_FILE) return FileError::io;
  return set_permission_bits(file_, bits) ? FileError::none : FileError::denied;
}

FileError ReplacementFile::finish(const FileInfo* like, bool durable, NativeFile attributes_from) {
  if (file_ == NO_FILE) return FileError::io;
  FileError error = FileError::none;
  if (like != nullptr && !keep_owner_and_permissions(file_, *like)) error = FileError::denied;
  // After the owner and the mode: an access ACL sets the mode's group bits as it had them.
  if (error == FileError::none && attributes_from != NO_FILE) keep_extended_attributes(attributes_from, file_);
  if (error == FileError::none && durable && !flush_to_disk(file_)) error = FileError::io;
  if (!close_file(file_) && error == FileError::none) error = FileError::io;
  file_ = NO_FILE;
  return error;
}

FileError ReplacementFile::rename_over_target(bool durable, bool keep_attributes, OwnFile* kept) {
  if (own_.path().empty() || file_ != NO_FILE) return FileError::io;
  // Everything that allocates comes before the rename: once the file has its name the
  // replacement has happened, and no failed allocation may report otherwise.
  std::string new_name = target_;
  const std::string directory = durable ? directory_of(target_) : std::string();
  if (kept) kept->release();
  {
    const SignalsHeld held;
    const FileError error = keep_attributes ? platform::replace_keeping_attributes(own_.path(), target_)
                                            : rename_entry(own_.path(), target_);
    if (error != FileError::none) return error;
    if (kept) {
      // The registration goes with the file to its new name (`kept` holds nothing).
      kept->path_ = std::move(new_name);
      kept->identity_ = own_.identity_;
      kept->slot_ = std::exchange(own_.slot_, -1);
      retrack_file(kept->slot_, kept->path_);
      own_.path_.clear();
    } else {
      own_.end();  // the file has its name now
    }
  }
  if (durable) flush_directory(directory);
  return FileError::none;
}

FileError ReplacementFile::replace(bool durable) { return rename_over_target(durable, false, nullptr); }

FileError ReplacementFile::replace(bool durable, OwnFile& kept) { return rename_over_target(durable, false, &kept); }

FileError ReplacementFile::replace_keeping_attributes(bool durable) {
  return rename_over_target(durable, true, nullptr);
}

void ReplacementFile::discard() {
  if (file_ != NO_FILE) close_file(file_);
  file_ = NO_FILE;
  own_.remove();
}

FileError ImageFile::open(const std::string& path, const std::function<void()>& on_wait) {
  LockWait wait;
  wait.on_wait = on_wait;
  return open(path, true, wait);
}

FileError ImageFile::open(const std::string& path, bool for_update, const LockWait& wait) {
  close();
  for_update_ = for_update;
  bool told = false;
  const std::uint64_t deadline = deadline_of(wait);
  const LockKind kind = for_update ? LockKind::exclusive : LockKind::shared;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    FileError error = for_update ? open_for_update(path, file_) : open_for_reading(path, file_);
    if (error != FileError::none) return error;
    error = wait_for_lock([&] { return try_lock_file(file_, kind); }, wait, told, deadline);
    if (error != FileError::none) {
      close();
      return error;
    }
    FileInfo named;
    if (!info_of(file_, info_)) break;
    if (info_of_path(path, true, named) && same_file(info_.identity, named.identity)) {
      target_ = final_target(path);
      return FileError::none;
    }
    close();  // replaced while this run waited: the lock goes to the file the name names now
  }
  close();
  return FileError::io;
}

FileError ImageFile::read(std::span<std::uint8_t> into) const {
  return read_whole(file_, into.data(), into.size()) ? FileError::none : FileError::io;
}

void ImageFile::remove_stale_copies() const {
  if (target_.empty()) return;
  const std::string prefix = directory_prefix(target_);
  const std::string start = hidden_name_start(target_, WRITE_BACK_TAG);
  for (const std::string& entry : directory_entries(directory_of(target_)))
    if (is_hidden_name(entry, start)) (void)remove_entry(prefix + entry);
  // The one fixed name earlier versions gave the copy.
  (void)remove_entry(prefix + "." + base_name_of(target_) + ".optmix-" + WRITE_BACK_TAG);
}

bool ImageFile::unchanged_since_loading(std::span<const std::uint8_t> loaded, FileInfo& now) const {
  FileInfo named;
  if (!info_of(file_, now) || now.size != info_.size || now.modified_ns != info_.modified_ns ||
      !info_of_path(target_, true, named) || !same_file(named.identity, info_.identity))
    return false;
  if (loaded.empty()) return true;
  // Storage that reading fills whole: not zeroed first.
  const std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[loaded.size()]);
  return read_whole(file_, bytes.get(), loaded.size()) && std::equal(loaded.begin(), loaded.end(), bytes.get());
}

FileError ImageFile::write_back(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> loaded) {
  if (bytes.size() == loaded.size() && std::equal(bytes.begin(), bytes.end(), loaded.begin())) {
    close();  // nothing changed: the file is left exactly as it is
    return FileError::none;
  }
  FileInfo now;
  FileError error = FileError::none;
  if (!for_update_)
    error = FileError::denied;
  else if (!unchanged_since_loading({}, now))  // the cheap look first: no copy is written in vain
    error = FileError::changed;
  else if (now.links > 1)
    error = FileError::linked;
  if (error != FileError::none) {
    close();
    return error;
  }

  ReplacementFile copy;
  error = copy.create_beside(target_, WRITE_BACK_TAG, true);
  if (error == FileError::none) error = copy.write(bytes);
  if (error == FileError::none) error = copy.finish(&now, true, file_);
  // The last look, under the lock, with the copy on the disk: another program that
  // ignores the lock may have written the image (or put another file, or another name, in
  // its place) while the copy was made.
  if (error == FileError::none && before_last_look_) before_last_look_();
  if (error == FileError::none && !unchanged_since_loading(loaded, now)) error = FileError::changed;
  if (error == FileError::none && now.links > 1) error = FileError::linked;
  // Windows replaces no file that is open: the image's own handle (and its lock) goes first.
  if (REPLACE_NEEDS_CLOSED_TARGET && error == FileError::none) close();
  if (error == FileError::none) error = copy.replace_keeping_attributes(true);
  close();
  return error;
}

void ImageFile::close() {
  if (file_ != NO_FILE) close_file(file_);
  file_ = NO_FILE;
}

FileError lock_directory(const std::string& path, NativeFile& held, const LockWait& wait) {
  held = NO_FILE;
  NativeFile dir = NO_FILE;
  FileError error = open_directory(path, dir);
  if (error != FileError::none) return error;
  bool told = false;
  error = wait_for_lock([&] { return try_lock_directory(dir); }, wait, told, deadline_of(wait));
  if (error != FileError::none) {
    close_file(dir);
    return error;
  }
  held = dir;
  return FileError::none;
}

}  // namespace platform
