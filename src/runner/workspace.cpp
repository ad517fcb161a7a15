#include "runner/workspace.hpp"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <system_error>

#include "errors.hpp"
#include "hiding/hiding.hpp"
#include "io/destination.hpp"
#include "io/private_file.hpp"
#include "io/tree.hpp"
#include "output/output.hpp"
#include "process/process.hpp"
#include "sync/latch.hpp"
#include "utf8/utf8.hpp"

namespace quarn::runner::workspace {

namespace {

constexpr std::string_view kHostAlias = "host.docker.internal";
constexpr std::string_view kScratchFolder = ".scratch";
constexpr std::string_view kJobsFolder = ".jobs";
constexpr std::string_view kLeftMark = ".left-";
constexpr std::string_view kContainerMark = ".container";

// The entry `name` of the open folder `dir` as it is (a link as the link),
// looked at without waiting on a file system mounted there (a job's mount
// whose server no longer answers): 0 with its kind, mode and owner in `st`,
// EXDEV where something is mounted on it (then nothing more is asked), or
// the errno.
int look(int dir, const std::string& name, struct stat& st) {
  io::Seen seen;
  if (const int err = io::see(dir, name.c_str(), seen)) return err;
  if (seen.mount_root) return EXDEV;
  st = {};
  st.st_mode = seen.st.stx_mode;
  st.st_uid = seen.st.stx_uid;
  st.st_nlink = seen.st.stx_nlink;
  return 0;
}
// A log file waiting to be read (see LogSpool) on a file system without
// nameless files, whose name a killed runner could not remove.
constexpr std::string_view kLogFile = ".quarn-log-";

// Every git command: a working copy's hooks and fsmonitor never run.
const std::vector<std::string> kSafeGit = {"git", "-c", "core.hooksPath=/dev/null", "-c",
                                           "core.fsmonitor=false"};

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The path of a URL with a scheme, as the URL holds it (dot segments resolved).
std::string url_path(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) throw std::bad_alloc();
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) throw Error(curl_url_strerror(rc));
  char* path = nullptr;
  std::string out;
  if (curl_url_get(u.get(), CURLUPART_PATH, &path, 0) == CURLUE_OK && path != nullptr) out = path;
  curl_free(path);
  return out;
}

bool unsafe_piece(std::string_view piece) {
  return piece.empty() || piece == "." || piece == ".." ||
         piece.find_first_of(std::string_view(":\0", 2)) != std::string_view::npos;
}

// Whether the path lies inside the folder (both absolute, compared lexically).
bool inside(const fs::path& folder, const fs::path& path) {
  const fs::path f = folder.lexically_normal();
  const fs::path p = path.lexically_normal();
  auto fi = f.begin(), pi = p.begin();
  for (; fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // a trailing "/" of the folder
    if (pi == p.end() || *fi != *pi) return false;
  }
  return pi != p.end() && !pi->empty();
}

bool hexadecimal(std::string_view s) {
  return !s.empty() && s.size() <= 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string random_suffix() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(engine()));
  return text;
}

// A folder of a new name, {parent}/{prefix}{random}, made in the open folder
// `dir` (at `parent`); mode 0777 less the file-creation mask, or 0700 when
// `private_mode`.
fs::path make_unique_folder(int dir, const fs::path& parent, const std::string& prefix, bool private_mode) {
  for (int attempt = 0;; ++attempt) {
    const std::string name = prefix + random_suffix();
    if (::mkdirat(dir, name.c_str(), private_mode ? 0700 : 0777) == 0) return parent / name;
    if (errno != EEXIST || attempt == 16) throw Error(os_error_text(errno));
  }
}

// Where the work folder lies, reached as a download's output is
// (io::find_entry): piece by piece from "/", a link followed as an
// open follows it, and another user's link in a folder anyone may write to
// with the sticky bit (on the way or at the end) refused, whatever the
// system's own protections say. The folder is then used through `parent`
// and `name` only, never by its path again.
struct WorkPlace {
  io::Fd parent;         // the folder that holds it (O_PATH); for "/", "/" itself
  std::string name;      // its name there; "." for "/"
  bool missing = false;  // a folder on the way is missing (then nothing else is set)
};

// The work folder at its place, opened as it is (never through a link):
// `parent` and `name` as WorkPlace holds them.
io::Fd open_work_folder(int parent, const std::string& name) {
  return io::Fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Throws quarn::Error "the work directory {work_dir} cannot be used: {why}".
WorkPlace find_work_place(const fs::path& base, const fs::path& work_dir) {
  const auto refuse = [&work_dir](const std::string& why) {
    return Error("the work directory " + output::safe(work_dir.string()) + " cannot be used: " + why);
  };
  WorkPlace place;
  if (base.relative_path().empty()) {
    place.parent = io::Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!place.parent) throw refuse(os_error_text(errno));
    place.name = ".";
    return place;
  }
  io::Destination dest;
  struct stat st {};
  const int err = io::find_entry(base, dest, st);
  if (err == ENOENT) {
    place.missing = true;
    return place;
  }
  if (err == io::kForeignEntry) throw refuse(output::safe(dest.refusal));
  if (err != 0) throw refuse(os_error_text(err));
  place.parent = std::move(dest.folder);
  place.name = std::move(dest.name);
  return place;
}

