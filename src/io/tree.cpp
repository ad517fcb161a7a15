#include "io/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::io {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool lacks_own_rights(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & S_IRWXU) != S_IRWXU;
}

bool dot_or_dot_dot(std::string_view name) { return name == "." || name == ".."; }

// One open folder of a removal, with the names it held when it was opened
// (read whole first: removing entries while reading a folder may skip some).
struct Frame {
  DIR* dir = nullptr;
  std::string name;  // in the folder below it on the stack, or in the top's parent
  std::vector<std::string> entries;
  std::size_t next = 0;
};

class Stack {
 public:
  Stack() = default;
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;
  ~Stack() {
    for (Frame& f : frames_) ::closedir(f.dir);
  }
  bool empty() const { return frames_.empty(); }
  Frame& top() { return frames_.back(); }
  void pop() {
    ::closedir(frames_.back().dir);
    frames_.pop_back();
  }

  // Opens the folder `name` of `parent` and lists it: 0, or the errno of
  // the opening. A folder listed only in part sets `listing`; what was
  // listed goes, the folder stays.
  int enter(int parent, const std::string& name, int& listing) {
    Fd fd;
    if (const int err = open_folder(parent, name.c_str(), fd)) return err;
    frames_.emplace_back();
    Frame& f = frames_.back();
    f.dir = ::fdopendir(fd.get());
    if (f.dir == nullptr) {
      const int err = errno;
      frames_.pop_back();
      return err;
    }
    fd.release();
    f.name = name;
    errno = 0;
    while (const dirent* e = ::readdir(f.dir)) {
      if (!dot_or_dot_dot(e->d_name)) f.entries.emplace_back(e->d_name);
      errno = 0;
    }
    listing = errno;
    return 0;
  }

 private:
  std::vector<Frame> frames_;
};

}  // namespace

int open_up(int parent, const char* name) {
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!lacks_own_rights(st)) return 0;
  const Fd fd(::openat(parent, name, kFolderFlags));
  if (fd) {
    // Changed through the descriptor: what was opened is what is changed.
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0) return errno;
    if (lacks_own_rights(now) && ::fchmod(fd.get(), (now.st_mode & 07777) | S_IRWXU) != 0) return errno;
    return 0;
  }
  if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return 0;  // swapped meanwhile: not a folder now
  if (errno != EACCES) return errno;
  // Not readable, so not openable: changed through its parent, where the
  // system refuses a link put there meanwhile instead of following it.
  if (::fchmodat(parent, name, (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  return 0;
}

int open_folder(int parent, const char* name, Fd& out) {
  open_up(parent, name);  // what it could not change, the opening fails on
  Fd fd(::openat(parent, name, kFolderFlags));
  if (!fd) return errno;
  out = std::move(fd);
  return 0;
}

int ensure_folder(int parent, const char* name, mode_t mode, Fd& out) {
  if (dot_or_dot_dot(name)) return EINVAL;
  // A few rounds, for a folder that another process swaps meanwhile.
  for (int round = 0; round < 4; ++round) {
    struct stat st {};
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return errno;
      if (::mkdirat(parent, name, mode) != 0 && errno != EEXIST) return errno;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT) return errno;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    const int err = open_folder(parent, name, out);
    if (err != ELOOP && err != ENOTDIR && err != ENOENT) return err;
  }
  return ELOOP;
}

int remove_tree(int parent, const char* name) {
  if (dot_or_dot_dot(name)) return EINVAL;
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(parent, name, 0) == 0 || errno == ENOENT ? 0 : errno;

  int first = 0;
  const auto note = [&first](int err) {
    if (first == 0 && err != 0 && err != ENOENT) first = err;
  };
  // A folder that cannot be opened may still be empty (another user's).
  const auto remove_unopened = [&note](int at, const std::string& entry, int open_error) {
    if (::unlinkat(at, entry.c_str(), AT_REMOVEDIR) != 0) note(errno == ENOENT ? 0 : open_error);
  };
  Stack stack;
  int listing = 0;
  if (const int err = stack.enter(parent, name, listing)) {
    remove_unopened(parent, name, err);
    return first;
  }
  note(listing);
  while (!stack.empty()) {
    Frame& f = stack.top();
    if (f.next < f.entries.size()) {
      const std::string entry = f.entries[f.next++];  // a copy: entering moves the frames
      const int at = ::dirfd(f.dir);
      struct stat cs {};
      if (::fstatat(at, entry.c_str(), &cs, AT_SYMLINK_NOFOLLOW) != 0) {
        note(errno);
      } else if (!S_ISDIR(cs.st_mode)) {
        if (::unlinkat(at, entry.c_str(), 0) != 0) note(errno);
      } else if (const int err = stack.enter(at, entry, listing)) {
        remove_unopened(at, entry, err);
      } else {
        note(listing);
      }
      continue;
    }
    const std::string done = std::move(f.name);
    stack.pop();
    const int at = stack.empty() ? parent : ::dirfd(stack.top().dir);
    if (::unlinkat(at, done.c_str(), AT_REMOVEDIR) != 0) note(errno);
  }
  return first;
}

int remove_tree(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  if (!p.has_filename()) p = p.parent_path();  // "dir/"
  const std::filesystem::path folder = p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
  const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno == ENOENT ? 0 : errno;
  return remove_tree(dir.get(), p.filename().c_str());
}

}  // namespace quarn::io
