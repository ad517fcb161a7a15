#include "config/config.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "io/destination.hpp"
#include "io/private_file.hpp"
#include "process/process.hpp"
#include "record/record.hpp"
#include "utf8/utf8.hpp"

namespace quarn {

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Reading the file: the one record, read from its text so that a repeated key
// is caught and every message names its line and column. The array form must
// hold exactly the three fields.

struct FileRecord {
  std::optional<std::string> server_url;
  std::optional<std::string> token;
  std::optional<std::string> default_repo;

  static constexpr auto schema() {
    return record::schema("Config", record::field("server_url", &FileRecord::server_url),
                          record::field("token", &FileRecord::token),
                          record::field("default_repo", &FileRecord::default_repo))
        .exact_array_length();
  }
};

// ---------------------------------------------------------------------------
// Writing the file.

// The file's text: a two-space indented object with all three keys in field
// order, null for an absent value, non-ASCII written as UTF-8, no final line feed.
std::string render(const Config& c) {
  const auto value = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  const nlohmann::ordered_json file = {{"server_url", value(c.server_url)},
                                       {"token", value(c.token)},
                                       {"default_repo", value(c.default_repo)}};
  return file.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// An errno, or one of io::read_file's refusals.
[[noreturn]] void throw_io(int err) {
  throw ConfigError::io(err < 0 ? std::string(io::refusal_text(err)) : os_error_text(err));
}

std::optional<std::string> env_override(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0' || !utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

// Opens the folder and takes the exclusive lock on it; -1 when the folder does
// not exist and `may_be_missing`.
int lock_folder(const fs::path& dir, bool may_be_missing) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (may_be_missing && errno == ENOENT) return -1;
    throw_io(errno);
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    throw_io(err);
  }
  return fd;
}

Config parse_text(std::string_view text) {
  try {
    FileRecord r = record::from_text<FileRecord>(text);
    return Config{std::move(r.server_url), std::move(r.token), std::move(r.default_repo)};
  } catch (const record::DecodeError& e) {
    throw ConfigError::parse(e.text());
  }
}

}  // namespace

fs::path Config::path() {
  fs::path dir;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    dir = xdg;
  } else {
    const std::optional<fs::path> home = config::home_dir();
    dir = home ? *home / ".config" : fs::path(".");
  }
  return dir / "quarn" / "config.json";
}

Config Config::load_file() {
  const fs::path p = path();
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return Config{};

  std::string text;
  if (const int err = io::read_file(p, text)) throw_io(err);
  if (!utf8::is_valid(text)) throw ConfigError::io("stream did not contain valid UTF-8");
  return parse_text(text);
}

Config Config::load() {
  Config c = load_file();
  if (auto url = env_override("QUARN_SERVER_URL")) c.server_url = std::move(url);
  if (auto token = env_override("QUARN_TOKEN")) c.token = std::move(token);
  return c;
}

void Config::save() const {
  // Through a symbolic link the file it points to is replaced, in its own
  // folder, and the link stays; missing folders are made on the way. A new
  // file beside the old one, complete and on disk before it replaces it: a
  // failed save never leaves a truncated file, and the token is never
  // readable by others, not even for a moment.
  std::string refusal;
  if (const int err = io::save_private_file_through_links(path(), render(*this), refusal)) {
    if (err == io::kForeignEntry) throw ConfigError::io(refusal);
    throw_io(err);
  }
}

void Config::check_save() {
  std::string refusal;
  if (const int err = io::check_private_save(path(), refusal)) {
    if (err == io::kForeignEntry) throw ConfigError::io(refusal);
    throw_io(err);  // as the save would fail
  }
}

bool Config::remove(fs::path* kept, std::string* kept_reason) {
  const ConfigLock lock{ConfigLock::Existing{}};
  // A link may lead anywhere (a dotfiles folder, or a file the link was
  // never meant for): the file at its end goes only when it is one of ours.
  auto reads_as_configuration = [](std::string_view text) {
    if (!utf8::is_valid(text)) return false;
    try {
      (void)parse_text(text);
      return true;
    } catch (const ConfigError&) {
      return false;
    }
  };
  io::Removal removal;
  if (const int err = io::remove_private_file(path(), removal, reads_as_configuration)) {
    throw Error(err == io::kForeignEntry ? removal.refusal : os_error_text(err));
  }
  if (kept != nullptr) *kept = removal.kept;
  if (kept_reason != nullptr) *kept_reason = removal.kept_reason;
  return removal.found;
}

ConfigLock::ConfigLock() {
  const fs::path dir = Config::path().parent_path();
  std::string refusal;
  if (const int err = io::create_private_dirs(dir, refusal)) {
    if (err == io::kForeignEntry) throw ConfigError::io(refusal);
    throw_io(err);
  }
  fd_ = lock_folder(dir, false);
}

ConfigLock::ConfigLock(Existing) : fd_(lock_folder(Config::path().parent_path(), true)) {}

ConfigLock::~ConfigLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the folder releases the lock
}

