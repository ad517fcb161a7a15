// Files for tests: a temporary folder, whole-file read and write, and the
// removal of a tree of any depth.
#pragma once

#include <fcntl.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "io/tree.hpp"

namespace quarn::test {

// Where a test puts a tree that would cost much to remove from a disk (the
// deep chains that a test's writer keeps nesting): a memory file system
// (/dev/shm) to write in, when there is one.
inline std::optional<std::filesystem::path> memory_folder() {
  struct statfs info {};
  if (::statfs("/dev/shm", &info) == 0 && info.f_type == TMPFS_MAGIC && ::access("/dev/shm", W_OK | X_OK) == 0) {
    return std::filesystem::path("/dev/shm");
  }
  return std::nullopt;
}

// A fresh folder below the temporary directory, or below `root` (its real
// path), removed with everything in it.
struct TempDir {
  std::filesystem::path path;

  TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
  explicit TempDir(const std::filesystem::path& root) {
    std::string pattern = (root / "quarn-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = std::filesystem::canonical(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::filesystem::path operator/(const std::string& name) const { return path / name; }
};

// A perl program that keeps nesting folders in the one it starts in,
// `at_a_time` at a time with a pause of 10 ms after each, and stops by itself
// after `seconds` or, where `most` is given, once it has made that many
// (status 0), or once the folder it is in is gone (status 3). A thousand at a
// time is faster than a removal can follow in memory; on a disk, where each
// folder of the chain it leaves costs a removal a good part of a millisecond,
// a test keeps the chain short with a slower pace and a bound.
inline std::string nesting_writer(int seconds, long most = 0, int at_a_time = 1000) {
  return "$e = time + " + std::to_string(seconds) + "; $m = " + std::to_string(most) +
         "; $n = 0; while (time < $e && ($m == 0 || $n < $m)) { mkdir(q(d)) or exit 3; chdir(q(d)) or exit 3;"
         " select(undef, undef, undef, 0.01) if ++$n % " + std::to_string(at_a_time) + " == 0 }";
}

// A tree shaped as a package tree is, at `top` (which is made): `folders`
// folders with one file each, a hundred to a group folder; whether it could
// be made.
inline bool make_package_tree(const std::filesystem::path& top, int folders) {
  if (::mkdir(top.c_str(), 0700) != 0) return false;
  const int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) return false;
  bool made = true;
  for (int n = 0; made && n < folders; ++n) {
    const std::string group = "g" + std::to_string(n / 100);
    const std::string folder = group + "/p" + std::to_string(n % 100);
    if (n % 100 == 0) made = ::mkdirat(at, group.c_str(), 0700) == 0;
    made = made && ::mkdirat(at, folder.c_str(), 0700) == 0;
    const int fd = made ? ::openat(at, (folder + "/index.js").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600) : -1;
    made = made && fd >= 0;
    if (fd >= 0) ::close(fd);
  }
  ::close(at);
  return made;
}

// Removes the tree at `path` whatever its depth, with as many removals as it
// takes (each has its budget), up to a bound; whether it is gone.
inline bool remove_whole(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (io::remove_tree(path) == 0) return true;
  }
  return false;
}

// The whole file ("" when it cannot be read).
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes the file whole, creating the folders it lies in.
inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Everything at and below `top` as the file system has it, one line an
// entry in the order of their paths: the path below `top`, its kind and mode,
// and a link's target or a file's bytes. No link is followed. Two states
// compare equal only when nothing was made, removed, changed or opened up.
inline std::string tree_state(const std::filesystem::path& top) {
  namespace fs = std::filesystem;
  std::vector<std::string> lines;
  const auto add = [&lines, &top](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    std::string line = fs::relative(p, top).string() + " " + std::to_string(st.st_mode & 07777) + " ";
    if (S_ISLNK(st.st_mode)) {
      line += "link " + fs::read_symlink(p).string();
    } else if (S_ISDIR(st.st_mode)) {
      line += "folder";
    } else {
      line += "file " + read_file(p);
    }
    lines.push_back(line);
  };
  add(top);
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    add(it->path());
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

}  // namespace quarn::test
