// File-name patterns over a folder that a job has written: "?", "*", "[...]"
// within one name, "**" for any number of folders. The walk is bounded by
// what the folder holds, whatever the pattern:
// - each folder is read at most once, carrying the set of pattern pieces that
//   can still match below it, so "**/**/**/x" costs what "**/x" costs;
// - no symbolic link is followed, in any piece: a link is neither descended
//   into nor matched, and every folder is opened relative to its parent with
//   O_NOFOLLOW, so a link swapped in while the walk runs leads nowhere;
// - the walk reads the tree as it was when it began, by the clock of the file
//   system it is on (see io::Since; the moment is stamped in the folder that
//   holds the root): a folder made after that (by its birth time) is not entered, and no folder is read twice, even one
//   moved ahead of the walk, so folders that a process keeps adding or moving
//   ahead of it cannot keep it going. However long the walk takes, it is never
//   cut while it works through what was there;
// - its time (kWalkTime) is a last resort for what grows faster than it can be
//   read: past it, a folder's listing that has come to entries made since the
//   walk began stops there, and on a file system that keeps no birth time a
//   folder changed since the walk began is entered only while the folders so
//   entered are no more than those that were there (and a few more);
// - the walk stops after a given number of matches, at a depth limit, and when
//   a latch is raised.
//
//   glob::Pattern pattern("out/**/*.log");              // throws glob::PatternError
//   glob::Found found = glob::find(workspace, pattern, 10000);
//   for (const auto& rel : found.files) ... glob::open_regular(workspace, rel) ...
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"
#include "io/fd.hpp"

namespace quarn::sync {
class Latch;
}

namespace quarn::runner::glob {

namespace fs = std::filesystem;

// Folders deeper than this below the root are not read.
inline constexpr std::size_t kMaxDepth = 256;
// After this long, what has changed since the walk began is left out.
inline constexpr std::chrono::seconds kWalkTime{30};

class PatternError : public Error {
 public:
  using Error::Error;
};

class Pattern {
 public:
  struct Token {
    enum Kind { Literal, One, Star, Class } kind = Literal;
    char32_t ch = 0;
    bool negate = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
  };
  // One piece between slashes.
  struct Piece {
    enum Kind { Name, Wildcard, AnyFolders } kind = Name;
    std::string text;           // Name: the entry's name
    std::vector<Token> tokens;  // Wildcard
  };

  // Pieces are split at "/"; empty pieces and "." are dropped. Throws
  // PatternError for an unclosed "[" or a "**" that is not a whole piece.
  explicit Pattern(std::string_view text);

  const std::vector<Piece>& pieces() const { return pieces_; }
  // Whether one name matches a Wildcard piece.
  static bool matches(const std::vector<Token>& tokens, std::string_view name);

 private:
  std::vector<Piece> pieces_;
};

struct Found {
  std::vector<std::string> files;  // paths relative to the root, "/"-separated, in walk order
  bool truncated = false;          // more regular files matched than the limit; the walk stopped
  bool too_deep = false;           // a folder below the depth limit was left unread
  bool stopped = false;            // the latch was raised; the walk stopped
  bool out_of_time = false;        // past its time, what was still changing was left out
  std::uint64_t folders_made_since = 0;  // folders made after the walk began: not entered
  std::uint64_t folders_read = 0;  // folders listed (each at most once)
  std::uint64_t entries_seen = 0;  // entries listed or looked up
};

// The regular files below root (root itself may be reached through a link)
// whose path relative to root matches the pattern: in each folder the files
// in ascending byte order of their names, then the folders below it. Entries
// that cannot be read are skipped. The walk reads the tree as it was when it
// began; past `time`, what is still changing is left out.
Found find(const fs::path& root, const Pattern& pattern, std::size_t limit, const sync::Latch* stop = nullptr,
           std::chrono::milliseconds time = kWalkTime);

// Opens root/relative for reading without following a link in any piece of
// `relative`, without blocking on a FIFO or a device, and checks that what
// was opened is a regular file. Throws Error: the operating system's text, or
// "not a regular file".
io::Fd open_regular(const fs::path& root, std::string_view relative);

}  // namespace quarn::runner::glob
