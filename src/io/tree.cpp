#include "io/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
// Folders a removal holds open at once, its top included. A folder found
// deeper is moved up into the top folder and removed from there, so a tree
// of any depth costs no more descriptors than this.
constexpr std::size_t kHeldFolders = 32;
// Times a folder is read from its start. Entries removed between two batches
// of a large folder may hide others from the later one, so a reading that
// ended before it took as many names as the folder held is done again, while
// that removes something. A reading that took that many is not: whatever it
// did not reach was added meanwhile, and what another process keeps adding is
// not chased. It stays, and the removal fails on it.
constexpr int kPasses = 3;
// Names of a folder counted at most for the budget of one reading.
constexpr std::size_t kMostCounted = std::size_t{1} << 24;
constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);

// One open folder of a removal and the batch of names last read from it.
struct Frame {
  DIR* dir = nullptr;
  std::string name;  // in the folder below it on the stack, or in the top's parent
  std::vector<std::string> batch;
  std::size_t next = 0;
  int passes = 0;                  // readings from the start begun
  bool begun = false;              // the current reading has read its first batch
  bool large = false;              // more names than one batch
  std::size_t most = kUnbounded;   // names a reading may take: as many as the first held
  std::size_t budget = kUnbounded; // names the current reading may still take
  bool ended = false;              // the current reading is over
  bool full = false;               // it took its whole budget
  bool progressed = false;         // something was removed since it began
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
  std::size_t depth() const { return frames_.size(); }
  Frame& top() { return frames_.back(); }
  Frame& bottom() { return frames_.front(); }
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

// The names of the folder, "." and ".." left out, up to kMostCounted; read
// from its start, and it is at its start again afterwards.
std::size_t count_names(DIR* dir) {
  ::rewinddir(dir);
  std::size_t n = 0;
  while (n < kMostCounted) {
    const dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    if (!dot_or_dot_dot(e->d_name)) ++n;
  }
  ::rewinddir(dir);
  return n;
}

// Reads up to `want` names into the batch: 0, or the errno of a folder that
// could not be read on (its reading counts as over).
int read_names(Frame& f, std::size_t want) {
  f.batch.clear();
  f.next = 0;
  while (f.batch.size() < want) {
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

// Reads the folder's next batch of names: 0, or the errno of a folder that
// could not be read on. A reading of a large folder takes no more names than
// the folder held when it began, nor than it held at the first, so names that
// another process adds meanwhile cannot keep a removal going.
int read_batch(Frame& f) {
  if (f.begun && f.budget == 0) {
    f.batch.clear();
    f.next = 0;
    f.ended = f.full = true;
    return 0;
  }
  if (!f.begun) {
    f.begun = true;
    ++f.passes;
    const int err = read_names(f, kBatch);
    if (err != 0 || f.ended) return err;
    f.large = true;
    f.most = std::min(f.most, count_names(f.dir));
    f.budget = f.most;
  }
  const int err = read_names(f, std::min(kBatch, f.budget));
  f.budget -= f.batch.size();
  return err;
}

// Moves the entry `name` of `from` into `to` under the first free name
// ".deep-{n}", n counted on from `counter`: 0, or the errno; `moved` is the name.
int move_up(int from, const std::string& name, int to, std::size_t& counter, std::string& moved) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    moved = ".deep-" + std::to_string(counter++);
    const int err = rename_noreplace(from, name.c_str(), to, moved.c_str());
    if (err != EEXIST) return err;
  }
  return EEXIST;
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

int rename_noreplace(int from, const char* name, int to, const char* new_name) {
  if (::renameat2(from, name, to, new_name, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  // A file system without RENAME_NOREPLACE: looked at first instead.
  struct stat st {};
  if (::fstatat(to, new_name, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::renameat(from, name, to, new_name) == 0 ? 0 : errno;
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
    if (!S_ISDIR(st.st_mode)) {
      // A file, fifo, socket or device where the folder should be: made afresh.
      if (make == nullptr) return ENOTDIR;
      if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT) return errno;
      continue;
    }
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
  std::size_t moved_up = 0;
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
      } else if (stack.depth() < kHeldFolders) {
        if (const int err = stack.enter(at, entry)) remove_unopened(at, entry, err);
      } else {
        // Too deep to hold one more: moved up into the top folder (by
        // descriptor, so it stays in the tree), and removed from there.
        std::string moved;
        if (const int err = move_up(at, entry, ::dirfd(stack.bottom().dir), moved_up, moved)) {
          remove_unopened(at, entry, err);  // another user's, say: gone only if empty
        } else {
          f.progressed = true;
          stack.bottom().batch.push_back(std::move(moved));
        }
      }
      continue;
    }
    if (!f.ended) {
      note(read_batch(f));
      continue;
    }
    // Entries removed between two batches of a folder may hide others from
    // the later one: read once more from the start then, a bounded number of times.
    if (f.progressed && f.large && !f.full && f.passes < kPasses) {
      ::rewinddir(f.dir);
      f.begun = f.ended = f.full = f.progressed = false;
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
