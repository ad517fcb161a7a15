#include "io/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::io {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool lacks_own_rights(const struct stat& st) {
  return S_ISDIR(st.st_mode) && (st.st_mode & S_IRWXU) != S_IRWXU && st.st_uid == ::geteuid();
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

using Clock = std::chrono::steady_clock;

constexpr int kNoWait = AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC;

// The mount id of the open descriptor as /proc/self/fdinfo gives it; none
// when it cannot be read. Reading it asks nothing of the file system.
std::optional<std::uint64_t> fdinfo_mount_id(int fd) {
  const std::string path = "/proc/self/fdinfo/" + std::to_string(fd);
  const Fd info(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!info) return std::nullopt;
  char text[4096];
  std::size_t size = 0;
  while (size < sizeof text) {
    const ssize_t n = ::read(info.get(), text + size, sizeof text - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  std::string_view rest(text, size);
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (!line.starts_with("mnt_id:")) continue;
    line.remove_prefix(7);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    std::uint64_t id = 0;
    if (line.empty()) return std::nullopt;
    for (const char c : line) {
      if (c < '0' || c > '9') return std::nullopt;
      id = id * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return id;
  }
  return std::nullopt;
}

// The mount id of what `name` of `at` names (a link as the link; the open
// folder `at` itself for ""), for a system that refuses statx: the one that
// name_to_handle_at gives with the handle, or else /proc/self/fdinfo's. None
// when nothing tells it (ENOENT and ENOTDIR in `missing`). Neither asks the
// file system anything that could wait on its server.
std::optional<std::uint64_t> mount_id_without_statx(int at, const char* name, bool& missing) {
  missing = false;
  // name_to_handle_at follows no link at the end unless told to (AT_SYMLINK_FOLLOW).
  const int flags = *name == '\0' ? AT_EMPTY_PATH : 0;
  alignas(file_handle) unsigned char room[sizeof(file_handle) + MAX_HANDLE_SZ];
  auto* handle = reinterpret_cast<file_handle*>(room);
  // A file system that gives no handles of its own may still give an id of
  // one (AT_HANDLE_FID); the mount id comes back even when the handle does not fit.
  // AT_HANDLE_FID, which older headers do not name (older kernels refuse it: EINVAL).
  constexpr int kHandleFid = 0x200;
  for (const int extra : {kHandleFid, 0}) {
    handle->handle_bytes = MAX_HANDLE_SZ;
    int id = -1;
    if (::name_to_handle_at(at, name, handle, &id, flags | extra) == 0 || errno == EOVERFLOW) {
      return static_cast<std::uint64_t>(id);
    }
    if (errno == ENOENT || errno == ENOTDIR) {
      missing = true;
      return std::nullopt;
    }
  }
  if (*name == '\0') return fdinfo_mount_id(at);
  const Fd path(::openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!path) {
    missing = errno == ENOENT || errno == ENOTDIR;
    return std::nullopt;
  }
  return fdinfo_mount_id(path.get());
}

// The mount id of the open folder: none when nothing tells it.
std::optional<std::uint64_t> mount_id_of(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | kNoWait, STATX_MNT_ID, &sx) == 0) {
    if ((sx.stx_mask & STATX_MNT_ID) != 0) return sx.stx_mnt_id;
  } else if (errno != ENOSYS && errno != EPERM) {
    return std::nullopt;
  }
  bool missing = false;
  return mount_id_without_statx(fd, "", missing);
}

// What a walk's folders are on: the mount of the folder that holds its top,
// learnt once, at first need.
class Home {
 public:
  explicit Home(int parent) : parent_(parent) {}
  std::optional<std::uint64_t> id() {
    if (!known_) {
      id_ = mount_id_of(parent_);
      known_ = true;
    }
    return id_;
  }

 private:
  int parent_;
  bool known_ = false;
  std::optional<std::uint64_t> id_;
};

constexpr unsigned kSeenFields = Since::kFields | STATX_MODE | STATX_UID | STATX_NLINK | STATX_MNT_ID;

// Whether the folders of the file system that the open folder is on count
// their subfolders in their link count (2 and one more for each), as ext2/3/4,
// XFS and tmpfs do: a folder of two links then holds no folder, and a look
// for folders need not read it. Others (btrfs, overlayfs, network file
// systems) give 1 or whatever their server says, and are read.
bool counts_subfolders(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  constexpr unsigned long kExt = 0xEF53, kXfs = 0x58465342, kTmpfs = 0x01021994;
  const auto type = static_cast<unsigned long>(fs.f_type);
  return type == kExt || type == kXfs || type == kTmpfs;
}

