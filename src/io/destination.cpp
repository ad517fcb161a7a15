#include "io/destination.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

namespace quarn::io {

namespace {

// As many links as the system itself follows for one path.
constexpr int kMaxLinks = 40;

// The names of a path between its "/"s; a trailing "/" (the path names a
// folder) is kept as a last ".".
std::deque<std::string> components(const std::string& path) {
  std::deque<std::string> out;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) out.emplace_back(path, start, end - start);
    start = end + 1;
  }
  if (!out.empty() && path.back() == '/') out.emplace_back(".");
  return out;
}

std::string joined(const std::string& shown, const std::string& name) {
  if (shown.empty()) return name;
  return shown.back() == '/' ? shown + name : shown + "/" + name;
}

// The links of /proc (/proc/self/fd/1, which /dev/stdout names) stand for
// open files that no path reaches: only the system can follow them.
bool in_proc(int folder) {
  struct statfs fs {};
  return ::fstatfs(folder, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

}  // namespace

int read_link(int folder, const std::string& name, std::string& target) {
  target.assign(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(folder, name.c_str(), target.data(), target.size());
    if (n < 0) return errno;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target.empty() ? ENOENT : 0;
    }
    target.resize(target.size() * 2);
  }
}

bool is_foreign(int folder, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return false;
  struct stat dir {};
  if (::fstat(folder, &dir) != 0) return false;
  const bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
  return shared && st.st_uid != ::geteuid() && st.st_uid != dir.st_uid;
}

std::string foreign_kind(const struct stat& st) {
  const char* what = S_ISLNK(st.st_mode)    ? "a symbolic link"
                     : S_ISREG(st.st_mode)  ? "a file"
                     : S_ISFIFO(st.st_mode) ? "a named pipe"
                                            : "an entry";
  return std::string(what) + " of another user in a shared folder";
}

std::string foreign_text(const std::string& shown, const struct stat& st) {
  const char* then = S_ISLNK(st.st_mode)   ? "it is not followed"
                     : S_ISREG(st.st_mode) ? "it is not replaced"
                                           : "nothing is written into it";
  return shown + " is " + foreign_kind(st) + "; " + then;
}

namespace {

// How a walk goes beside the rules of find_destination.
struct Walk {
  LastLink last_link = LastLink::Followed;
  bool make_folders = false;       // a missing folder on the way is made (0700)
  bool keep_foreign_last = false;  // another user's link kept at the end is the entry, for the caller to refuse
};

// The walk of `text` from the folder `start` (its path as shown: `shown`),
// or, with start -1, from "/" or the current folder as the path says.
// Another user's link refused on the way: out.shown names it, and `refused`
// (when given) is what was found there.
int walk(int start, std::string shown, const std::string& text, Destination& out, const Walk& how,
         struct stat* refused = nullptr) {
  out = Destination{};
  std::deque<std::string> todo = components(text);
  const bool absolute = !text.empty() && text.front() == '/';
  if (todo.empty()) return absolute ? EISDIR : ENOENT;
  Fd at(absolute || start < 0 ? ::open(absolute ? "/" : ".", kFolderFlags) : ::openat(start, ".", kFolderFlags));
  if (!at) return errno;
  if (absolute) shown = "/";
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    const bool last = todo.empty();
    if (name == "." || name == "..") {
      if (name == "..") {
        Fd up(::openat(at.get(), "..", kFolderFlags));
        if (!up) return errno;
        at = std::move(up);
      }
      shown = joined(shown, name);
      if (last) return EISDIR;
      continue;
    }
    const std::string here = joined(shown, name);
    struct stat st {};
    if (::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return errno;
      if (!last) {
        if (!how.make_folders) return ENOENT;
        // Made in the folder the walk is in, and entered only as made: a
        // link put in its place meanwhile is not followed.
        if (::mkdirat(at.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return errno;
        Fd next(::openat(at.get(), name.c_str(), kFolderFlags | O_NOFOLLOW));
        if (!next) return errno;
        at = std::move(next);
        shown = here;
        continue;
      }
      st.st_mode = 0;  // a file yet to be made
    }
    const bool kept = last && how.last_link == LastLink::Kept;
    if (S_ISLNK(st.st_mode)) {
      if (!(kept && how.keep_foreign_last) && is_foreign(at.get(), st)) {
        out.refusal = foreign_text(here, st);
        out.shown = here;
        if (refused != nullptr) *refused = st;
        return kForeignEntry;
      }
      if (!kept && !in_proc(at.get())) {
        if (++links > kMaxLinks) return ELOOP;
        std::string target;
        if (const int err = read_link(at.get(), name, target)) return err;
        std::deque<std::string> more = components(target);
        if (target.front() == '/') {
          Fd root(::open("/", kFolderFlags));
          if (!root) return errno;
          at = std::move(root);
          shown = "/";
          if (more.empty()) more.emplace_back(".");
        }
        todo.insert(todo.begin(), more.begin(), more.end());
        continue;
      }
      // A link of /proc is left for the system to follow; a link kept is
      // the entry itself.
    }
    if (last) {
      out.folder = std::move(at);
      out.name = name;
      out.shown = here;
      return 0;
    }
    // Anything but a link of /proc is entered only as it was found: what is
    // no link a moment ago is not followed should it be one now.
    Fd next(::openat(at.get(), name.c_str(), kFolderFlags | (S_ISLNK(st.st_mode) ? 0 : O_NOFOLLOW)));
    if (!next) return errno;
    at = std::move(next);
    shown = here;
  }
  return EISDIR;  // not reached: the last name returns above
}

// find_entry's walk, from `start` (-1: as the path says).
int find_entry_in(int start, const std::string& shown, const std::string& text, Destination& out,
                  struct stat& st, Use use, Folders folders) {
  st = {};
  Walk how;
  how.make_folders = folders == Folders::Make;
  if (use == Use::Remove) {
    how.last_link = LastLink::Kept;
    how.keep_foreign_last = true;
  }
  if (const int err = walk(start, shown, text, out, how, &st)) return err;
  return check_entry(out, st, out.refusal, use);
}

}  // namespace

int find_destination(const std::filesystem::path& path, Destination& out, LastLink last_link) {
  Walk how;
  how.last_link = last_link;
  return walk(-1, "", path.native(), out, how);
}

int find_entry(const std::filesystem::path& path, Destination& out, struct stat& st, Use use, Folders folders) {
  return find_entry_in(-1, "", path.native(), out, st, use, folders);
}

int find_entry_from(int folder, const std::string& shown, const std::string& path, Destination& out,
                    struct stat& st, Use use) {
  return find_entry_in(folder, shown, path, out, st, use, Folders::Existing);
}

int check_entry(const Destination& place, struct stat& st, std::string& refusal, Use use) {
  st = {};
  if (::fstatat(place.folder.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    st = {};
    return errno == ENOENT ? 0 : errno;
  }
  if (!is_foreign(place.folder.get(), st)) return 0;
  refusal = use == Use::Remove ? place.shown + " is " + foreign_kind(st) + "; it is not deleted"
                               : foreign_text(place.shown, st);
  return kForeignEntry;
}

}  // namespace quarn::io
