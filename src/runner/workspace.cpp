#include "runner/workspace.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <system_error>

#include "errors.hpp"
#include "output/output.hpp"
#include "process/process.hpp"
#include "utf8/utf8.hpp"

namespace quarn::runner::workspace {

namespace {

constexpr std::string_view kHostAlias = "host.docker.internal";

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
  o.argv.emplace_back("git");
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = dir;
  o.input = process::Input::Null;
  o.new_session = true;  // a terminal's Ctrl+C is the runner's, not the job's
  o.stop = stop;
  const process::Result r = process::run(o);
  if (!r.status.success()) {
    std::string err = utf8::lossy(r.err);
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    throw Error("git " + std::string(label) + " failed: " + err);
  }
}

fs::path prepare(const fs::path& work_dir, const std::string& clone_url, const std::string& sha,
                 std::uint32_t slot, const sync::Latch* stop) {
  const RepoName name = repo_name(clone_url);
  if (!hexadecimal(sha)) throw Error("invalid commit SHA: " + sha);
  const std::string url = fetch_url(clone_url);
  const fs::path base = absolute_folder(work_dir);
  const fs::path ws = base / name.owner / name.repo / std::to_string(slot);
  if (!inside(base, ws)) throw Error("unsafe repository path in clone URL: " + clone_url);
  make_folder(ws);

  std::error_code ec;
  if (!fs::exists(ws / ".git", ec)) {
    run_git(base, {"clone", "--", url, ws.string()}, "clone", stop);
  } else {
    run_git(ws, {"remote", "set-url", "origin", "--", url}, "set-url", stop);
    run_git(ws, {"fetch", "origin", "--prune"}, "fetch", stop);
  }
  run_git(ws, {"checkout", "--force", sha, "--"}, "checkout", stop);
  return ws;
}

fs::path prepare_scratch(const fs::path& work_dir, std::uint32_t slot) {
  const fs::path base = absolute_folder(work_dir);
  const fs::path ws = base / ".scratch" / std::to_string(slot);
  std::error_code ec;
  fs::remove_all(ws, ec);
  if (ec) throw Error(os_error_text(ec.value()));
  make_folder(ws);
  return ws;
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
    output::eprint_line("warning: failed to clean workspace " + path.string() + ": " + e.what());
    return;
  }
  if (!inside(base, path.is_absolute() ? path : base / path)) {
    output::eprint_line("warning: not cleaning workspace " + path.string() +
                        ": it lies outside the work directory");
    return;
  }
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  fs::remove_all(path, ec);
  if (ec) {
    output::eprint_line("warning: failed to clean workspace " + path.string() + ": " +
                        os_error_text(ec.value()));
  }
}

}  // namespace quarn::runner::workspace
