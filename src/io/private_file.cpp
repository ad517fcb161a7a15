#include "io/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "io/destination.hpp"
#include "io/fd.hpp"
#include "io/signal_cleanup.hpp"
#include "io/write_all.hpp"

namespace quarn::io {

namespace fs = std::filesystem;

int create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return 0;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (const int err = create_private_dirs(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return 0;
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

int save_file(const fs::path& path, std::string_view text, mode_t mode) {
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const Fd folder(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return errno;
  return save_in(folder.get(), path.filename().string(), text, mode);
}

void remove_save_leftovers(const fs::path& path) {
  const std::string prefix = temporary_prefix(path);
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    const bool alnum = std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                                   name.end(), [](char c) {
                                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                                            (c >= 'A' && c <= 'Z');
                                   });
    // Only what a save of ours leaves: a file of our own, with the mode it
    // is made with. A file of that name that someone else made, or that was
    // given another mode since, is not ours to delete.
    struct stat st {};
    if (alnum && ::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0600) {
      ::unlink(it->path().c_str());
    }
  }
}

int resolve_links(const fs::path& path, LinkedFile& out) {
  constexpr std::size_t kMaxLinks = 40;
  out = LinkedFile{};
  fs::path at = path;
  for (;;) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      out.file = at;
      return 0;
    }
    if (out.links.size() == kMaxLinks) return ELOOP;
    std::error_code ec;
    const fs::path target = fs::read_symlink(at, ec);
    if (ec) return ec.value();
    out.links.push_back(at);
    at = target.is_absolute() ? target : at.parent_path() / target;
  }
}

int save_private_file_through_links(const fs::path& path, std::string_view text, std::string& refusal) {
  refusal.clear();
  // The links are followed as an open follows them, and the file is then
  // made and renamed through the folder found: what was checked is what is
  // written. Another user's entry in a shared folder is left alone.
  Destination dest;
  if (const int err = find_destination(path, dest)) {
    refusal = dest.refusal;
    return err;
  }
  struct stat st {};
  if (::fstatat(dest.folder.get(), dest.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      is_foreign(dest.folder.get(), st)) {
    refusal = foreign_text(dest.shown, st);
    return kForeignEntry;
  }
  return save_in(dest.folder.get(), dest.name, text, 0600);
}

namespace {

// Whether the links from `path` pass another user's link in a shared folder,
// or end at another user's entry there.
bool leads_to_foreign_entry(const fs::path& path) {
  Destination end;
  const int err = find_destination(path, end);
  if (err == kForeignEntry) return true;
  struct stat st {};
  return err == 0 && ::fstatat(end.folder.get(), end.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         is_foreign(end.folder.get(), st);
}

}  // namespace

int remove_private_file(const fs::path& path, Removal& out,
                        const std::function<bool(const fs::path& file)>& is_ours) {
  out = Removal{};
  // In a shared folder another user's entry is not ours to delete, and their
  // link is not followed, on the way to the path or at it. Past our own link
  // at the path, such a link (or their file at the end) keeps everything
  // beyond: only our link goes.
  Destination own;
  const int err = find_destination(path, own, LastLink::Kept);
  if (err == kForeignEntry) {
    out.refusal = own.refusal;
    return kForeignEntry;
  }
  struct stat entry {};
  if (err == 0 && ::fstatat(own.folder.get(), own.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0) {
    if (is_foreign(own.folder.get(), entry)) {
      out.refusal = foreign_text(own.shown, entry);
      return kForeignEntry;
    }
    if (S_ISLNK(entry.st_mode) && leads_to_foreign_entry(path)) {
      LinkedFile linked;
      const bool named = resolve_links(path, linked) == 0;  // its links only read
      remove_save_leftovers(path);
      if (::unlinkat(own.folder.get(), own.name.c_str(), 0) != 0) return errno;
      out.found = true;
      if (named) out.kept = linked.file;
      return 0;
    }
  }
  // Leftovers first: they go even when the file itself cannot be deleted.
  remove_save_leftovers(path);
  LinkedFile linked;
  if (resolve_links(path, linked) != 0) return 0;  // a loop of links: no file at its end
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A link that leads nowhere yet: a first save through it may have been
    // cut short beside the file it names.
    if (linked.file != path) remove_save_leftovers(linked.file);
    return 0;
  }
  out.found = true;
  if (linked.file != path && is_ours && !is_ours(linked.file)) {
    // Not a file of ours: the link goes, as deleting the path deletes a
    // link, and the file it led to stays.
    if (::unlink(path.c_str()) != 0) return errno;
    out.kept = linked.file;
    return 0;
  }
  if (linked.file != path) remove_save_leftovers(linked.file);
  if (::unlink(linked.file.c_str()) != 0) return errno;
  for (auto link = linked.links.rbegin(); link != linked.links.rend(); ++link) {
    if (::unlink(link->c_str()) != 0 && errno != ENOENT) return errno;
  }
  return 0;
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
  const bool regular_only = accept == Accept::RegularFile;
  // O_NONBLOCK keeps the open of a fifo from waiting for a writer; it is
  // cleared before anything is read.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK : 0)));
  if (!fd) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (S_ISREG(st.st_mode)) {
    if (static_cast<std::uint64_t>(st.st_size) > kMaxReadBytes) return kFileTooLarge;
    out.reserve(static_cast<std::size_t>(st.st_size));
  } else if (regular_only) {
    return kNotRegularFile;
  }
  if (regular_only) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  }
  // A file may grow after fstat, and a pipe or device tells no size: at most
  // one byte past the bound is read, to know the bound was passed.
  std::array<char, 8192> buf;
  while (out.size() <= kMaxReadBytes) {
    const std::size_t want = std::min(buf.size(), kMaxReadBytes + 1 - out.size());
    const ssize_t n = ::read(fd.get(), buf.data(), want);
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

}  // namespace quarn::io
