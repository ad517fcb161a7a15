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

// Names read from a folder at a time: a folder of millions of entries never
// has them all in memory at once.
constexpr std::size_t kBatch = 1024;

// One open folder of a removal and the batch of names last read from it.
struct Frame {
  DIR* dir = nullptr;
  std::string name;  // in the folder below it on the stack, or in the top's parent
  std::vector<std::string> batch;
  std::size_t next = 0;
  std::size_t batches = 0;  // read since the folder was last read from the start
  bool ended = false;       // the folder was read to its end
  bool progressed = false;  // something was removed since it was last read from the start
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

  // Opens the folder `name` of `parent` on top of the stack: 0, or the errno.
  int enter(int parent, const std::string& name) {
    Fd fd;
    if (const int err = open_folder(parent, name.c_str(), fd)) return err;
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) return errno;
    fd.release();
    frames_.emplace_back();
    frames_.back().dir = dir;
    frames_.back().name = name;
    return 0;
  }

 private:
  std::vector<Frame> frames_;
};

// Reads the folder's next batch of names: 0, or the errno of a folder that
// could not be read on (it counts as read to its end).
int read_batch(Frame& f) {
  f.batch.clear();
  f.next = 0;
  ++f.batches;
  while (f.batch.size() < kBatch) {
    errno = 0;
    const dirent* e = ::readdir(f.dir);
    if (e == nullptr) {
      f.ended = true;
      return errno;
    }
    if (!dot_or_dot_dot(e->d_name)) f.batch.emplace_back(e->d_name);
  }
  return 0;
}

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

namespace {

// ensure_folder and enter_folder: a missing folder is made with *make, or is
// ENOENT without it.
int reach_folder(int parent, const char* name, const mode_t* make, Fd& out) {
  if (dot_or_dot_dot(name)) return EINVAL;
  // A few rounds, for a folder that another process swaps meanwhile.
  for (int round = 0; round < 4; ++round) {
    struct stat st {};
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || make == nullptr) return errno;
      if (::mkdirat(parent, name, *make) != 0 && errno != EEXIST) return errno;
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

}  // namespace

int ensure_folder(int parent, const char* name, mode_t mode, Fd& out) {
  return reach_folder(parent, name, &mode, out);
}

int enter_folder(int parent, const char* name, Fd& out) { return reach_folder(parent, name, nullptr, out); }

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
  if (const int err = stack.enter(parent, name)) {
    remove_unopened(parent, name, err);
    return first;
  }
  while (!stack.empty()) {
    Frame& f = stack.top();
    if (f.next < f.batch.size()) {
      const std::string entry = f.batch[f.next++];  // a copy: entering moves the frames
      const int at = ::dirfd(f.dir);
      // Unlinked at once (a link as a link); the system refuses a folder.
      if (::unlinkat(at, entry.c_str(), 0) == 0) {
        f.progressed = true;
      } else if (errno != EISDIR) {
        note(errno);
      } else if (const int err = stack.enter(at, entry)) {
        remove_unopened(at, entry, err);
      }
      continue;
    }
    if (!f.ended) {
      note(read_batch(f));
      continue;
    }
    // Entries removed between two reads of a folder may hide others from
    // the later one: once more from the start then, as long as each round
    // removes some.
    if (f.progressed && f.batches > 1) {
      ::rewinddir(f.dir);
      f.batches = 0;
      f.ended = f.progressed = false;
      continue;
    }
    const std::string done = std::move(f.name);
    stack.pop();
    const int at = stack.empty() ? parent : ::dirfd(stack.top().dir);
    if (::unlinkat(at, done.c_str(), AT_REMOVEDIR) != 0) {
      note(errno);
    } else if (!stack.empty()) {
      stack.top().progressed = true;
    }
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
