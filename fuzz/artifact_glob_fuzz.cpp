// The artifact pattern matcher and folder walk, on a small tree built from the
// input (folders, files and links to the root, a parent or a sibling) and a
// pattern over a few letters and every wildcard. Against a plain recursive
// reference that matches each name with fnmatch(3):
//   - the walk finds exactly the regular files, never through a link, that
//     the reference finds (a prefix of them when the limit cuts it short, and
//     then it says so);
//   - its cost stays linear: each folder read at most once, and no more
//     entries looked at than the tree holds plus one look-up per piece and
//     folder, whatever the number of "**";
//   - every file it gives opens as a regular file.
// Run with a time budget per input, so that a slow walk is reported as a hang:
//   build/fuzz/fuzz/quarn_fuzz_artifact_glob -timeout=2 -max_total_time=300 corpus-dir
#include <fnmatch.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "check.hpp"
#include "runner/glob.hpp"

namespace {

namespace fs = std::filesystem;
namespace glob = quarn::runner::glob;
using quarn::fuzz::check;

constexpr std::size_t kMaxPattern = 48;
constexpr std::size_t kMaxEntries = 40;
constexpr std::size_t kMaxPieces = 6;

// A folder of this run's own, removed when the run ends.
const fs::path& scratch() {
  static const quarn::fuzz::ScratchFolder root("quarn-fuzz-glob");
  return root.path();
}

std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> pieces;
  while (true) {
    const auto slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    if (!piece.empty() && piece != ".") pieces.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return pieces;
}

bool reference(const std::vector<std::string>& pattern, std::size_t pi, const std::vector<std::string>& path,
               std::size_t si) {
  if (pi == pattern.size()) return si == path.size();
  if (pattern[pi] == "**") {
    return reference(pattern, pi + 1, path, si) || (si < path.size() && reference(pattern, pi, path, si + 1));
  }
  return si < path.size() && ::fnmatch(pattern[pi].c_str(), path[si].c_str(), FNM_NOESCAPE) == 0 &&
         reference(pattern, pi + 1, path, si + 1);
}

// A path piece of the tree from the input's bytes: short names over a, b and ".".
std::string tree_path(std::string_view bytes) {
  static constexpr char kLetters[] = {'a', 'b', '.', '/'};
  std::string out;
  for (const char c : bytes) out += kLetters[static_cast<unsigned char>(c) % 4];
  return out;
}

std::string pattern_text(std::string_view bytes) {
  static constexpr char kLetters[] = {'a', 'b', '.', '*', '?', '[', ']', '!', '-', '/', '*', '/'};
  std::string out;
  for (const char c : bytes.substr(0, kMaxPattern)) out += kLetters[static_cast<unsigned char>(c) % 12];
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view input = quarn::fuzz::text_of(data, size);
  const auto first_line = input.find('\n');
  if (first_line == std::string_view::npos) return 0;
  const std::string text = pattern_text(input.substr(0, first_line));
  const std::vector<std::string> pieces = split(text);
  if (pieces.size() > kMaxPieces) return 0;
  // fnmatch reads "[." within brackets as a collating symbol; the matcher has none.
  if (text.find("[.") != std::string::npos) return 0;

  const fs::path root = scratch() / "tree";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root);

  // Lines: "/"-ended a folder, "@" first a link, anything else a file.
  std::string_view rest = input.substr(first_line + 1);
  for (std::size_t n = 0; n < kMaxEntries && !rest.empty(); ++n) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    const bool link = line.front() == '@';
    const std::string rel = tree_path(link ? line.substr(std::min<std::size_t>(2, line.size())) : line);
    std::vector<std::string> parts = split(rel);
    if (parts.empty() || parts.size() > 5) continue;
    bool bad = false;
    for (const auto& p : parts) bad = bad || p == "..";
    if (bad) continue;
    fs::path at = root;
    for (const auto& p : parts) at /= p;
    fs::create_directories(at.parent_path(), ec);
    if (ec) continue;
    if (link) {
      static const char* kTargets[] = {"/", "..", "a", "b/a", "/etc/hostname"};
      fs::create_symlink(kTargets[static_cast<unsigned char>(line.size() > 1 ? line[1] : 0) % 5], at, ec);
    } else if (rel.back() == '/') {
      fs::create_directories(at, ec);
    } else if (!fs::exists(fs::symlink_status(at, ec))) {
      std::ofstream(at) << "x";
    }
  }

  // What the tree holds, walked without following a link.
  std::uint64_t folders = 1, entries = 0;
  std::vector<std::string> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    ++entries;
    const fs::file_status st = it->symlink_status();
    if (fs::is_directory(st)) ++folders;
    if (fs::is_regular_file(st)) files.push_back(it->path().lexically_relative(root).string());
  }
  std::set<std::string> expected;
  for (const auto& f : files) {
    if (!pieces.empty() && reference(pieces, 0, split(f), 0)) expected.insert(f);
  }

  std::optional<glob::Pattern> pattern;
  try {
    pattern.emplace(text);
  } catch (const glob::PatternError&) {
    return 0;
  }
  const std::size_t limit = input.size() % 7 == 0 ? 2 : 1000;
  const glob::Found found = glob::find(root, *pattern, limit);

  const std::set<std::string> got(found.files.begin(), found.files.end());
  check(got.size() == found.files.size(), "no file is given twice");
  check(found.files.size() <= limit, "no more files than the limit");
  check(found.truncated == (expected.size() > limit), "the walk says when the limit cut it short");
  if (!found.truncated) {
    check(got == expected, "the walk finds exactly the files that match, through no link");
  } else {
    for (const auto& f : got) check(expected.count(f) == 1, "a cut-short walk finds only files that match");
  }
  check(found.folders_read <= folders, "each folder is read at most once");
  check(found.entries_seen <= entries + folders * (pieces.size() + 1), "entries looked at stay linear");
  for (const auto& f : found.files) {
    try {
      glob::open_regular(root, f);
    } catch (const quarn::Error&) {
      check(false, "a found file opens as a regular file");
    }
  }
  return 0;
}
