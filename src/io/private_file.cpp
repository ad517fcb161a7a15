#include "io/private_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "io/destination.hpp"
#include "io/fd.hpp"
#include "io/signal_cleanup.hpp"
#include "io/write_all.hpp"

namespace quarn::io {

namespace fs = std::filesystem;

namespace {
// As many links as the system itself follows for one path.
constexpr std::size_t kMaxLinks = 40;
}  // namespace

int create_private_dirs(const fs::path& dir, std::string& refusal) {
  refusal.clear();
  if (dir.empty()) return 0;
  // Each missing folder is made in the one the walk found before it, so a
  // link of another user on the way is never made through.
  Destination place;
  struct stat st {};
  const int err = find_entry(dir, place, st, Use::Write, Folders::Make);
  if (err == EISDIR) return 0;  // "/", or a path ending in "." or ".."
  if (err != 0) {
    refusal = place.refusal;
    return err;
  }
  if (st.st_mode == 0) {
    if (::mkdirat(place.folder.get(), place.name.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    if (::fstatat(place.folder.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  }
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

namespace {

// The name of a save's temporary file before mkostemp fills in the X's.
std::string temporary_prefix(const fs::path& path) { return "." + path.filename().string() + "."; }

}  // namespace

int save_private_file(const fs::path& path, std::string_view text) { return save_file(path, text, 0600); }

namespace {

// save_file for the entry `name` of the folder `folder` (a descriptor).
int save_in(int folder, const std::string& name, std::string_view text, mode_t mode) {
  std::string temp = temporary_prefix(name) + "XXXXXX";
  // A signal that ends the process before the rename takes the new file along.
  RemovedOnSignal guard;
  const int fd = guard.open_unique(folder, temp);
  if (fd < 0) return errno;
  int err = 0;
  if (::fchmod(fd, mode) != 0) {
    err = errno;
  } else if (const int werr = write_all(fd, text)) {
    err = werr;
  } else if (::fsync(fd) != 0) {
    err = errno;
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlinkat(folder, temp.c_str(), 0);
    return err;
  }
  guard.forget();
  // Make the rename itself durable; a failure here loses nothing already written.
  const Fd dir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return 0;
}

}  // namespace

int save_file(const fs::path& path, std::string_view text, mode_t mode, std::string* refusal) {
  // The folders on the way are taken one at a time by descriptor, and the
  // new file is made and renamed in the very folder found.
  Destination dest;
  int err = find_destination(path, dest, LastLink::Kept);
  struct stat st {};
  if (err == 0) err = check_entry(dest, st, dest.refusal);
  if (err != 0) {
    if (refusal != nullptr) *refusal = dest.refusal;
    return err;
  }
  return save_in(dest.folder.get(), dest.name, text, mode);
}

bool save_leftover_name(std::string_view file, std::string_view entry) {
  const std::string prefix = "." + std::string(file) + ".";
  return entry.size() == prefix.size() + 6 && entry.starts_with(prefix) &&
         std::all_of(entry.begin() + static_cast<std::ptrdiff_t>(prefix.size()), entry.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
         });
}

bool save_leftover(std::string_view file, std::string_view entry, const struct stat& st) {
  return save_leftover_name(file, entry) && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 07777) == 0600;
}

namespace {

// Deletes, in the folder `folder`, what an interrupted save of its entry
// `name` left (save_leftover). Best effort.
void remove_leftovers_in(int folder, const std::string& name) {
  const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* entries = ::fdopendir(listing);
  if (entries == nullptr) {
    ::close(listing);
    return;
  }
  std::vector<std::string> found;
  while (const struct dirent* e = ::readdir(entries)) {
    if (save_leftover_name(name, e->d_name)) found.emplace_back(e->d_name);
  }
  ::closedir(entries);
  for (const std::string& leftover : found) {
    struct stat st {};
    if (::fstatat(folder, leftover.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && save_leftover(name, leftover, st)) {
      ::unlinkat(folder, leftover.c_str(), 0);
    }
  }
}

int read_open(int fd, std::string& out, Accept accept);

// Whether `is_ours` takes the regular file at the place for one of ours.
bool holds_ours(const Destination& file, const std::function<bool(std::string_view text)>& is_ours) {
  const Fd fd(::openat(file.folder.get(), file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  std::string text;
  return fd && read_open(fd.get(), text, Accept::RegularFile) == 0 && is_ours(text);
}

// The path of the folder an entry found by a walk is in, as shown.
std::string folder_shown(const Destination& entry) {
  return entry.shown.substr(0, entry.shown.size() - entry.name.size());
}

// remove_private_file, or with `act` false only what it would do.
int removal(const fs::path& path, Removal& out, const std::function<bool(std::string_view text)>& is_ours,
            bool act) {
  out = Removal{};
  // One walk, as an open walks: every entry that goes is deleted in the
  // folder the walk found it in, through that folder's descriptor, so that
  // nothing put in the place of a folder on the way meanwhile is reached.
  // In a shared folder another user's entry is not ours to delete, and their
  // link is not followed, on the way to the path or at it.
  Destination own;
  struct stat entry {};
  int err = find_entry(path, own, entry, Use::Remove);
  if (err == kForeignEntry) {
    out.refusal = own.refusal;
    return kForeignEntry;
  }
  if (err == ENOENT || err == ENOTDIR) return 0;  // nothing at the path
  if (err != 0) return err;
  // Leftovers first: they go even when the file itself cannot be deleted.
  if (act) remove_leftovers_in(own.folder.get(), own.name);
  if (entry.st_mode == 0) return 0;
  if (!S_ISLNK(entry.st_mode)) {
    out.found = true;
    if (act && ::unlinkat(own.folder.get(), own.name.c_str(), 0) != 0) return errno;
    return 0;
  }
  // Our link at the path: its links are taken one at a time, each from the
  // folder of the link before it.
  std::vector<Destination> links;
  links.push_back(std::move(own));
  Destination file;
  struct stat st {};
  for (;;) {
    if (links.size() > kMaxLinks) return 0;  // a loop of links holds no file
    std::string target;
    if (read_link(links.back().folder.get(), links.back().name, target) != 0) return 0;
    err = find_entry_from(links.back().folder.get(), folder_shown(links.back()), target, file, st, Use::Remove);
    if (err == kForeignEntry) {
      // Past our own link, another user's link or entry keeps everything
      // beyond: only our link goes.
      out.found = true;
      out.kept = file.shown;
      out.kept_reason = foreign_kind(st);
      out.refusal = file.refusal;
      if (act && ::unlinkat(links.front().folder.get(), links.front().name.c_str(), 0) != 0) return errno;
      return 0;
    }
    if (err == ELOOP) return 0;
    if (err == ENOENT || err == ENOTDIR) return 0;  // a link that leads nowhere
    if (err != 0) return err;
    if (!S_ISLNK(st.st_mode)) break;
    links.push_back(std::move(file));
  }
  if (st.st_mode == 0) {
    // A link that leads nowhere yet: a first save through it may have been
    // cut short beside the file it names.
    if (act) remove_leftovers_in(file.folder.get(), file.name);
    return 0;
  }
  out.found = true;
  if (is_ours && !holds_ours(file, is_ours)) {
    // Not a file of ours: the link goes, as deleting the path deletes a
    // link, and the file it led to stays.
    out.kept = file.shown;
    if (act && ::unlinkat(links.front().folder.get(), links.front().name.c_str(), 0) != 0) return errno;
    return 0;
  }
  if (!act) return 0;
  remove_leftovers_in(file.folder.get(), file.name);
  if (::unlinkat(file.folder.get(), file.name.c_str(), 0) != 0) return errno;
  for (auto link = links.rbegin(); link != links.rend(); ++link) {
    if (::unlinkat(link->folder.get(), link->name.c_str(), 0) != 0 && errno != ENOENT) return errno;
  }
  return 0;
}

}  // namespace

int save_private_file_through_links(const fs::path& path, std::string_view text, std::string& refusal) {
  refusal.clear();
  // The links are followed as an open follows them, missing folders made on
  // the way, and the file is then made and renamed through the folder found:
  // what was checked is what is written. Another user's entry in a shared
  // folder is left alone.
  Destination dest;
  struct stat st {};
  if (const int err = find_entry(path, dest, st, Use::Write, Folders::Make)) {
    refusal = dest.refusal;
    return err;
  }
  return save_in(dest.folder.get(), dest.name, text, 0600);
}

int check_private_save(const fs::path& path, std::string& refusal) {
  refusal.clear();
  Destination dest;
  struct stat st {};
  const int err = find_entry(path, dest, st);
  if (err == ENOENT) return 0;  // a folder the save makes
  if (err != 0) {
    refusal = dest.refusal;
    return err;
  }
  return S_ISDIR(st.st_mode) ? EISDIR : 0;
}

int remove_private_file(const fs::path& path, Removal& out,
                        const std::function<bool(std::string_view text)>& is_ours) {
  return removal(path, out, is_ours, true);
}

int plan_removal(const fs::path& path, Removal& out, const std::function<bool(std::string_view text)>& is_ours) {
  return removal(path, out, is_ours, false);
}

std::string_view refusal_text(int code) noexcept {
  switch (code) {
    case kNotRegularFile: return "not a regular file";
    case kFileTooLarge: return "larger than 1 MiB";
    default: return {};
  }
}

int read_file(const fs::path& path, std::string& out, Accept accept) {
  out.clear();
  // O_NONBLOCK keeps the open of a fifo from waiting for a writer; it is
  // cleared before anything is read.
  const bool regular_only = accept == Accept::RegularFile;
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK : 0)));
  if (!fd) return errno;
  return read_open(fd.get(), out, accept);
}

namespace {

// read_file of an open file (opened with O_NONBLOCK for a regular file only).
int read_open(int fd, std::string& out, Accept accept) {
  out.clear();
  const bool regular_only = accept == Accept::RegularFile;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (S_ISREG(st.st_mode)) {
    if (static_cast<std::uint64_t>(st.st_size) > kMaxReadBytes) return kFileTooLarge;
    out.reserve(static_cast<std::size_t>(st.st_size));
  } else if (regular_only) {
    return kNotRegularFile;
  }
  if (regular_only) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  }
  // A file may grow after fstat, and a pipe or device tells no size: at most
  // one byte past the bound is read, to know the bound was passed.
  std::array<char, 8192> buf;
  while (out.size() <= kMaxReadBytes) {
    const std::size_t want = std::min(buf.size(), kMaxReadBytes + 1 - out.size());
    const ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      out.clear();
      return err;
    }
    if (n == 0) return 0;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  out.clear();
  out.shrink_to_fit();
  return kFileTooLarge;
}

}  // namespace

}  // namespace quarn::io
