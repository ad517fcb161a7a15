#include "io/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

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

int save_file(const fs::path& path, std::string_view text, mode_t mode) {
  const fs::path dir = path.parent_path();
  std::string tmpl = (dir / (temporary_prefix(path) + "XXXXXX")).string();
  // A signal that ends the process before the rename takes the new file along.
  RemovedOnSignal guard;
  const int fd = guard.open_unique(tmpl);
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
  if (err == 0 && ::rename(tmpl.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmpl.c_str());
    return err;
  }
  guard.forget();
  // Make the rename itself durable; a failure here loses nothing already written.
  const fs::path shown_dir = dir.empty() ? fs::path(".") : dir;
  const int dfd = ::open(shown_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return 0;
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

int save_private_file_through_links(const fs::path& path, std::string_view text) {
  LinkedFile linked;
  if (const int err = resolve_links(path, linked)) return err;
  return save_private_file(linked.file, text);
}

int remove_private_file(const fs::path& path, Removal& out,
                        const std::function<bool(const fs::path& file)>& is_ours) {
  out = Removal{};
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