namespace config {

std::optional<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return fs::path(home);
  struct passwd pw {};
  struct passwd* found = nullptr;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  int rc;
  while ((rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (rc == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Hosts the URL standard accepts. An http or https host is read after
// percent-decoding and must then hold none of the characters forbidden in a
// domain; an ssh host is opaque: it may be empty and may hold "%" and control
// characters, but none of the characters forbidden in every host.
bool valid_host(std::string_view host, bool special) {
  if (host.empty()) return !special;
  if (host.front() == '[') return host.size() > 2 && host.back() == ']' &&
                                 host.find_first_not_of("0123456789abcdefABCDEF:.", 1) ==
                                     host.size() - 1;
  if (!special) {
    static constexpr std::string_view kForbidden("\0\t\n\r #/:<>?@[\\]^|", 17);
    return host.find_first_of(kForbidden) == std::string_view::npos;
  }
  std::string decoded;
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (const int byte = utf8::percent_escape_at(host, i); byte >= 0) {
      decoded += static_cast<char>(byte);
      i += 2;
    } else {
      decoded += host[i];
    }
  }
  if (!utf8::is_valid(decoded)) return false;
  for (char c : decoded) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return false;
    if (std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos) return false;
  }
  return true;
}

// The path of a URL as the URL standard leaves it: "." and ".." segments resolved.
std::string normalize_path(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  // The path begins with "/"; split what follows it.
  std::string_view rest = path.substr(1);
  bool trailing_slash = false;
  while (true) {
    auto slash = rest.find('/', start);
    std::string seg(rest.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                       : slash - start));
    std::string lower;
    for (char c : seg) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    const bool last = slash == std::string_view::npos;
    if (lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e") {
      if (!segments.empty()) segments.pop_back();
      trailing_slash = true;
    } else if (lower == "." || lower == "%2e") {
      trailing_slash = true;
    } else {
      segments.push_back(seg);
      trailing_slash = false;
    }
    if (last) break;
    start = slash + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  if (trailing_slash || out.empty()) out += "/";
  return out;
}

// The path component of an ssh://, http:// or https:// URL, or nullopt when the
// URL does not parse.
std::optional<std::string> url_path(std::string_view raw) {
  // Read as the URL standard reads it: without leading and trailing control
  // characters and blanks, and without any tab or line break inside.
  std::string cleaned;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  std::string_view url = cleaned;
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);

  const auto scheme_end = url.find("://");
  const std::string_view scheme = url.substr(0, scheme_end);
  const bool special = scheme != "ssh";
  std::string_view rest = url.substr(scheme_end + 3);
  if (special) {
    // Special schemes read a backslash as a slash and ignore extra leading slashes.
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  }
  const auto auth_end = rest.find_first_of(special ? "/?#\\" : "/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view after = auth_end == std::string_view::npos ? "" : rest.substr(auth_end);

  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::nullopt;  // credentials without a host
  }
  std::string_view host = authority;
  std::size_t colon = std::string_view::npos;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      colon = close + 1;
    }
  } else {
    colon = authority.find(':');
  }
  if (colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    if (host.empty()) return std::nullopt;  // a port without a host
    std::string_view port = authority.substr(colon + 1);
    unsigned long value = 0;
    for (char c : port) {
      if (!is_ascii_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) return std::nullopt;
    }
  }
  if (!valid_host(host, special)) return std::nullopt;

  const auto path_end = after.find_first_of("?#");
  std::string path(after.substr(0, path_end));
  if (special) {
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
  }
  if (path.empty()) return special ? std::optional<std::string>("/") : std::optional<std::string>("");
  // Percent-encode what the URL standard encodes in a path.
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string encoded;
  for (char ch : path) {
    const auto u = static_cast<unsigned char>(ch);
    if (u <= 0x20 || u >= 0x7F || ch == '"' || ch == '<' || ch == '>' || ch == '`' ||
        ch == '{' || ch == '}') {
      encoded += '%';
      encoded += hex[u >> 4];
      encoded += hex[u & 0xF];
    } else {
      encoded += ch;
    }
  }
  return normalize_path(encoded);
}

}  // namespace

std::pair<std::string, std::string> parse_org_repo(const std::string& s) {
  const auto slash = s.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == s.size()) {
    throw ConfigError::io("invalid repo format '" + s + "' \u2014 expected 'org/repo'");
  }
  return {s.substr(0, slash), s.substr(slash + 1)};
}

std::optional<std::pair<std::string, std::string>> repo_from_remote_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string name;
  if (url.starts_with("ssh://") || url.starts_with("http://") || url.starts_with("https://")) {
    auto path = url_path(url);
    if (!path) return std::nullopt;
    std::string_view p = *path;
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    if (p.empty()) return std::nullopt;
    name = p;
  } else {
    name = url.substr(colon + 1);
  }
  while (name.ends_with(".git")) name.resize(name.size() - 4);
  try {
    return parse_org_repo(name);
  } catch (const ConfigError&) {
    return std::nullopt;
  }
}

namespace {

// The repository of the working copy's remote "origin"; silent on every failure.
std::optional<std::pair<std::string, std::string>> repo_from_git_remote() {
  process::Options o;
  o.argv = {"git", "remote", "get-url", "origin"};
  o.input = process::Input::Null;
  o.out = process::Output::Capture;
  o.err = process::Output::Capture;
  process::Result r;
  try {
    r = process::run(o);
  } catch (const Error&) {  // not started, or its end unknown
    return std::nullopt;
  }
  if (!r.status.success()) return std::nullopt;
  const std::string text = utf8::lossy(r.out);
  return repo_from_remote_url(utf8::trim(text));
}

}  // namespace

std::pair<std::string, std::string> resolve_repo(const std::optional<std::string>& repo) {
  if (repo) return parse_org_repo(*repo);
  if (auto from_git = repo_from_git_remote()) return *std::move(from_git);
  const Config c = Config::load();
  if (c.default_repo) return parse_org_repo(*c.default_repo);
  throw ConfigError::no_repository();
}

}  // namespace config
}  // namespace quarn
