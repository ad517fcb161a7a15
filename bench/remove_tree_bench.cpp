// Removing a package tree as large as real ones are: 1,000,000 files in
// 100,000 folders (a hundred folders to each of 1,000 group folders, ten files
// in each), on the disk of the temporary directory unless a folder is given;
// then the same tree, made afresh, removed by `rm -rf`. Each removal runs in a
// child process: wall-clock time, peak resident memory, and whether the tree
// went whole. With "cold", the system's caches are dropped before each
// removal (root only), so the tree is read from the disk.
//
//   build/release/bench/quarn_bench_remove_tree [FOLDER] [FOLDERS] [FILES_EACH] [cold]
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "io/tree.hpp"
#include "measured.hpp"

namespace {

namespace fs = std::filesystem;
using quarn::bench::die;

void make_tree(const fs::path& top, long folders, long files_each) {
  if (::mkdir(top.c_str(), 0700) != 0) die("mkdir " + top.string());
  const int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) die("open " + top.string());
  for (long n = 0; n < folders; ++n) {
    const std::string group = "g" + std::to_string(n / 100);
    const std::string folder = group + "/p" + std::to_string(n % 100);
    if (n % 100 == 0 && ::mkdirat(at, group.c_str(), 0700) != 0) die("mkdir " + group);
    if (::mkdirat(at, folder.c_str(), 0700) != 0) die("mkdir " + folder);
    for (long f = 0; f < files_each; ++f) {
      const std::string file = folder + "/f" + std::to_string(f) + ".js";
      const int fd = ::openat(at, file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) die("create " + file);
      ::close(fd);
    }
  }
  ::close(at);
}

// Writes back what is dirty and, when `cold`, drops the page, inode and
// folder caches.
void settle(bool cold) {
  ::sync();
  if (!cold) return;
  std::ofstream drop("/proc/sys/vm/drop_caches");
  drop << "3\n";
  drop.flush();
  if (!drop) die("could not drop the caches (needs root)");
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const long folders = argc > 2 ? std::atol(argv[2]) : 100000;
  const long files_each = argc > 3 ? std::atol(argv[3]) : 10;
  const bool cold = argc > 4 && std::string(argv[4]) == "cold";
  std::string templ = (base / "quarn-bench-remove-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) die("mkdtemp");
  const fs::path root = templ;
  std::printf("%-12s %-12s %10s %12s\n", "removal", "result", "seconds", "peak KiB");
  bool all_whole = true;
  for (const bool rm : {false, true}) {
    const auto made = std::chrono::steady_clock::now();
    make_tree(root / "top", folders, files_each);
    settle(cold);
    std::fprintf(stderr, "made %ld folders with %ld files in %.1f s\n", folders, folders * files_each,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - made).count());
    const quarn::bench::Measured m = quarn::bench::measure_child([&] {
      if (rm) {
        ::execlp("rm", "rm", "-rf", (root / "top").c_str(), static_cast<char*>(nullptr));
        return 127;
      }
      const int err = quarn::io::remove_tree(root / "top");
      if (err != 0) std::fprintf(stderr, "remove_tree: %s\n", std::strerror(err));
      return err == 0 ? 0 : 1;
    });
    const bool whole = !fs::exists(root / "top");
    all_whole = all_whole && whole;
    std::printf("%-12s %-12s %10.1f %12ld\n", rm ? "rm -rf" : "remove_tree", whole ? "whole" : "left behind",
                m.seconds, m.peak_kib);
    // What is left goes, however long that takes.
    for (int i = 0; i < 1000 && quarn::io::remove_tree(root / "top") != 0; ++i) {
    }
  }
  for (int i = 0; i < 1000 && quarn::io::remove_tree(root) != 0; ++i) {
  }
  return all_whole ? 0 : 1;
}
