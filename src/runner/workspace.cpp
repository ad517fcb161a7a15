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
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <system_error>

#include "errors.hpp"
#include "io/private_file.hpp"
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

// A folder of a new name, {parent}/{prefix}{random}; mode 0777 less the
// file-creation mask, or 0700 when `private_mode`.
fs::path make_unique_folder(const fs::path& parent, const std::string& prefix, bool private_mode) {
  for (int attempt = 0;; ++attempt) {
    const fs::path path = parent / (prefix + random_suffix());
    if (::mkdir(path.c_str(), private_mode ? 0700 : 0777) == 0) return path;
    if (errno != EEXIST || attempt == 16) throw Error(os_error_text(errno));
  }
}

fs::path container_mark(const fs::path& workspace) {
  return workspace.parent_path() / (workspace.filename().string() + std::string(kContainerMark));
}

// Gives the runner's user read, write and search permission on every folder
// of the tree that this user owns, the top one included, so that a job that
// locked its own folders (chmod 500 .) does not keep them on disk. No link is
// followed: a folder is changed and opened only through its parent, and only
// when it is one. Folders of other users are left as they are. What cannot be
// opened is left to the removal to fail on.
void open_up(const fs::path& top) {
  const uid_t self = ::geteuid();
  const auto open_up_one = [self](int parent, const char* name) {
    struct stat st {};
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid == self && (st.st_mode & S_IRWXU) != S_IRWXU) {
      // Refuses a link put there meanwhile instead of following it.
      ::fchmodat(parent, name, (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW);
    }
    return true;
  };
  const auto open_folder = [](int parent, const char* name) -> DIR* {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) ::close(fd);
    return dir;
  };
  if (!open_up_one(AT_FDCWD, top.c_str())) return;
  // One open folder per level below the top, as the removal itself holds them.
  std::vector<DIR*> folders;
  struct Closer {
    std::vector<DIR*>& folders;
    ~Closer() {
      for (DIR* d : folders) ::closedir(d);
    }
  } closer{folders};
  if (DIR* dir = open_folder(AT_FDCWD, top.c_str())) folders.push_back(dir);
  while (!folders.empty()) {
    DIR* dir = folders.back();
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      ::closedir(dir);
      folders.pop_back();
      continue;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN)) continue;
    if (!open_up_one(::dirfd(dir), entry->d_name)) continue;
    if (DIR* child = open_folder(::dirfd(dir), entry->d_name)) folders.push_back(child);
  }
}

// Removes the tree at path (a link is removed, never followed), first
// opening up the folders of the runner's own user in it.
void remove_tree(const fs::path& path, std::error_code& ec) {
  open_up(path);
  fs::remove_all(path, ec);
}

// Removes the folder with everything in it. What cannot be removed is moved
// aside (same parent, so a folder that a job gave to someone else moves too)
// and warned about once; the name is free again afterwards. Throws
// quarn::Error when even that fails.
void remove_or_move_aside(const fs::path& path, std::string_view what) {
  std::error_code ec;
  remove_tree(path, ec);
  if (!ec) return;
  const std::string error = os_error_text(ec.value());
  for (int attempt = 0; attempt < 16; ++attempt) {
    const fs::path aside =
        path.parent_path() / (path.filename().string() + std::string(kLeftMark) + random_suffix());
    std::error_code moved;
    if (fs::exists(aside, moved)) continue;
    fs::rename(path, aside, moved);
    if (!moved) {
      output::eprint_line("warning: failed to clean " + std::string(what) + " " + path.string() + ": " +
                          error + "; what is left stays in " + aside.string());
      return;
    }
    break;
  }
  throw Error(error);
}

fs::path absolute_folder(const fs::path& work_dir) {
  std::error_code ec;
  fs::path abs = fs::absolute(work_dir, ec);
  if (ec) throw Error(os_error_text(ec.value()));
  return abs.lexically_normal();
}