// see() against the mount of the walk's folders: one statx that never waits
// on the file system (its cached stamps are taken as they are), telling what
// is mounted on the entry by the kernel's own mark of a mount's root, or by
// its mount id against the home's. Where the system refuses statx, the mount
// is told by mount id first, and only what is no mount is then asked for its
// stamps. `flags`: AT_SYMLINK_NOFOLLOW for an entry, AT_EMPTY_PATH for `at`
// itself.
int see_at(int at, const char* name, int flags, Home& home, Seen& out) {
  out = {};
  if (::statx(at, name, flags | kNoWait, kSeenFields, &out.st) == 0) {
    if ((out.st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
      out.mount_root = (out.st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    } else {
      const std::optional<std::uint64_t> up = home.id();
      out.mount_root = (out.st.stx_mask & STATX_MNT_ID) == 0 || !up || out.st.stx_mnt_id != *up;
    }
    return 0;
  }
  if (errno != ENOSYS && errno != EPERM) return errno;
  bool missing = false;
  const std::optional<std::uint64_t> id = mount_id_without_statx(at, name, missing);
  if (missing) return ENOENT;
  const std::optional<std::uint64_t> up = home.id();
  if (!id || !up || *id != *up) {
    out.mount_root = true;  // or nothing can tell: asked nothing more
    return 0;
  }
  return Since::look(at, name, flags, out.st);
}

bool lacks_own_rights(const Seen& seen) {
  return (seen.st.stx_mask & (STATX_MODE | STATX_UID)) == (STATX_MODE | STATX_UID) && S_ISDIR(seen.st.stx_mode) &&
         (seen.st.stx_mode & S_IRWXU) != S_IRWXU && seen.st.stx_uid == ::geteuid();
}

// Whether the system opens with openat2 (a sandbox may refuse it).
std::atomic<bool> g_no_openat2{false};

// Opens the folder `name` of `at` without crossing into what is mounted on
// it: 0, the errno, or EXDEV where something is mounted there (and nothing
// was asked of it).
int open_folder_within(int at, const char* name, Home& home, Fd& out) {
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(kFolderFlags);
    how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
    const int fd = static_cast<int>(::syscall(SYS_openat2, at, name, &how, sizeof how));
    if (fd >= 0) {
      out = Fd(fd);
      return 0;
    }
    if (errno != ENOSYS && errno != EPERM && errno != E2BIG) return errno;
    g_no_openat2.store(true, std::memory_order_relaxed);
  }
  // Looked at first, then checked again through what was opened.
  Seen seen;
  if (const int err = see_at(at, name, AT_SYMLINK_NOFOLLOW, home, seen)) return err;
  if (seen.mount_root) return EXDEV;
  Fd fd(::openat(at, name, kFolderFlags));
  if (!fd) return errno;
  if (const int err = see_at(fd.get(), "", AT_EMPTY_PATH, home, seen)) return err;
  if (seen.mount_root) return EXDEV;
  out = std::move(fd);
  return 0;
}

// Gives the effective user its rights on the folder `name` of `at`, as seen
// (no mount): through the folder opened when it can be opened, through its
// parent otherwise (the system refuses a link put there meanwhile).
int open_up_seen(int at, const char* name, const Seen& seen, Home& home) {
  if (!lacks_own_rights(seen)) return 0;
  Fd fd;
  const int err = open_folder_within(at, name, home, fd);
  if (err == 0) {
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0) return errno;
    if (lacks_own_rights(now) && ::fchmod(fd.get(), (now.st_mode & 07777) | S_IRWXU) != 0) return errno;
    return 0;
  }
  if (err == ENOENT || err == ELOOP || err == ENOTDIR || err == EXDEV) return 0;  // swapped meanwhile
  if (err != EACCES) return err;
  if (::fchmodat(at, name, (seen.st.stx_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  return 0;
}

// A name read from a folder, with its kind as the folder tells it (DT_DIR,
// DT_REG, ..., DT_UNKNOWN when the file system does not say).
struct Entry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
  // A folder the look moved up, as it judged it: there when the removal
  // began (old), or changed since on a file system without birth times.
  std::optional<Since::Age> judged = std::nullopt;
};

// An open folder read by getdents64 straight into a buffer of its own: what
// fdopendir's DIR would do, without the two calls per folder that it makes
// to look at the descriptor first.
class Folder {
 public:
  static constexpr std::size_t kRoom = 32 * 1024;
  Folder() = default;
  Folder(Fd fd, std::unique_ptr<char[]> room) : fd_(std::move(fd)), room_(std::move(room)) {}
  int fd() const { return fd_.get(); }
  // The next entry, or nullptr at the end or on a failure (errno then set,
  // 0 at the end).
  const struct dirent64* read() {
    if (pos_ == end_) {
      const ssize_t n = ::getdents64(fd_.get(), room_.get(), kRoom);
      if (n <= 0) {
        if (n == 0) errno = 0;
        return nullptr;
      }
      pos_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const auto* e = reinterpret_cast<const struct dirent64*>(room_.get() + pos_);
    pos_ += e->d_reclen;
    return e;
  }
  // Back to the folder's start.
  void rewind() {
    ::lseek(fd_.get(), 0, SEEK_SET);
    pos_ = end_ = 0;
  }
  std::unique_ptr<char[]> take_room() { return std::move(room_); }

 private:
  Fd fd_;
  std::unique_ptr<char[]> room_;
  std::size_t pos_ = 0, end_ = 0;
};

// One open folder of a walk and the batch of names last read from it.
struct Frame {
  Folder dir;
  std::string name;  // in the folder below it on the stack, or in the top's parent
  std::vector<Entry> batch;
  std::size_t next = 0;
  int passes = 0;                  // readings from the start begun
  bool begun = false;              // the current reading has read its first batch
  bool large = false;              // more names than one batch
  std::size_t most = kUnbounded;   // names a reading may take: as many as the first held
  std::size_t budget = kUnbounded; // names the current reading may still take
  bool ended = false;              // the current reading is over
  bool full = false;               // it took its whole budget
  bool progressed = false;         // something was removed since it began
  bool folders_only = false;       // names of what is no folder are not kept
  bool opened_up = false;          // its owner's rights were looked at in the removal
};

// Stack::enter's answer for a folder on which something is mounted.
constexpr int kMountRoot = -1;

class Stack {
 public:
  explicit Stack(Home& home) : home_(home) {}
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;
  bool empty() const { return frames_.empty(); }
  std::size_t depth() const { return frames_.size(); }
  Frame& top() { return frames_.back(); }
  Frame& bottom() { return frames_.front(); }
  void pop() {
    spare_.push_back(frames_.back().dir.take_room());
    frames_.pop_back();
  }

  // Opens the folder `name` of `parent` on top of the stack: 0, the errno,
  // or kMountRoot for a folder on which something is mounted (not entered,
  // nor asked anything). With `seen`, the folder as a look just saw it (not
  // a mount): its owner's rights are given first when they lack. Without,
  // they are given when it cannot be opened, after it is told no mount.
  int enter(int parent, const std::string& name, const Seen* seen = nullptr) {
    if (seen != nullptr) open_up_seen(parent, name.c_str(), *seen, home_);
    Fd fd;
    int err = open_folder_within(parent, name.c_str(), home_, fd);
    if (err == EACCES && seen == nullptr) {
      Seen now;
      if (see_at(parent, name.c_str(), AT_SYMLINK_NOFOLLOW, home_, now) == 0) {
        if (now.mount_root) return kMountRoot;
        if (open_up_seen(parent, name.c_str(), now, home_) == 0) err = open_folder_within(parent, name.c_str(), home_, fd);
      }
    }
    if (err == EXDEV) return kMountRoot;
    if (err != 0) return err;
    std::unique_ptr<char[]> room;
    if (spare_.empty()) {
      room.reset(new char[Folder::kRoom]);
    } else {
      room = std::move(spare_.back());
      spare_.pop_back();
    }
    frames_.emplace_back();
    frames_.back().dir = Folder(std::move(fd), std::move(room));
    frames_.back().name = name;
    return 0;
  }

  // The path of the entry `name` of the top folder, from the top's parent.
  std::string path_of(const std::string& name) const {
    std::string path;
    for (const Frame& f : frames_) path += f.name + "/";
    return path + name;
  }

 private:
  Home& home_;
  std::vector<Frame> frames_;
  std::vector<std::unique_ptr<char[]>> spare_;  // buffers of folders closed, for the next
};

// The names of the folder, "." and ".." left out, up to kMostCounted; read
// from its start, and it is at its start again afterwards.
std::size_t count_names(Folder& dir) {
  dir.rewind();
  std::size_t n = 0;
  while (n < kMostCounted) {
    const struct dirent64* e = dir.read();
    if (e == nullptr) break;
    if (!dot_or_dot_dot(e->d_name)) ++n;
  }
  dir.rewind();
  return n;
}

// Takes up to `want` names from the folder, keeping them in the batch (only
// those that may be folders when the frame keeps folders only); `taken`
// counts them all. 0, or the errno of a folder that could not be read on
// (its reading counts as over).
int read_names(Frame& f, std::size_t want, std::size_t& taken) {
  f.batch.clear();
  f.next = 0;
  taken = 0;
  while (taken < want) {
    const struct dirent64* e = f.dir.read();
    if (e == nullptr) {
      f.ended = true;
      return errno;
    }
    if (dot_or_dot_dot(e->d_name)) continue;
    ++taken;
    if (!f.folders_only || e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) {
      f.batch.push_back(Entry{e->d_name, e->d_type});
    }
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
  std::size_t taken = 0;
  if (!f.begun) {
    f.begun = true;
    ++f.passes;
    const int err = read_names(f, kBatch, taken);
    if (err != 0 || f.ended) return err;
    f.large = true;
    f.most = std::min(f.most, count_names(f.dir));
    f.budget = f.most;
  }
  const int err = read_names(f, std::min(kBatch, f.budget), taken);
  f.budget -= taken;
  return err;
}

// A number no earlier removal is likely to have started from (0 when the
// system has no randomness to give).
std::size_t random_start() {
  std::size_t n = 0;
  if (::getrandom(&n, sizeof n, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof n)) return 0;
  return n >> 1;  // room to count on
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

namespace {

// Looks at an entry made in `beside` for this moment: whether one could be
// made. It has no name where the file system can make such an entry (it goes
// with its descriptor, whatever happens to this process); otherwise it is a
// file of a random name, removed at once.
bool stamp_now(int beside, struct statx& out) {
  {
    const Fd fd(::openat(beside, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (fd) return Since::look(fd.get(), "", AT_EMPTY_PATH, out) == 0;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
  }
  std::uint64_t tag = 0;
  if (::getrandom(&tag, sizeof tag, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof tag)) {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    tag = static_cast<std::uint64_t>(t.tv_nsec) ^ (static_cast<std::uint64_t>(t.tv_sec) << 30) ^
          static_cast<std::uint64_t>(::getpid());
  }
  char name[32];
  std::snprintf(name, sizeof name, "%s%016llx", Since::kStampPrefix, static_cast<unsigned long long>(tag));
  const Fd fd(::openat(beside, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return false;
  const bool seen = Since::look(fd.get(), "", AT_EMPTY_PATH, out) == 0;
  ::unlinkat(beside, name, 0);
  return seen;
}

}  // namespace

Since::Since(int beside) {
  struct statx st {};
  if (stamp_now(beside, st) && (st.stx_mask & STATX_CTIME) != 0) {
    changed_ = st.stx_ctime;
    born_ = (st.stx_mask & STATX_BTIME) != 0 ? st.stx_btime : st.stx_ctime;
    return;
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  born_.tv_sec = changed_.tv_sec = now.tv_sec;
  born_.tv_nsec = changed_.tv_nsec = static_cast<std::uint32_t>(now.tv_nsec);
}

Since::Age Since::age(const struct statx& st) const {
  const auto later = [](const statx_timestamp& t, const statx_timestamp& than) {
    return t.tv_sec != than.tv_sec ? t.tv_sec > than.tv_sec : t.tv_nsec > than.tv_nsec;
  };
  if ((st.stx_mask & STATX_BTIME) != 0) return later(st.stx_btime, born_) ? Age::made : Age::old;
  return later(st.stx_ctime, changed_) ? Age::changed : Age::old;
}


int Since::look(int at, const char* name, int flags, struct statx& out) {
  out = {};
  if (::statx(at, name, flags | kNoWait, kFields, &out) == 0) return 0;
  if (errno != ENOSYS && errno != EPERM) return errno;
  struct stat st {};
  if (::fstatat(at, name, &st, flags) != 0) return errno;
  out.stx_mask = STATX_TYPE | STATX_MODE | STATX_INO | STATX_UID | STATX_CTIME;
  out.stx_mode = static_cast<std::uint16_t>(st.st_mode);
  out.stx_ino = st.st_ino;
  out.stx_uid = st.st_uid;
  out.stx_dev_major = major(st.st_dev);
  out.stx_dev_minor = minor(st.st_dev);
  out.stx_ctime.tv_sec = st.st_ctim.tv_sec;
  out.stx_ctime.tv_nsec = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
  return 0;
}

int see(int parent, const char* name, Seen& out) {
  Home home(parent);
  return see_at(parent, name, AT_SYMLINK_NOFOLLOW, home, out);
}

bool mount_root(int parent, const char* name) {
  Seen seen;
  const int err = see(parent, name, seen);
  if (err == ENOENT || err == ENOTDIR) return false;
  return err != 0 || seen.mount_root;
}

int open_within(int parent, const char* name, Fd& out) {
  Home home(parent);
  return open_folder_within(parent, name, home, out);
}

int open_up(int parent, const char* name) {
  Home home(parent);
  Seen seen;
  if (const int err = see_at(parent, name, AT_SYMLINK_NOFOLLOW, home, seen)) return err == ENOENT ? 0 : err;
  // Another file system's folder mounted here is left as it is.
  if (seen.mount_root) return 0;
  return open_up_seen(parent, name, seen, home);
}

namespace {

// open_folder of the entry as a look just saw it.
int open_folder_seen(int parent, const char* name, const Seen& seen, Home& home, Fd& out) {
  if (!seen.mount_root) open_up_seen(parent, name, seen, home);  // what it could not change, the opening fails on
  Fd fd(::openat(parent, name, kFolderFlags));
  if (!fd) return errno;
  out = std::move(fd);
  return 0;
}

}  // namespace

int open_folder(int parent, const char* name, Fd& out) {
  Home home(parent);
  Seen seen;
  if (const int err = see_at(parent, name, AT_SYMLINK_NOFOLLOW, home, seen)) return err;
  return open_folder_seen(parent, name, seen, home, out);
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
  Home home(parent);
  // A few rounds, for a folder that another process swaps meanwhile.
  for (int round = 0; round < 4; ++round) {
    Seen seen;
    if (const int err = see_at(parent, name, AT_SYMLINK_NOFOLLOW, home, seen)) {
      if (err != ENOENT || make == nullptr) return err;
      if (::mkdirat(parent, name, *make) != 0 && errno != EEXIST) return errno;
      continue;
    }
    const struct statx& st = seen.st;
    // What was looked at may be swapped meanwhile: gone (ENOENT), or a
    // folder now, which the system refuses to unlink (EISDIR). Either way it
    // is looked at again.
    if (S_ISLNK(st.stx_mode)) {
      if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT && errno != EISDIR) return errno;
      continue;
    }
    if (!seen.mount_root && !S_ISDIR(st.stx_mode)) {
      // A file, fifo, socket or device where the folder should be: made afresh.
      if (make == nullptr) return ENOTDIR;
      if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT && errno != EISDIR) return errno;
      continue;
    }
    const int err = open_folder_seen(parent, name, seen, home, out);
    if (err != ELOOP && err != ENOTDIR && err != ENOENT) return err;
  }
  return ELOOP;
}

}  // namespace

int ensure_folder(int parent, const char* name, mode_t mode, Fd& out) {
  return reach_folder(parent, name, &mode, out);
}

int enter_folder(int parent, const char* name, Fd& out) { return reach_folder(parent, name, nullptr, out); }

namespace {

// What one removal may still spend: folders to enter, and (as a last resort
// only) time; a raised stop ends it too. Once it has run out it stays out.
class Budget {
 public:
  Budget(std::optional<Clock::time_point> deadline, const std::atomic<bool>* stop)
      : deadline_(deadline), stop_(stop) {}

  void allow_folders(std::size_t n) { folders_ = n; }
  bool spent() const { return spent_; }
  bool stopped() const { return stopped_; }
  // Whether it may go on.
  bool time_left() {
    if (spent_) return false;
    if (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) {
      spent_ = stopped_ = true;
    } else if (deadline_ && Clock::now() >= *deadline_) {
      spent_ = true;
    }
    return !spent_;
  }
  // Takes one folder to enter: false when there is none or no time left.
  bool take_folder() {
    if (!time_left()) return false;
    if (folders_ == 0) {
      spent_ = true;
      return false;
    }
    --folders_;
    return true;
  }

 private:
  std::optional<Clock::time_point> deadline_;
  const std::atomic<bool>* stop_;
  std::size_t folders_ = kUnbounded;
  bool spent_ = false;
  bool stopped_ = false;
};

// Tells the folders that were there when a removal began from those made (or
// moved in, or changed, where the file system keeps no birth time) since.
class Born {
 public:
  // `parent` holds the top of the removal.
  explicit Born(int parent) : since_(parent) {}
  Since::Age age(const Seen& seen) const { return since_.age(seen.st); }

 private:
  Since since_;
};

// One walk over the tree of a removal: the first look, which enters every
// folder and counts them, or the removal itself. Both move a folder too deep
// to hold up into the top, so the look leaves the removal a tree of bounded
// depth.
class Walk {
 public:
  enum class Pass { look, remove };

  // The look takes `born`, which tells it the folders that were there when
  // the removal began: it counts those and enters them. Where the file system
  // keeps no birth time, stamps cannot tell a folder that was there and
  // changed since (a file added or removed in it) from one made since: the
  // look enters such folders too, so that what was there below them is
  // counted, but does not count them, and enters no more of them than
  // kHeldFolders more than the folders it counted so far, so a process that
  // keeps nesting folders holds it no longer than the tree that was there.
  // The removal lists in `mounts` (when given) the folders on which something
  // is mounted that it left as they are.
  // Both take `home`, the mount of the parent: what is on another is not entered.
  // A look on a file system whose folders count their subfolders
  // (`counts_subfolders`) counts a folder of two links without reading it.
  Walk(int parent, Home& home, Pass pass, Budget& budget, std::size_t& moved_up, const Born* born = nullptr,
       std::vector<std::string>* mounts = nullptr, bool counts_subfolders = false)
      : parent_(parent),
        pass_(pass),
        budget_(budget),
        moved_up_(moved_up),
        born_(born),
        mounts_(mounts),
        home_(home),
        stack_(home),
        leaves_known_(counts_subfolders) {}

  // Walks the folder `name` of the parent, as `seen` (no mount): 0, or the
  // errno of the first failure (the look fails on nothing).
  int run(const std::string& name, const Seen& seen);
  // Folders entered, the top included; in the look, only those that were
  // there when the removal began.
  std::size_t entered() const { return entered_; }

 private:
  void note(int err) {
    if (pass_ == Pass::remove && first_ == 0 && err != 0 && err != ENOENT) first_ = err;
  }
  // What is mounted on the entry `entry` of `at` stays whole, and fails the removal.
  void leave_mount(const std::string& entry) {
    if (pass_ == Pass::look) return;
    note(EBUSY);
    if (mounts_ == nullptr) return;
    std::string path = stack_.path_of(entry);
    if (std::find(mounts_->begin(), mounts_->end(), path) == mounts_->end()) mounts_->push_back(std::move(path));
  }
  // A folder that cannot be opened may still be empty (another user's).
  void remove_unopened(int at, const std::string& entry, int open_error) {
    if (pass_ == Pass::look) return;
    // No folder (any more): a file or link put in its place, unlinked as it is.
    if ((open_error == ENOTDIR || open_error == ELOOP) && ::unlinkat(at, entry.c_str(), 0) == 0) return;
    if (mount_root(at, entry.c_str())) {
      leave_mount(entry);
      return;
    }
    if (::unlinkat(at, entry.c_str(), AT_REMOVEDIR) != 0) note(errno == ENOENT ? 0 : open_error);
  }
  // Enters the folder `entry` of `at` when the budget has one more to give;
  // a folder changed since the removal began is not counted.
  // The look enters a folder as it saw it (`seen`); the removal enters what
  // it cannot unlink, telling a mount as it opens it.
  void enter(int at, const std::string& entry, Since::Age age = Since::Age::old, const Seen* seen = nullptr) {
    if (!budget_.take_folder()) return;
    if (const int err = stack_.enter(at, entry, seen)) {
      if (err == kMountRoot) {
        leave_mount(entry);
      } else {
        remove_unopened(at, entry, err);
      }
      return;
    }
    ++(age == Since::Age::old ? entered_ : changed_);
    stack_.top().folders_only = pass_ == Pass::look;
  }
  void step(Frame& f);
  // In the removal, gives the owner's rights on the frame's folder back
  // (once) when a process took them since the look: whether it did.
  bool open_frame_up(Frame& f) {
    if (pass_ != Pass::remove || f.opened_up) return false;
    f.opened_up = true;
    struct stat st {};
    return ::fstat(f.dir.fd(), &st) == 0 && lacks_own_rights(st) &&
           ::fchmod(f.dir.fd(), (st.st_mode & 07777) | S_IRWXU) == 0;
  }

  const int parent_;
  const Pass pass_;
  Budget& budget_;
  std::size_t& moved_up_;  // ".deep-{n}" names given so far
  const Born* born_;
  std::vector<std::string>* mounts_;
  Home& home_;
  Stack stack_;
  std::size_t entered_ = 0;
  std::size_t changed_ = 0;  // folders the look entered that changed since the removal began
  const bool leaves_known_;
  int first_ = 0;
};

// Deals with the frame's next name: a file or link is unlinked (the look
// passes it by), a folder entered, or moved up when too deep to hold.
void Walk::step(Frame& f) {
  const Entry entry = f.batch[f.next++];  // a copy: entering moves the frames
  const int at = f.dir.fd();
  Since::Age age = entry.judged.value_or(Since::Age::old);
  Seen seen;
  const Seen* as_seen = nullptr;
  if (pass_ == Pass::remove) {
    // Unlinked at once (a link as a link); the system refuses a folder. What
    // the folder names a folder is entered at once instead; should it be
    // something else by then, it is unlinked as it is (remove_unopened).
    if (entry.type != DT_DIR) {
      const auto unlink = [&] { return ::unlinkat(at, entry.name.c_str(), 0) == 0; };
      if (unlink() || ((errno == EACCES || errno == EPERM) && open_frame_up(f) && unlink())) {
        f.progressed = true;
        return;
      }
      if (errno == EBUSY && mount_root(at, entry.name.c_str())) {
        leave_mount(entry.name);  // a file mounted here
        return;
      }
      if (errno != EISDIR) {
        note(errno);
        return;
      }
    }
  } else if (entry.type != DT_DIR && entry.type != DT_UNKNOWN) {
    return;
  } else if (!entry.judged) {
    // One look tells what is mounted there (left to the removal, which
    // lists it) and its age. Not there when the removal began (or no
    // folder): what a process adds meanwhile is not counted, nor walked, so
    // it cannot keep the look going.
    if (see_at(at, entry.name.c_str(), AT_SYMLINK_NOFOLLOW, home_, seen) != 0 || seen.mount_root ||
        !S_ISDIR(seen.st.stx_mode)) {
      return;
    }
    const Since::Age judged = born_->age(seen);
    if (judged == Since::Age::made) return;
    if (judged == Since::Age::changed && changed_ >= entered_ + kHeldFolders) return;
    age = judged;
    as_seen = &seen;
    // No folder in it: counted as entered, and not read.
    if (leaves_known_ && (seen.st.stx_mask & STATX_NLINK) != 0 && seen.st.stx_nlink == 2) {
      if (budget_.time_left()) ++(age == Since::Age::old ? entered_ : changed_);
      return;
    }
  }
  if (stack_.depth() < kHeldFolders) {
    enter(at, entry.name, age, as_seen);
    return;
  }
  // Too deep to hold one more: moved up into the top folder (by descriptor,
  // so it stays in the tree), and walked from there.
  std::string moved;
  int err = move_up(at, entry.name, stack_.bottom().dir.fd(), moved_up_, moved);
  if ((err == EACCES || err == EPERM) && pass_ == Pass::remove && open_frame_up(f)) {
    err = move_up(at, entry.name, stack_.bottom().dir.fd(), moved_up_, moved);
  }
  if (err != 0) {
    remove_unopened(at, entry.name, err);  // another user's, say: gone only if empty
  } else {
    f.progressed = true;
    stack_.bottom().batch.push_back(Entry{std::move(moved), DT_DIR, age});
  }
}

int Walk::run(const std::string& name, const Seen& seen) {
  enter(parent_, name, Since::Age::old, pass_ == Pass::look ? &seen : nullptr);
  if (stack_.empty() && budget_.spent()) note(ENOTEMPTY);
  while (!stack_.empty()) {
    Frame& f = stack_.top();
    // Out of budget: every reading ends where it stands, and the folders
    // that are not empty yet stay.
    if (!budget_.time_left() && !f.ended) {
      f.batch.clear();
      f.next = 0;
      f.ended = true;
    }
    if (f.next < f.batch.size()) {
      step(f);
      continue;
    }
    if (!f.ended) {
      note(read_batch(f));
      continue;
    }
    // Entries removed between two batches of a folder may hide others from
    // the later one: read once more from the start then, a bounded number of times.
    if (pass_ == Pass::remove && !budget_.spent() && f.progressed && f.large && !f.full && f.passes < kPasses) {
      f.dir.rewind();
      f.begun = f.ended = f.full = f.progressed = false;
      continue;
    }
    if (pass_ == Pass::look) {
      stack_.pop();
      continue;
    }
    // Closed before it is removed: a folder removed while still open is
    // kept until it is closed (on a list of orphans, on some file systems),
    // which costs a removal of many folders dearly.
    const std::string done = std::move(f.name);
    const int passes = f.passes;
    const std::size_t most = f.most;
    const bool again = f.progressed && !f.full && passes < kPasses;
    stack_.pop();
    const int at = stack_.empty() ? parent_ : stack_.top().dir.fd();
    if (::unlinkat(at, done.c_str(), AT_REMOVEDIR) == 0 ||
        ((errno == EACCES || errno == EPERM) && !stack_.empty() && open_frame_up(stack_.top()) &&
         ::unlinkat(at, done.c_str(), AT_REMOVEDIR) == 0)) {
      if (!stack_.empty()) stack_.top().progressed = true;
      continue;
    }
    const int err = errno;
    // Something came into it after a reading that removed what it found (a
    // file that a process makes and removes again, say): it is read again, a
    // bounded number of times, unless a reading took all the names it may,
    // which means a process keeps adding to it.
    if (err == ENOTEMPTY && again && !budget_.spent() && stack_.enter(at, done) == 0) {
      stack_.top().passes = passes;
      stack_.top().most = most;
      continue;
    }
    note(err);
  }
  return first_;
}

}  // namespace

int remove_tree(int parent, const char* name, const std::atomic<bool>* stop, std::vector<std::string>* mounts) {
  if (dot_or_dot_dot(name)) return EINVAL;
  // What is mounted is told before anything asks it: its server may not answer.
  Home home(parent);
  Seen seen;
  if (const int err = see_at(parent, name, AT_SYMLINK_NOFOLLOW, home, seen)) return err == ENOENT ? 0 : err;
  if (seen.mount_root) {
    if (mounts != nullptr) mounts->emplace_back(name);
    return EBUSY;
  }
  if (!S_ISDIR(seen.st.stx_mode)) return ::unlinkat(parent, name, 0) == 0 || errno == ENOENT ? 0 : errno;

  const Clock::time_point start = Clock::now();
  // The ".deep-{n}" names of a removal count on from a random start: those an
  // earlier removal that gave up left in the top are not met again.
  std::size_t moved_up = random_start();
  // The tree as it is now: a look counts the folders that were there when
  // the removal began, entering only those, so nothing added meanwhile keeps
  // it going; the removal may then enter a multiple of that many.
  const Born born(parent);
  Budget look_budget(start + kCountTime, stop);
  Walk look(parent, home, Walk::Pass::look, look_budget, moved_up, &born, nullptr, counts_subfolders(parent));
  look.run(name, seen);
  if (look_budget.stopped()) return ECANCELED;
  std::optional<Clock::time_point> deadline;
  std::size_t folders = kUnbounded;
  if (look_budget.spent()) {
    // A look that did not reach the end counted nothing: no cap on folders,
    // and the last resort of time instead.
    deadline = Clock::now() + kCountTime;
  } else {
    folders = kRemovalFolders * (std::min(look.entered(), kUnbounded / kRemovalFolders - kHeldFolders) + kHeldFolders);
  }
  Budget budget(deadline, stop);
  budget.allow_folders(folders);
  const int err = Walk(parent, home, Walk::Pass::remove, budget, moved_up, nullptr, mounts).run(name, seen);
  return err != 0 && budget.stopped() ? ECANCELED : err;
}

int remove_tree(const std::filesystem::path& path, const std::atomic<bool>* stop) {
  std::filesystem::path p = path;
  if (!p.has_filename()) p = p.parent_path();  // "dir/"
  const std::filesystem::path folder = p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
  const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno == ENOENT ? 0 : errno;
  return remove_tree(dir.get(), p.filename().c_str(), stop);
}

}  // namespace quarn::io
