#include "runner/glob.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <unordered_set>

#include "io/tree.hpp"
#include "sync/latch.hpp"
#include "utf8/utf8.hpp"

namespace quarn::runner::glob {

namespace {

using Token = Pattern::Token;
using Piece = Pattern::Piece;

Token token_of(Token::Kind kind, char32_t ch = 0) {
  Token t;
  t.kind = kind;
  t.ch = ch;
  return t;
}

std::vector<Token> compile(std::string_view text) {
  const std::u32string cps = utf8::code_points(text);
  std::vector<Token> tokens;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    if (c == U'*') {
      if (i + 1 < cps.size() && cps[i + 1] == U'*') {
        throw PatternError("recursive wildcards must form a single path component");
      }
      tokens.push_back(token_of(Token::Star));
    } else if (c == U'?') {
      tokens.push_back(token_of(Token::One));
    } else if (c == U'[') {
      Token t = token_of(Token::Class);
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
      tokens.push_back(token_of(Token::Literal, c));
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

// A link is Other: never descended into, never matched.
enum class Kind { Unknown, File, Folder, Other };

Kind kind_of(mode_t mode) { return S_ISREG(mode) ? Kind::File : S_ISDIR(mode) ? Kind::Folder : Kind::Other; }

// The kind of the entry `name` of `fd`, told without waiting on a file
// system mounted there: what is mounted there (another file system's, and
// maybe one whose server no longer answers) is Other, as a link is.
Kind kind_at(int fd, const char* name) {
  io::Seen seen;
  if (io::see(fd, name, seen) != 0 || seen.mount_root) return Kind::Other;
  return kind_of(seen.st.stx_mode);
}

bool dots(std::string_view name) { return name == "." || name == ".."; }

using Age = io::Since::Age;

// A folder, wherever it is moved.
struct FolderId {
  std::uint32_t dev_major, dev_minor;
  std::uint64_t ino;
  bool operator==(const FolderId&) const = default;
};

struct FolderIdHash {
  std::size_t operator()(const FolderId& id) const {
    const std::uint64_t dev = (std::uint64_t{id.dev_major} << 52) ^ (std::uint64_t{id.dev_minor} << 32);
    return std::hash<std::uint64_t>()(id.ino ^ dev);
  }
};

FolderId id_of(const struct statx& st) { return FolderId{st.stx_dev_major, st.stx_dev_minor, st.stx_ino}; }

// Positions in the pattern, ascending: position i waits for piece i; the
// position past the last piece is a whole match.
using States = std::vector<std::uint32_t>;

class Walker {
 public:
  // `beside` holds the root: the walk's beginning is stamped there.
  Walker(const std::vector<Piece>& pieces, std::size_t limit, const sync::Latch* stop, int beside,
         std::chrono::steady_clock::time_point deadline, Found& found)
      : pieces_(pieces),
        end_(static_cast<std::uint32_t>(pieces.size())),
        limit_(limit),
        stop_(stop),
        since_(beside),
        deadline_(deadline),
        found_(found) {}

  // A "**" also matches no folder at all: a position before one stands for
  // the position after it too.
  States closure(States s) const {
    States out;
    out.reserve(s.size());
    for (std::uint32_t p : s) {
      while (true) {
        out.push_back(p);
        if (p == end_ || pieces_[p].kind != Piece::AnyFolders) break;
        ++p;
      }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  // Whether the walk goes into an opened folder: one that was there when it
  // began, and that it has not read yet (a process may move a folder that was
  // read ahead of the walk). Where the file system keeps no birth time, a
  // folder changed since may have been there all along (a process makes and
  // removes files in it) or have been made since: past the walk's time it is
  // entered only while such folders are no more than those that were there
  // (and a few more), so a tree that does not grow is read whole whatever
  // changes in it, and one a process keeps adding folders to is cut.
  bool enter(int fd) {
    struct statx st {};
    if (io::Since::look(fd, "", AT_EMPTY_PATH, st) != 0) return false;
    const Age age = since_.age(st);
    if (age == Age::made) {
      ++found_.folders_made_since;
      return false;
    }
    if (age == Age::changed && past_time() && changed_ >= old_ + kChangedSlack) {
      found_.out_of_time = true;
      return false;
    }
    if (!read_.insert(id_of(st)).second) return false;
    ++(age == Age::old ? old_ : changed_);
    return true;
  }

  // The root is read whatever its age.
  void begin_at(int fd) {
    struct statx st {};
    if (io::Since::look(fd, "", AT_EMPTY_PATH, st) == 0) read_.insert(id_of(st));
  }

  void folder(int fd, const std::string& rel, const States& states, std::size_t depth) {
    if (stop_ != nullptr && stop_->raised()) {
      found_.stopped = true;
      return;
    }
    std::vector<Entry> entries = only_names(states) ? look_up(fd, states) : list(fd, states);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    for (Entry& e : entries) {
      if (e.kind == Kind::Unknown) e.kind = kind_at(fd, e.name.c_str());
    }
    for (const Entry& e : entries) {
      if (e.kind != Kind::File || e.states.back() != end_) continue;
      if (found_.files.size() == limit_) {
        found_.truncated = true;
        return;
      }
      found_.files.push_back(rel + e.name);
    }
    for (const Entry& e : entries) {
      if (e.kind != Kind::Folder || e.states.front() == end_) continue;
      if (depth + 1 > kMaxDepth) {
        found_.too_deep = true;
        continue;
      }
      // What is mounted there is told before anything asks it, and not entered.
      io::Fd child;
      if (io::open_within(fd, e.name.c_str(), child) != 0 || !enter(child.get())) continue;
      folder(child.get(), rel + e.name + "/", e.states, depth + 1);
      if (found_.truncated || found_.stopped) return;
    }
  }

 private:
  struct Entry {
    std::string name;
    States states;  // where the pattern stands after this entry
    Kind kind = Kind::Unknown;
  };

  // Where the pattern stands after an entry of this name, or nothing.
  States next(const States& states, std::string_view name) const {
    States out;
    for (std::uint32_t p : states) {
      if (p == end_) continue;
      const Piece& piece = pieces_[p];
      switch (piece.kind) {
        case Piece::AnyFolders: out.push_back(p); break;
        case Piece::Name:
          if (piece.text == name) out.push_back(p + 1);
          break;
        case Piece::Wildcard:
          if (Pattern::matches(piece.tokens, name)) out.push_back(p + 1);
          break;
      }
    }
    return out.empty() ? out : closure(std::move(out));
  }

  bool past_time() const { return std::chrono::steady_clock::now() >= deadline_; }

  // Whether an entry of the folder is gone or may have been made since the
  // walk began.
  bool changing(int fd, const char* name) const {
    io::Seen seen;
    return io::see(fd, name, seen) != 0 || seen.mount_root || since_.age(seen.st) != Age::old;
  }

  // Every piece still waited for names its entry: no need to read the folder.
  bool only_names(const States& states) const {
    return std::all_of(states.begin(), states.end(),
                       [&](std::uint32_t p) { return p == end_ || pieces_[p].kind == Piece::Name; });
  }

  std::vector<Entry> look_up(int fd, const States& states) {
    std::vector<Entry> entries;
    std::vector<std::string> names;
    for (std::uint32_t p : states) {
      if (p != end_ && !dots(pieces_[p].text)) names.push_back(pieces_[p].text);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (auto& name : names) {
      ++found_.entries_seen;
      io::Seen seen;
      if (io::see(fd, name.c_str(), seen) != 0) continue;
      const Kind kind = seen.mount_root ? Kind::Other : kind_of(seen.st.stx_mode);
      States after = next(states, name);
      if (!after.empty()) entries.push_back(Entry{std::move(name), std::move(after), kind});
    }
    return entries;
  }

  std::vector<Entry> list(int fd, const States& states) {
    std::vector<Entry> entries;
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return entries;
    DIR* dir = ::fdopendir(own);
    if (dir == nullptr) {
      ::close(own);
      return entries;
    }
    ++found_.folders_read;
    while (const dirent* d = ::readdir(dir)) {
      const std::string_view name = d->d_name;
      if (dots(name)) continue;
      // A folder that a process fills faster than it is listed is not read
      // for ever: past the walk's time, one entry in 1024 is looked at, and
      // the listing stops at one that was not there when the walk began.
      if (++found_.entries_seen % 1024 == 0 && past_time() && changing(fd, d->d_name)) {
        found_.out_of_time = true;
        break;
      }
      States after = next(states, name);
      if (after.empty()) continue;
      // A file is looked at again (kind_at) when it matches: something may
      // be mounted on it. A folder is told as it is opened.
      const Kind kind = d->d_type == DT_DIR ? Kind::Folder
                        : d->d_type == DT_REG || d->d_type == DT_UNKNOWN ? Kind::Unknown
                                                                         : Kind::Other;
      entries.push_back(Entry{std::string(name), std::move(after), kind});
    }
    ::closedir(dir);
    return entries;
  }

  const std::vector<Piece>& pieces_;
  const std::uint32_t end_;
  const std::size_t limit_;
  const sync::Latch* stop_;
  const io::Since since_;  // the walk's beginning
  const std::chrono::steady_clock::time_point deadline_;
  Found& found_;
  std::unordered_set<FolderId, FolderIdHash> read_;  // the folders entered
  // Of those: there when the walk began, and changed since (no birth time kept).
  std::uint64_t old_ = 0, changed_ = 0;
  static constexpr std::uint64_t kChangedSlack = 32;
};

// The pieces of a relative path, "." and empty ones dropped.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> pieces;
  while (true) {
    const auto slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    if (!piece.empty() && piece != ".") pieces.push_back(piece);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return pieces;
}

}  // namespace

Pattern::Pattern(std::string_view text) {
  for (const std::string_view part : split(text)) {
    Piece piece;
    piece.text = std::string(part);
    if (part == "**") {
      piece.kind = Piece::AnyFolders;
    } else if (part.find_first_of("*?[") != std::string_view::npos) {
      piece.kind = Piece::Wildcard;
      piece.tokens = compile(part);
    }
    pieces_.push_back(std::move(piece));
  }
}

// Wildcard matching with backtracking to the last star: time bounded by the
// name's length times the piece's.
bool Pattern::matches(const std::vector<Token>& tokens, std::string_view name) {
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

Found find(const fs::path& root, const Pattern& pattern, std::size_t limit, const sync::Latch* stop,
           std::chrono::milliseconds time) {
  Found found;
  const auto deadline = std::chrono::steady_clock::now() + time;
  const io::Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || pattern.pieces().empty()) return found;
  // The folder that holds the root, as the root was opened (whatever link led
  // to it): the moment the walk begins is read from the stamp of an entry made
  // there, on the root's file system (this machine's clock stands in where
  // that folder cannot be opened).
  const io::Fd beside(::openat(fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Walker walker(pattern.pieces(), limit, stop, beside.get(), deadline, found);
  walker.begin_at(fd.get());
  const States start = walker.closure({0});
  walker.folder(fd.get(), "", start, 0);
  return found;
}

io::Fd open_regular(const fs::path& root, std::string_view relative) {
  const std::vector<std::string_view> pieces = split(relative);
  io::Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw Error(os_error_text(errno));
  if (pieces.empty()) throw Error("not a regular file");
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string name(pieces[i]);
    if (name == "..") throw Error("not a regular file");
    const bool last = i + 1 == pieces.size();
    io::Fd next;
    if (!last) {
      // Never into what is mounted there: it is told before anything asks it.
      if (const int err = io::open_within(dir.get(), name.c_str(), next)) {
        throw Error(err == EXDEV ? "something is mounted there" : os_error_text(err));
      }
      dir = std::move(next);
      continue;
    }
    // Looked at before it is opened: a device or FIFO is never opened at all,
    // nor what is mounted there (which may wait on a server that is gone).
    io::Seen seen;
    if (io::see(dir.get(), name.c_str(), seen) == 0) {
      if (seen.mount_root) throw Error("something is mounted there");
      if (!S_ISREG(seen.st.stx_mode)) throw Error(S_ISLNK(seen.st.stx_mode) ? os_error_text(ELOOP) : "not a regular file");
    }
    next = io::Fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!next) throw Error(os_error_text(errno));
    dir = std::move(next);
  }
  // What was opened may have been swapped in after the look above.
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) throw Error(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) throw Error("not a regular file");
  return dir;
}

}  // namespace quarn::runner::glob