void make_folder(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) throw Error(os_error_text(ec.value()));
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
  o.max_capture = kShownErrorBytes + 4;
  const process::Result r = process::run(o);
  if (!r.status.success()) {
    std::string err = utf8::lossy(r.err);
    while (r.err_dropped == 0 && !err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    throw Error("git " + std::string(label) + " failed: " + shown_error_text(err, r.err_dropped));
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
  std::error_code ec;
  if (!fs::exists(ws / ".git", ec)) return false;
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
  make_folder(ws.parent_path());

  const auto clone = [&] {
    remove_or_move_aside(ws, "workspace");
    std::error_code ec;
    fs::remove(container_mark(ws), ec);
    make_folder(ws);
    run_git(base, {"clone", "--", url, ws.string()}, "clone", stop);
    run_git(ws, {"checkout", "--force", sha, "--"}, "checkout", stop);
  };
  std::error_code ec;
  if (fs::exists(container_mark(ws), ec) || !reusable(ws, url, stop)) {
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
  const fs::path parent = absolute_folder(work_dir) / kScratchFolder;
  make_folder(parent);
  return make_unique_folder(parent, std::to_string(slot) + "-", false);
}

void mark_container_use(const fs::path& workspace) {
  const fs::path mark = container_mark(workspace);
  std::FILE* f = std::fopen(mark.c_str(), "w");
  if (f == nullptr) throw Error(os_error_text(errno));
  std::fclose(f);
}

fs::path make_job_folder(const fs::path& work_dir) {
  const fs::path parent = absolute_folder(work_dir) / kJobsFolder;
  if (const int err = io::create_private_dirs(parent)) throw Error(os_error_text(err));
  return make_unique_folder(parent, "", true);
}

std::uint32_t remove_leftovers(const fs::path& work_dir) {
  fs::path base;
  try {
    base = absolute_folder(work_dir);
  } catch (const Error&) {
    return 0;
  }
  std::uint32_t removed = 0;
  const auto remove = [&](const fs::path& path) {
    std::error_code ec;
    remove_tree(path, ec);
    if (!ec) ++removed;
  };
  const auto each = [](const fs::path& folder, const auto& f) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) f(it->path());
  };
  each(base / kJobsFolder, remove);
  each(base / kScratchFolder, remove);
  // Folders moved aside: {owner}/{repo}/{slot}.left-{random}.
  each(base, [&](const fs::path& owner) {
    if (owner.filename().string().starts_with('.')) return;
    each(owner, [&](const fs::path& repo) {
      each(repo, [&](const fs::path& entry) {
        if (entry.filename().string().find(kLeftMark) != std::string::npos) remove(entry);
      });
    });
  });
  return removed;
}

io::Fd lock_work_dir(const fs::path& work_dir) {
  const fs::path base = absolute_folder(work_dir);
  std::error_code ec;
  if (!fs::is_directory(base, ec)) {
    if (base.has_parent_path()) make_folder(base.parent_path());
    if (::mkdir(base.c_str(), 0700) == 0) {
      ::chmod(base.c_str(), 0700);  // whatever the umask
    } else if (errno != EEXIST) {
      throw Error(os_error_text(errno));
    }
  }
  io::Fd fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw Error(os_error_text(errno));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      throw Error("the work directory " + output::safe(work_dir.string()) + " is in use by another runner");
    }
    throw Error(os_error_text(errno));
  }
  return fd;
}

void cleanup(const fs::path& work_dir, const fs::path& path) {
  fs::path base;
  try {
    base = absolute_folder(work_dir);
  } catch (const Error& e) {
    output::eprint_line("warning: failed to clean workspace " + path.string() + ": " + e.text());
    return;
  }
  if (!inside(base, path.is_absolute() ? path : base / path)) {
    output::eprint_line("warning: not cleaning workspace " + path.string() +
                        ": it lies outside the work directory");
    return;
  }
  std::error_code ec;
  fs::remove(container_mark(path), ec);
  if (!fs::exists(path, ec)) return;
  try {
    remove_or_move_aside(path, "workspace");
  } catch (const Error& e) {
    output::eprint_line("warning: failed to clean workspace " + path.string() + ": " + e.text());
  }
}

}  // namespace quarn::runner::workspace