// Makes the folder `dir` when it is missing (with `mode`, less the
// file-creation mask; `made` tells whether it made it), and every folder
// missing on the way to it (0777 less that mask), each reached as
// find_work_place reaches it; its place.
WorkPlace make_folders(const fs::path& dir, const fs::path& work_dir, mode_t mode = 0777, bool* made = nullptr) {
  WorkPlace place = find_work_place(dir, work_dir);
  if (place.missing) {
    make_folders(dir.parent_path(), work_dir);
    place = find_work_place(dir, work_dir);
    if (place.missing) throw Error(os_error_text(ENOENT));
  }
  const bool new_folder = ::mkdirat(place.parent.get(), place.name.c_str(), mode) == 0;
  if (!new_folder && errno != EEXIST) throw Error(os_error_text(errno));
  if (made != nullptr) *made = new_folder;
  return place;
}

// The runner's user gets read, write and search permission on the open
// folder when it is this user's, so that a job that locked it (chmod 500
// ../..) fails no later job.
void open_up_own(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & S_IRWXU) != S_IRWXU) {
    ::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
  }
}

// The work folder, reached as find_work_place says (made when missing) and
// opened up (open_up_own), a folder locked with no permission at all too.
io::Fd open_base(const fs::path& base) {
  const WorkPlace place = make_folders(base, base);
  struct stat st {};
  if (::fstatat(place.parent.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
      st.st_uid == ::geteuid() && (st.st_mode & S_IRUSR) == 0) {
    // Not even readable, so not openable: changed through its parent.
    ::fchmodat(place.parent.get(), place.name.c_str(), (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW);
  }
  io::Fd fd = open_work_folder(place.parent.get(), place.name);
  if (!fd) throw Error(os_error_text(errno));
  open_up_own(fd.get());
  return fd;
}

// The runner's configuration file where it lies in the work folder (`runner
// configure --work-dir . --config ./config.json`, or the default work folder
// beside the default configuration): the entry its path names (a link there
// included), the file at the end of its links, and what an interrupted save
// of that file leaves beside it (".{name}.XXXXXX", regular files of the
// runner's user, mode 0600). Each is known by the folder it lies in (device
// and inode) and its name there, so any path to the same place counts.
class ConfigFile {
 public:
  explicit ConfigFile(const fs::path& config) {
    if (config.empty()) return;
    for (const io::LastLink last : {io::LastLink::Kept, io::LastLink::Followed}) {
      io::Destination dest;
      struct stat st {};
      if (io::find_destination(config, dest, last) != 0 || ::fstat(dest.folder.get(), &st) != 0) continue;
      places_.push_back(Place{st.st_dev, st.st_ino, dest.name, last == io::LastLink::Followed});
    }
  }

  // Whether the entry `name` of the open folder `dir`, `st` as it is (not
  // followed), is one of them.
  bool holds(int dir, const std::string& name, const struct stat& st) const {
    if (places_.empty() || S_ISDIR(st.st_mode)) return false;
    struct stat at {};
    if (::fstat(dir, &at) != 0) return false;
    for (const Place& p : places_) {
      if (p.dev != at.st_dev || p.ino != at.st_ino) continue;
      if (name == p.name && (S_ISREG(st.st_mode) || (!p.end && S_ISLNK(st.st_mode)))) return true;
      if (p.end && io::save_leftover(p.name, name, st)) return true;
    }
    return false;
  }

 private:
  struct Place {
    dev_t dev;
    ino_t ino;
    std::string name;
    bool end;  // the file at the end of the links, where a save makes its new file
  };
  std::vector<Place> places_;
};

// The runner's configuration file of each work folder that this process
// took (lock_work_dir): no job's folder is made in its place.
std::mutex g_kept_mutex;
std::vector<std::pair<fs::path, std::shared_ptr<const ConfigFile>>> g_kept;

void keep(const fs::path& base, std::shared_ptr<const ConfigFile> config) {
  std::lock_guard<std::mutex> lock(g_kept_mutex);
  for (auto& [folder, kept] : g_kept) {
    if (folder == base) {
      kept = std::move(config);
      return;
    }
  }
  g_kept.emplace_back(base, std::move(config));
}

std::shared_ptr<const ConfigFile> kept_in(const fs::path& base) {
  std::lock_guard<std::mutex> lock(g_kept_mutex);
  for (const auto& [folder, kept] : g_kept) {
    if (folder == base) return kept;
  }
  return nullptr;
}

// Throws quarn::Error when the entry `name` of the open folder `parent` (at
// `at`), which the runner is about to remove or move aside, is the runner's
// configuration file (`kept`, when given): that stays as it is.
void refuse_kept(int parent, const std::string& name, const fs::path& at, const ConfigFile* kept) {
  struct stat st {};
  if (kept != nullptr && look(parent, name, st) == 0 && kept->holds(parent, name, st)) {
    throw Error("the runner's configuration file " + output::safe(at.string()) +
                " lies where a job's folder goes: it is neither removed nor moved");
  }
}

// The runner's folder `name` in the open folder `parent` (at `at`), made when
// missing and opened up; a link, file, fifo or socket in its place is removed,
// never followed, unless it is the runner's configuration file (refuse_kept).
io::Fd own_folder(int parent, const std::string& name, mode_t mode, const fs::path& at,
                  const ConfigFile* kept) {
  refuse_kept(parent, name, at, kept);
  io::Fd fd;
  if (const int err = io::ensure_folder(parent, name.c_str(), mode, fd)) throw Error(os_error_text(err));
  return fd;
}

// One warning line for each mount point that a removal in `parent` left,
// `mounts` as io::remove_tree lists them; the first piece of each is shown
// as `top` (the name the removed entry has now).
void warn_mounts(const fs::path& parent, const std::vector<std::string>& mounts, const std::string& top) {
  for (const std::string& mount : mounts) {
    const auto slash = mount.find('/');
    const fs::path path = parent / (slash == std::string::npos ? top : top + mount.substr(slash));
    output::eprint_line("warning: not removing " + path.string() + ": something is mounted there; it stays as it is");
  }
}

// Removes the entry `name` of the open folder `dir` (at `parent`) with
// everything in it, following no link and leaving what is mounted in it
// whole (a warning names each mount point). What cannot be removed is moved
// aside (same parent, so a folder that a job gave to someone else moves too,
// and so does what is mounted in it) and warned about once; the name is free
// again afterwards. Throws quarn::Error when even that fails.
void remove_or_move_aside(int dir, const fs::path& parent, const std::string& name, std::string_view what,
                          const ConfigFile* kept) {
  refuse_kept(dir, name, parent / name, kept);
  std::vector<std::string> mounts;
  const int err = io::remove_tree(dir, name.c_str(), nullptr, &mounts);
  if (err == 0) return;
  const std::string error = os_error_text(err);
  int moved = EEXIST;
  for (int attempt = 0; attempt < 16 && moved == EEXIST; ++attempt) {
    const std::string aside = name + std::string(kLeftMark) + random_suffix();
    moved = io::rename_noreplace(dir, name.c_str(), dir, aside.c_str());
    if (moved == 0) {
      warn_mounts(parent, mounts, aside);
      output::eprint_line("warning: failed to clean " + std::string(what) + " " + (parent / name).string() + ": " +
                          error + "; what is left stays in " + (parent / aside).string());
      return;
    }
  }
  warn_mounts(parent, mounts, name);
  if (mounts.empty()) throw Error(error);
  // Something is mounted on it (it cannot move) or in it: it stays where it is.
  throw Error("cannot remove or move aside " + std::string(what) + " " + (parent / name).string() +
              ": something is mounted there (" + os_error_text(moved) + ")");
}

// Refuses the folder `name` of `dir` (at `parent`) as a job's workspace when
// something is mounted on it: neither used nor removed.
void refuse_mount_point(int dir, const fs::path& parent, const std::string& name) {
  if (io::mount_root(dir, name.c_str())) {
    throw Error("the workspace " + (parent / name).string() +
                " is a mount point: it is neither used for a job nor removed");
  }
}

// The work folder as given, which must be absolute: a relative one would be
// taken from whatever folder the runner was started in.
fs::path absolute_folder(const fs::path& work_dir) {
  if (!work_dir.is_absolute()) {
    throw Error("the work directory " + output::safe(work_dir.string()) + " is not an absolute path");
  }
  fs::path out = work_dir.lexically_normal();
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();  // no "/" at its end
  return out;
}

// The names the runner gives what it makes at the root of its work folder.
bool root_name(std::string_view name) { return name == kJobsFolder || name == kScratchFolder || name == kWorkMark; }

// A slot's number as the runner writes it: decimal, no leading zero, one of
// the slots a runner numbers (1 to the largest 32-bit count).
bool slot_number(std::string_view s) {
  if (s.empty() || s.size() > 10 || s.front() == '0' ||
      !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  std::uint64_t n = 0;
  for (const char c : s) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  return n <= UINT32_MAX;
}

// Whether the text is 16 lower-case hexadecimal digits, as the runner's random names end.
bool random_tag(std::string_view s) {
  return s.size() == 16 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// What the runner moves aside: {slot}.left-{16 hex} and {slot}.container.left-{16 hex};
// and what a removal that was cut short left of the entry it made to read the
// file system's clock beside a workspace, {io::Since::kStampPrefix}{16 hex}.
bool leftover_name(std::string_view name) {
  const std::string_view stamp = io::Since::kStampPrefix;
  if (name.starts_with(stamp)) return random_tag(name.substr(stamp.size()));
  constexpr std::size_t kSuffix = kLeftMark.size() + 16;
  if (name.size() <= kSuffix) return false;
  const std::string_view suffix = name.substr(name.size() - kSuffix);
  if (!suffix.starts_with(kLeftMark) || !random_tag(suffix.substr(kLeftMark.size()))) return false;
  std::string_view slot = name.substr(0, name.size() - kSuffix);
  if (slot.ends_with(kContainerMark)) slot.remove_suffix(kContainerMark.size());
  return slot_number(slot);
}

// The folder `name` of the open folder `parent`, opened as it is: never
// through a link, never opened up. Invalid when there is no such folder.
io::Fd read_folder(int parent, const std::string& name) {
  io::Fd fd;
  io::open_within(parent, name.c_str(), fd);
  return fd;
}

// The pieces of `path` (absolute, or relative to the work folder) below the
// work folder `base`; none when it does not lie inside.
std::vector<std::string> pieces_below(const fs::path& base, const fs::path& path) {
  const fs::path full = (path.is_absolute() ? path : base / path).lexically_normal();
  std::vector<std::string> pieces;
  if (!inside(base, full)) return pieces;
  for (const fs::path& piece : full.lexically_relative(base)) {
    if (!piece.empty()) pieces.push_back(piece.string());
  }
  return pieces;
}

}  // namespace

RepoName repo_name(const std::string& clone_url) {
  std::string path;
  if (clone_url.find("://") != std::string::npos) {
    path = url_path(clone_url);
    const auto start = path.find_first_not_of('/');
    path.erase(0, start == std::string::npos ? path.size() : start);
  } else if (const auto colon = clone_url.find(':'); colon != std::string::npos) {
    path = clone_url.substr(colon + 1);
  } else {
    path = clone_url;
  }
  while (path.ends_with(".git")) path.resize(path.size() - 4);
  const auto last = path.rfind('/');
  if (last == std::string::npos) throw Error("cannot parse repo URL: " + clone_url);
  const std::string_view head = std::string_view(path).substr(0, last);
  const auto before = head.rfind('/');
  RepoName name;
  name.repo = path.substr(last + 1);
  name.owner = std::string(before == std::string_view::npos ? head : head.substr(before + 1));
  if (unsafe_piece(name.owner) || unsafe_piece(name.repo)) {
    throw Error("unsafe repository path in clone URL: " + clone_url);
  }
  if (root_name(name.owner)) {
    throw Error("cannot use clone URL " + clone_url + ": its owner " + name.owner +
                " is a name the runner keeps for itself");
  }
  return name;
}

std::string fetch_url(const std::string& clone_url) {
  std::string out;
  std::string_view rest = clone_url;
  while (true) {
    const auto at = rest.find(kHostAlias);
    if (at == std::string_view::npos) break;
    out.append(rest.substr(0, at));
    out += "127.0.0.1";
    rest.remove_prefix(at + kHostAlias.size());
  }
  out.append(rest);
  return out;
}

void run_git(const fs::path& dir, const std::vector<std::string>& args, std::string_view label,
             const sync::Latch* stop) {
  process::Options o;
  o.argv = kSafeGit;
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = dir;
  o.input = process::Input::Null;
  o.new_session = true;  // a terminal's Ctrl+C is the runner's, not the job's
  o.stop = stop;
  // git passes on what the repository's server says: only what is shown is kept.
  o.max_capture = hiding::kShownErrorBytes + 4;
  const process::Result r = process::run(o);
  if (!r.status.success()) {
    std::string_view err = r.err;
    while (r.err_dropped == 0 && !err.empty() && (err.back() == '\n' || err.back() == '\r')) {
      err.remove_suffix(1);
    }
    throw Error("git " + std::string(label) + " failed: " + hiding::shown_error_text(err, r.err_dropped));
  }
}

namespace {

// A URL as compared for "same repository": every part but the credentials.
std::optional<std::string> repository_key(const std::string& url) {
  if (url.find("://") == std::string::npos) {
    const auto colon = url.find(':');
    const auto slash = url.find('/');
    if (colon == std::string::npos || (slash != std::string::npos && slash < colon)) return "path " + url;
    std::string host = url.substr(0, colon);
    if (const auto at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "scp " + host + ":" + url.substr(colon + 1);
  }
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) throw std::bad_alloc();
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string key;
  for (const auto& [part, flags] : {std::pair{CURLUPART_SCHEME, 0u}, std::pair{CURLUPART_HOST, 0u},
                                    std::pair{CURLUPART_PORT, unsigned{CURLU_DEFAULT_PORT}},
                                    std::pair{CURLUPART_PATH, 0u}, std::pair{CURLUPART_QUERY, 0u}}) {
    char* text = nullptr;
    if (curl_url_get(u.get(), part, &text, flags) == CURLUE_OK && text != nullptr) {
      std::string piece = text;
      if (part == CURLUPART_SCHEME || part == CURLUPART_HOST) {
        for (char& c : piece) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      key += piece;
    }
    curl_free(text);
    key += '\n';
  }
  return key;
}

// Whether the slot's copy can be fetched into: it has a readable .git whose
// origin is the job's repository.
bool reusable(const fs::path& ws, const std::string& url, const sync::Latch* stop) {
  process::Options o;
  o.argv = kSafeGit;
  o.argv.insert(o.argv.end(), {"--git-dir=" + (ws / ".git").string(), "config", "--get", "remote.origin.url"});
  o.cwd = ws;
  o.input = process::Input::Null;
  o.new_session = true;
  o.stop = stop;
  // A .git that is a link would have git work in a repository elsewhere.
  struct stat st {};
  if (::lstat((ws / ".git").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const process::Result r = process::run(o);
  if (!r.status.success()) return false;
  std::string origin = r.out;
  while (!origin.empty() && (origin.back() == '\n' || origin.back() == '\r')) origin.pop_back();
  return same_repository(origin, url);
}

}  // namespace

bool same_repository(const std::string& a, const std::string& b) {
  const auto ka = repository_key(a);
  return ka && ka == repository_key(b);
}

fs::path prepare(const fs::path& work_dir, const std::string& clone_url, const std::string& sha,
                 std::uint32_t slot, const sync::Latch* stop) {
  const RepoName name = repo_name(clone_url);
  if (!hexadecimal(sha)) throw Error("invalid commit SHA: " + sha);
  const std::string url = fetch_url(clone_url);
  const fs::path base = absolute_folder(work_dir);
  const fs::path ws = base / name.owner / name.repo / std::to_string(slot);
  if (!inside(base, ws)) throw Error("unsafe repository path in clone URL: " + clone_url);
  // Walked piece by piece from the work folder: the runner's folders on the
  // way are opened up, a link in place of one is removed, never followed.
  const io::Fd base_fd = open_base(base);
  const std::shared_ptr<const ConfigFile> kept = kept_in(base);
  const io::Fd owner_fd = own_folder(base_fd.get(), name.owner, 0777, base / name.owner, kept.get());
  const io::Fd repo_fd = own_folder(owner_fd.get(), name.repo, 0777, ws.parent_path(), kept.get());
  const int repo = repo_fd.get();
  const std::string slot_name = ws.filename().string();
  const std::string mark_name = slot_name + std::string(kContainerMark);

  refuse_mount_point(repo, ws.parent_path(), slot_name);
  const auto clone = [&] {
    remove_or_move_aside(repo, ws.parent_path(), slot_name, "workspace", kept.get());
    remove_or_move_aside(repo, ws.parent_path(), mark_name, "workspace mark", kept.get());
    if (::mkdirat(repo, slot_name.c_str(), 0777) != 0) throw Error(os_error_text(errno));
    run_git(base, {"clone", "--", url, ws.string()}, "clone", stop);
    run_git(ws, {"checkout", "--force", sha, "--"}, "checkout", stop);
  };
  struct stat st {};
  const int mark_look = look(repo, mark_name, st);
  const bool marked = mark_look == 0 || mark_look == EXDEV;
  const bool folder = look(repo, slot_name, st) == 0 && S_ISDIR(st.st_mode);
  if (folder) io::open_up(repo, slot_name.c_str());
  if (marked || !folder || !reusable(ws, url, stop)) {
    clone();
    return ws;
  }
  try {
    run_git(ws, {"remote", "set-url", "origin", "--", url}, "set-url", stop);
    run_git(ws, {"fetch", "origin", "--prune"}, "fetch", stop);
    run_git(ws, {"checkout", "--force", sha, "--"}, "checkout", stop);
  } catch (const process::SpawnError&) {
    throw;
  } catch (const Error&) {
    // A copy that git cannot work in any more (a job broke its .git) would
    // fail every later job of the slot: it is cloned afresh, once.
    if (stop != nullptr && stop->raised()) throw;
    clone();
  }
  return ws;
}

fs::path prepare_scratch(const fs::path& work_dir, std::uint32_t slot) {
  const fs::path base = absolute_folder(work_dir);
  const io::Fd base_fd = open_base(base);
  const io::Fd scratch =
      own_folder(base_fd.get(), std::string(kScratchFolder), 0777, base / kScratchFolder, kept_in(base).get());
  const fs::path made = make_unique_folder(scratch.get(), base / kScratchFolder, std::to_string(slot) + "-", false);
  refuse_mount_point(scratch.get(), base / kScratchFolder, made.filename().string());
  return made;
}

void mark_container_use(const fs::path& work_dir, const fs::path& workspace) {
  const fs::path base = absolute_folder(work_dir);
  const std::vector<std::string> pieces = pieces_below(base, workspace);
  if (pieces.empty()) throw Error(os_error_text(EINVAL));
  // Reached as the preparation reached the workspace.
  io::Fd dir = open_base(base);
  const std::shared_ptr<const ConfigFile> kept = kept_in(base);
  fs::path at = base;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    at /= pieces[i];
    dir = own_folder(dir.get(), pieces[i], 0777, at, kept.get());
  }
  const std::string name = pieces.back() + std::string(kContainerMark);
  const fs::path parent = (base / workspace).lexically_normal().parent_path();
  for (int round = 0; round < 4; ++round) {
    struct stat st {};
    const int err = look(dir.get(), name, st);
    if (err == 0 || err == EXDEV) {
      // What is in it does not count, only that it is there.
      if (err == 0 && S_ISREG(st.st_mode)) return;
      remove_or_move_aside(dir.get(), parent, name, "workspace mark", kept.get());
    } else if (err != ENOENT) {
      throw Error(os_error_text(err));
    }
    const io::Fd fd(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd) return;
    if (errno != EEXIST) throw Error(os_error_text(errno));
  }
  throw Error(os_error_text(EEXIST));
}

fs::path make_job_folder(const fs::path& work_dir) {
  const fs::path base = absolute_folder(work_dir);
  const io::Fd base_fd = open_base(base);
  const io::Fd jobs =
      own_folder(base_fd.get(), std::string(kJobsFolder), 0700, base / kJobsFolder, kept_in(base).get());
  return make_unique_folder(jobs.get(), base / kJobsFolder, "", true);
}

namespace {

// The names in the open folder, "." and ".." left out (none when it cannot be read).
std::vector<std::string> entries(int dir) {
  std::vector<std::string> names;
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return names;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

// The runner's folder `kind` (.jobs, .scratch) of the work folder, reached
// as a job reaches it: opened up, a link in its place removed as a link.
// Invalid when there is no such folder.
io::Fd root_folder(int base, std::string_view kind) {
  io::Fd fd;
  io::enter_folder(base, std::string(kind).c_str(), fd);
  return fd;
}

// Whether the entry `name` of `dir` is a folder (as it is, not followed).
bool is_folder(int dir, const std::string& name) {
  struct stat st {};
  return look(dir, name, st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Leftovers list_leftovers(const fs::path& work_dir) {
  Leftovers found;
  io::Fd base_fd;
  try {
    found.base = absolute_folder(work_dir);
  } catch (const Error&) {
    return {};
  }
  try {
    const WorkPlace place = find_work_place(found.base, found.base);
    if (place.missing) return {};
    base_fd = open_work_folder(place.parent.get(), place.name);
  } catch (const Error&) {
    return {};
  }
  if (!base_fd) return {};
  const auto add = [&found](std::vector<std::string> pieces, std::vector<std::string> names) {
    if (!names.empty()) found.folders.push_back(Leftovers::Folder{std::move(pieces), std::move(names)});
  };
  for (const std::string_view kind : {kJobsFolder, kScratchFolder}) {
    const io::Fd folder = root_folder(base_fd.get(), kind);
    if (folder) add({std::string(kind)}, entries(folder.get()));
  }
  // What was moved aside beside the slots' workspaces, in every owner's
  // repositories (.github as well: only the runner's own root names are no owner).
  for (const std::string& owner : entries(base_fd.get())) {
    if (root_name(owner)) continue;
    const io::Fd owner_fd = read_folder(base_fd.get(), owner);
    if (!owner_fd) continue;
    for (const std::string& repo : entries(owner_fd.get())) {
      const io::Fd repo_fd = read_folder(owner_fd.get(), repo);
      if (!repo_fd) continue;
      std::vector<std::string> names = entries(repo_fd.get());
      std::erase_if(names, [](const std::string& entry) { return !leftover_name(entry); });
      add({owner, repo}, std::move(names));
    }
  }
  return found;
}

Swept remove_leftovers(const Leftovers& leftovers, const std::atomic<bool>* stop) {
  Swept swept;
  if (leftovers.folders.empty()) return swept;
  io::Fd base_fd;
  try {
    base_fd = open_base(leftovers.base);
  } catch (const Error&) {
    return swept;
  }
  const auto stopped = [stop] { return stop != nullptr && stop->load(); };
  // What a stop leaves: the entries of this folder from `first` on, and those
  // of every folder after it.
  const auto leave = [&](const Leftovers::Folder& folder, std::size_t first) {
    swept.left += static_cast<std::uint32_t>(folder.names.size() - first);
    for (auto it = leftovers.folders.begin() + (&folder - leftovers.folders.data()) + 1;
         it != leftovers.folders.end(); ++it) {
      swept.left += static_cast<std::uint32_t>(it->names.size());
    }
  };
  for (const Leftovers::Folder& folder : leftovers.folders) {
    if (stopped()) {
      leave(folder, 0);
      break;
    }
    // Reached again from the work folder, as when it was listed, and opened
    // up; a link put in place of one of its folders meanwhile is never
    // followed.
    io::Fd dir;
    fs::path parent = leftovers.base;
    bool reached = true;
    for (const std::string& piece : folder.pieces) {
      io::Fd next;
      if (!dir && root_name(piece)) {
        next = root_folder(base_fd.get(), piece);
      } else {
        io::open_folder(dir ? dir.get() : base_fd.get(), piece.c_str(), next);
      }
      if (!next) {
        reached = false;
        break;
      }
      dir = std::move(next);
      parent /= piece;
    }
    if (!reached) continue;
    for (const std::string& name : folder.names) {
      const bool file = !is_folder(dir.get(), name);
      std::vector<std::string> mounts;
      const int err = io::remove_tree(dir.get(), name.c_str(), stop, &mounts);
      warn_mounts(parent, mounts, name);
      if (err == ECANCELED) {  // stopped: what is left waits for the next start
        leave(folder, static_cast<std::size_t>(&name - folder.names.data()));
        return swept;
      }
      if (err != 0) {
        if (swept.failed++ == 0) {
          swept.first_failed = parent / name;
          swept.first_error = os_error_text(err);
        }
        if (file) ++swept.failed_files;
      } else {
        ++swept.removed;
        if (file) ++swept.removed_files;
      }
    }
  }
  return swept;
}

namespace {

// Whether the names in the open folder can be read (entries() finds none in
// a folder that cannot).
bool readable(int dir) { return ::faccessat(dir, ".", R_OK | X_OK, AT_EACCESS) == 0; }

// Whether the folder `name` of the open folder `repo` is a slot's workspace
// as the runner leaves one: empty, or holding the runner's clone (a .git
// folder). A link there, or in place of .git, is none.
bool workspace_folder(int repo, const std::string& name) {
  const io::Fd ws = read_folder(repo, name);
  if (!ws) return false;
  struct stat st {};
  const int err = look(ws.get(), ".git", st);
  if (err == 0) return S_ISDIR(st.st_mode);
  return err == ENOENT && readable(ws.get()) && entries(ws.get()).empty();
}

// Whether the entry `name` of the open folder {owner}/{repo}, `st` as it is
// (not followed), is one the runner keeps there: a slot's workspace {slot},
// its mark {slot}.container (a file), what was moved aside, and the entry a
// removal cut short made to read the file system's clock (a file). A link
// is none of them.
bool slot_entry(int repo, const std::string& name, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return false;
  if (leftover_name(name)) return !name.starts_with(io::Since::kStampPrefix) || S_ISREG(st.st_mode);
  std::string_view slot = name;
  if (slot.ends_with(kContainerMark)) {
    slot.remove_suffix(kContainerMark.size());
    return S_ISREG(st.st_mode) && slot_number(slot);
  }
  return S_ISDIR(st.st_mode) && slot_number(slot) && workspace_folder(repo, name);
}

// The first entry found in the open work folder (below it, as a relative
// path) that is not laid out as a runner lays out its work folder; empty when
// there is none. Nothing is changed and no link followed; a folder that
// cannot be read counts as one that holds what is not the runner's. A
// lost+found counts as nothing only where `file_system_root` says the work
// folder is the root of a file system.
std::string foreign_entry(int base, const ConfigFile& config, const std::function<bool()>& file_system_root) {
  // In the order of their names, so that the same folder always names the same entry.
  const auto sorted = [](std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  for (const std::string& name : sorted(entries(base))) {
    struct stat st {};
    if (look(base, name, st) != 0) return name;
    if (config.holds(base, name, st)) continue;
    if (name == kJobsFolder || name == kScratchFolder) {
      if (!S_ISDIR(st.st_mode)) return name;
      continue;
    }
    if (name == "lost+found") {
      if (!S_ISDIR(st.st_mode) || !file_system_root()) return name;
      continue;
    }
    if (name == kWorkMark || (name.starts_with(kLogFile) && name.size() == kLogFile.size() + 6)) {
      if (!S_ISREG(st.st_mode)) return name;
      continue;
    }
    // An owner: its repositories, each holding the slots' workspaces, their
    // marks and what was moved aside.
    const io::Fd owner = S_ISDIR(st.st_mode) ? read_folder(base, name) : io::Fd();
    if (!owner || !readable(owner.get())) return name;
    for (const std::string& repo : sorted(entries(owner.get()))) {
      const std::string at = name + "/" + repo;
      if (look(owner.get(), repo, st) != 0) return at;
      if (config.holds(owner.get(), repo, st)) continue;
      const io::Fd repo_fd = S_ISDIR(st.st_mode) ? read_folder(owner.get(), repo) : io::Fd();
      if (!repo_fd || !readable(repo_fd.get())) return at;
      for (const std::string& entry : sorted(entries(repo_fd.get()))) {
        if (look(repo_fd.get(), entry, st) != 0) return at + "/" + entry;
        if (config.holds(repo_fd.get(), entry, st)) continue;
        if (!slot_entry(repo_fd.get(), entry, st)) return at + "/" + entry;
      }
    }
  }
  return {};
}

// Whether the open work folder carries the runner's mark.
bool marked(int base) {
  struct stat st {};
  return look(base, std::string(kWorkMark), st) == 0 && S_ISREG(st.st_mode);
}

// Marks the open work folder as a runner's.
void mark(int base) {
  const io::Fd fd(::openat(base, std::string(kWorkMark).c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) {
    if (errno == EEXIST && marked(base)) return;
    throw Error(os_error_text(errno));
  }
  const std::string_view text =
      "This folder is the work directory of a quarn runner: the runner removes what its jobs leave in it.\n";
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw Error(os_error_text(errno == 0 ? EIO : errno));
  }
}

// Whether the work folder at its place is the runner's user's own and locked
// against it (a job's chmod 000 or 600 ../../..): then it is opened up for as
// long as it takes to look for the mark, and kept open only when the mark is
// there. The folder, opened, when it was marked.
io::Fd marked_behind_lock(const WorkPlace& place) {
  const int parent = place.parent.get();
  const char* name = place.name.c_str();
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & S_IRWXU) == S_IRWXU) {
    return {};
  }
  if (::fchmodat(parent, name, (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) != 0) return {};
  io::Fd fd = open_work_folder(parent, place.name);
  if (fd && marked(fd.get())) return fd;
  // Not the runner's: as it was.
  if (fd) {
    ::fchmod(fd.get(), st.st_mode & 07777);
  } else {
    ::fchmodat(parent, name, st.st_mode & 07777, AT_SYMLINK_NOFOLLOW);
  }
  return {};
}

// The work folder, opened, after looking at it as check_work_dir says;
// invalid when it is missing. With `open_up`, a work folder marked as the
// runner's that a job locked against the runner's user is opened up again.
io::Fd look_at_work_dir(const WorkPlace& place, const fs::path& work_dir, const ConfigFile& config,
                        bool open_up = false) {
  const auto unusable = [&](int err) {
    return Error("the work directory " + output::safe(work_dir.string()) + " cannot be used: " + os_error_text(err));
  };
  if (place.missing) return {};
  io::Fd fd = open_work_folder(place.parent.get(), place.name);
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) return {};
    if (err == EACCES && open_up) {
      if (io::Fd opened = marked_behind_lock(place)) return opened;
    }
    throw unusable(err);
  }
  if (!readable(fd.get())) {
    const int err = errno;
    if (open_up) {
      if (io::Fd opened = marked_behind_lock(place)) return opened;
    }
    throw unusable(err);
  }
  if (marked(fd.get())) return fd;
  // Nothing but what a runner makes (an earlier runner that made no mark yet).
  const std::string entry = foreign_entry(fd.get(), config, [&place] {
    return io::mount_root(place.parent.get(), place.name.c_str());
  });
  if (!entry.empty()) {
    throw Error("the work directory " + output::safe(work_dir.string()) + " holds " + output::safe(entry) +
                ", which is not a runner's: give a new or empty folder");
  }
  return fd;
}

}  // namespace

void check_work_dir(const fs::path& work_dir, const fs::path& config) {
  const ConfigFile own(config);
  look_at_work_dir(find_work_place(absolute_folder(work_dir), work_dir), work_dir, own);
}

io::Fd lock_work_dir(const fs::path& work_dir, const fs::path& config) {
  const fs::path base = absolute_folder(work_dir);
  const auto kept = std::make_shared<const ConfigFile>(config);
  const ConfigFile& own = *kept;
  WorkPlace place = find_work_place(base, work_dir);
  // Looked at before anything is made or changed.
  io::Fd fd = look_at_work_dir(place, work_dir, own, true);
  if (!fd) {
    bool made = false;
    place = make_folders(base, work_dir, 0700, &made);
    if (made) ::fchmodat(place.parent.get(), place.name.c_str(), 0700, AT_SYMLINK_NOFOLLOW);  // whatever the umask
    // What another process made meanwhile is looked at as well.
    fd = look_at_work_dir(place, work_dir, own);
    if (!fd) throw Error(os_error_text(ENOENT));
  }
  open_up_own(fd.get());
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      throw Error("the work directory " + output::safe(work_dir.string()) + " is in use by another runner");
    }
    throw Error(os_error_text(errno));
  }
  if (!marked(fd.get())) mark(fd.get());
  keep(base, kept);
  return fd;
}

void cleanup(const fs::path& work_dir, const fs::path& path) {
  // What the folder is to the runner, as the warnings name it: a job's own
  // folder (.jobs/{id}) or a folder in one, else a job's workspace.
  std::string what;
  const auto name_kind = [&what](const std::vector<std::string>& pieces) {
    what = pieces.empty() || pieces.front() != kJobsFolder ? "workspace"
           : pieces.size() == 2                            ? "job folder"
                                                           : "folder";
  };
  if (path.is_relative()) {
    std::vector<std::string> given;
    for (const fs::path& piece : path.lexically_normal()) {
      if (!piece.empty()) given.push_back(piece.string());
    }
    name_kind(given);
  } else {
    name_kind({});
  }
  const auto warn = [&path, &what](const std::string& error) {
    output::eprint_line("warning: failed to clean " + what + " " + path.string() + ": " + error);
  };
  fs::path base;
  try {
    base = absolute_folder(work_dir);
  } catch (const Error& e) {
    warn(e.text());
    return;
  }
  const fs::path full = (path.is_absolute() ? path : base / path).lexically_normal();
  if (!inside(base, full)) {
    output::eprint_line("warning: not cleaning " + what + " " + path.string() +
                        ": it lies outside the work directory");
    return;
  }
  const std::vector<std::string> pieces = pieces_below(base, full);
  if (pieces.empty()) return;
  name_kind(pieces);
  try {
    // Walked from the work folder, opening up the runner's folders on the
    // way; a link in place of one of them is removed, never followed, and
    // then there is nothing of the workspace left to remove.
    const std::shared_ptr<const ConfigFile> kept = kept_in(base);
    io::Fd dir = open_base(base);
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
      io::Fd next;
      if (const int err = io::enter_folder(dir.get(), pieces[i].c_str(), next)) {
        if (err == ENOENT || err == ENOTDIR) return;
        throw Error(os_error_text(err));
      }
      dir = std::move(next);
    }
    const std::string& last = pieces.back();
    struct stat st {};
    if (const int err = look(dir.get(), last, st); err == 0 || err == EXDEV) {
      remove_or_move_aside(dir.get(), full.parent_path(), last, what, kept.get());
    }
    // The mark goes once the workspace is gone or moved aside (a workspace
    // that stays keeps it), whatever a job put in its place (a later
    // preparation moves aside what cannot go).
    const std::string mark = last + std::string(kContainerMark);
    refuse_kept(dir.get(), mark, full.parent_path() / mark, kept.get());
    std::vector<std::string> mounts;
    io::remove_tree(dir.get(), mark.c_str(), nullptr, &mounts);
    warn_mounts(full.parent_path(), mounts, mark);
  } catch (const Error& e) {
    warn(e.text());
  }
}

}  // namespace quarn::runner::workspace
