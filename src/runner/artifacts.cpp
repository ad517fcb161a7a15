#include "runner/artifacts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "client/client.hpp"
#include "client/session.hpp"
#include "errors.hpp"
#include "http/status.hpp"
#include "io/fd.hpp"
#include "output/output.hpp"
#include "utf8/utf8.hpp"

namespace quarn::runner::artifacts {

namespace {

// Names, paths and reply texts come from the server: filtered for the terminal.
void note(const std::string& line) { output::eprint_line("  [artifacts] " + line); }

// ---- Patterns --------------------------------------------------------------------

class PatternError : public Error {
 public:
  using Error::Error;
};

struct Token {
  enum Kind { Literal, One, Star, Class } kind = Literal;
  char32_t ch = 0;
  bool negate = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;

  static Token of(Kind kind, char32_t ch = 0) {
    Token t;
    t.kind = kind;
    t.ch = ch;
    return t;
  }
};

// One path component of a pattern.
struct Component {
  bool recursive = false;  // "**"
  bool literal = true;     // no wildcard: the text names the entry
  std::string text;
  std::vector<Token> tokens;
};

std::vector<Token> compile(std::string_view text) {
  const std::u32string cps = utf8::code_points(text);
  std::vector<Token> tokens;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    if (c == U'*') {
      if (i + 1 < cps.size() && cps[i + 1] == U'*') {
        throw PatternError("recursive wildcards must form a single path component");
      }
      tokens.push_back(Token::of(Token::Star));
    } else if (c == U'?') {
      tokens.push_back(Token::of(Token::One));
    } else if (c == U'[') {
      Token t = Token::of(Token::Class);
      std::size_t j = i + 1;
      if (j < cps.size() && cps[j] == U'!') {
        t.negate = true;
        ++j;
      }
      bool closed = false;
      for (bool first = true; j < cps.size(); ++j, first = false) {
        if (cps[j] == U']' && !first) {
          closed = true;
          break;
        }
        if (j + 2 < cps.size() && cps[j + 1] == U'-' && cps[j + 2] != U']') {
          t.ranges.emplace_back(cps[j], cps[j + 2]);
          j += 2;
        } else {
          t.ranges.emplace_back(cps[j], cps[j]);
        }
      }
      if (!closed) throw PatternError("unclosed character class '[' at position " + std::to_string(i));
      tokens.push_back(std::move(t));
      i = j;
    } else {
      tokens.push_back(Token::of(Token::Literal, c));
    }
  }
  return tokens;
}

bool token_matches(const Token& t, char32_t c) {
  switch (t.kind) {
    case Token::Literal: return t.ch == c;
    case Token::One: return true;
    case Token::Class: {
      const bool in = std::any_of(t.ranges.begin(), t.ranges.end(),
                                  [&](const auto& r) { return r.first <= c && c <= r.second; });
      return in != t.negate;
    }
    case Token::Star: return true;
  }
  return false;
}

// Wildcard matching with backtracking to the last star.
bool matches(const std::vector<Token>& tokens, std::string_view name) {
  const std::u32string s = utf8::code_points(name);
  std::size_t ti = 0, si = 0;
  std::optional<std::size_t> star_t, star_s;
  while (si < s.size()) {
    if (ti < tokens.size() && tokens[ti].kind == Token::Star) {
      star_t = ti++;
      star_s = si;
    } else if (ti < tokens.size() && token_matches(tokens[ti], s[si])) {
      ++ti;
      ++si;
    } else if (star_t) {
      ti = *star_t + 1;
      si = ++*star_s;
    } else {
      return false;
    }
  }
  while (ti < tokens.size() && tokens[ti].kind == Token::Star) ++ti;
  return ti == tokens.size();
}

std::vector<Component> compile_path(const std::string& path) {
  std::vector<Component> comps;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const std::string piece = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!piece.empty() && piece != ".") {
      Component c;
      c.text = piece;
      if (piece == "**") {
        c.recursive = true;
        c.literal = false;
      } else if (piece.find_first_of("*?[") != std::string::npos) {
        c.literal = false;
        c.tokens = compile(piece);
      }
      comps.push_back(std::move(c));
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return comps;
}

// The entries of a folder, names in ascending byte order; none when it cannot be read.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool is_real_directory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

void walk(const fs::path& dir, const std::vector<Component>& comps, std::size_t i, std::vector<fs::path>& out) {
  if (i == comps.size()) {
    out.push_back(dir);
    return;
  }
  const Component& c = comps[i];
  if (c.recursive) {
    walk(dir, comps, i + 1, out);
    for (const auto& name : entries(dir)) {
      const fs::path p = dir / name;
      if (is_real_directory(p)) {
        walk(p, comps, i, out);
      } else if (i + 1 == comps.size()) {
        out.push_back(p);
      }
    }
  } else if (c.literal) {
    std::error_code ec;
    const fs::path p = dir / c.text;
    if (fs::exists(fs::symlink_status(p, ec))) walk(p, comps, i + 1, out);
  } else {
    for (const auto& name : entries(dir)) {
      if (matches(c.tokens, name)) walk(dir / name, comps, i + 1, out);
    }
  }
}

bool refused(const std::string& path) {
  if (path.empty() || path.front() == '/') return true;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    if (path.compare(start, slash == std::string::npos ? std::string::npos : slash - start, "..") == 0) return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

bool within(const fs::path& folder, const fs::path& path) {
  auto fi = folder.begin(), pi = path.begin();
  for (; fi != folder.end(); ++fi, ++pi) {
    if (pi == path.end() || *fi != *pi) return false;
  }
  return true;
}

}  // namespace

// ---- Upload ----------------------------------------------------------------------

std::vector<fs::path> resolve_paths(const fs::path& workspace, const std::string& path) {
  if (refused(path)) {
    note("Refused path '" + utf8::lossy(path) + "': artifacts must lie inside the workspace");
    return {};
  }
  std::vector<fs::path> candidates;
  if (path.find_first_of("*?[") == std::string::npos) {
    candidates.push_back((workspace / path).lexically_normal());
  } else {
    try {
      walk(workspace, compile_path(path), 0, candidates);
    } catch (const PatternError& e) {
      note("Invalid glob pattern '" + utf8::lossy(path) + "': " + e.what());
      return {};
    }
  }

  std::error_code ec;
  const fs::path root = fs::canonical(workspace, ec);
  std::vector<fs::path> files;
  std::set<fs::path> seen;
  for (const auto& p : candidates) {
    if (!fs::is_regular_file(p, ec)) continue;
    const fs::path real = fs::canonical(p, ec);
    if (ec || root.empty()) continue;
    if (!within(root, real)) {
      note("Warning: skipped '" + utf8::lossy(p.string()) + "': it lies outside the workspace");
      continue;
    }
    if (seen.insert(p).second) files.push_back(p);
  }
  return files;
}

void upload_single(Http& http, const RunnerConfig& cfg, std::string_view job_id, const fs::path& file,
                   const std::string& upload_name) {
  const io::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw Error(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw Error(os_error_text(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxArtifactBytes) {
    throw Error("file too large (" + std::to_string(size) + " bytes, max " + std::to_string(kMaxArtifactBytes) +
                " bytes)");
  }
  client::Request request;
  request.method = "POST";
  request.url = cfg.api_url(client::path("/runners/jobs/{}/artifacts", job_id));
  request.headers = {{"Authorization", cfg.auth_header()}};
  client::FilePart part;
  part.fields = {{"name", upload_name}};
  part.fd = fd.get();
  part.size = static_cast<std::int64_t>(size);
  part.part_name = "file";
  part.file_name = upload_name;
  request.body = std::move(part);
  const Reply reply = http.send(std::move(request));
  if (!reply.success()) {
    throw Error("upload failed (" + quarn::http::status_text(static_cast<int>(reply.status)) + "): " + reply.text());
  }
}

std::uint32_t upload_artifacts(const RunnerConfig& cfg, std::string_view job_id, const fs::path& workspace,
                               const std::vector<ArtifactSpec>& specs) {
  std::optional<Http> http;
  std::uint32_t count = 0;
  const std::string base = workspace.string();
  for (const auto& spec : specs) {
    const std::vector<fs::path> files = resolve_paths(workspace, spec.path);
    if (files.empty()) {
      note("Warning: no files matched '" + utf8::lossy(spec.path) + "' for artifact '" + utf8::lossy(spec.name) + "'");
      continue;
    }
    for (const auto& file : files) {
      std::string upload_name = spec.name;
      if (files.size() > 1) {
        std::string rel = file.string();
        if (rel.starts_with(base + "/")) rel.erase(0, base.size() + 1);
        upload_name += "/" + utf8::lossy(rel);
      }
      try {
        if (!http) http.emplace();
        upload_single(*http, cfg, job_id, file, upload_name);
        note("Uploaded '" + upload_name + "'");
        ++count;
      } catch (const std::exception& e) {
        note("Failed to upload '" + upload_name + "': " + e.what());
      }
    }
  }
  return count;
}

}  // namespace quarn::runner::artifacts
