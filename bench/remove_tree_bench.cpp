// Removing trees as large as real ones are, beside `rm -rf` of the same tree
// in the same run, in each folder given (a memory file system, a disk):
// - package: 1,000,000 files in 100,000 folders (a hundred folders to each
//   of 1,000 group folders, ten files in each);
// - folders: 200,000 folders of one file each (a hundred to a group folder).
// Each removal runs in a child process, on a tree made afresh: wall-clock
// time, peak resident memory, and whether the tree went whole; the two
// removals of a row take turns at going first. With --cold, the system's
// caches are dropped before each removal (root only), so the tree is read
// from the disk.
//
//   build/release/bench/quarn_bench_remove_tree [--cold] [--rounds N] [--shape package|folders] FOLDER...
//
// For counting system calls (strace -c -f), one tree can be made, and one
// removed, by themselves:
//
//   quarn_bench_remove_tree --make PATH FOLDERS FILES_EACH
//   strace -c -f quarn_bench_remove_tree --remove PATH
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
#include <vector>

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

struct Shape {
  const char* name;
  long folders;
  long files_each;
};

// One removal of a tree made afresh at `top`: its seconds, and whether it went whole.
quarn::bench::Measured remove_once(const fs::path& top, const Shape& shape, bool cold, bool rm, bool& whole) {
  make_tree(top, shape.folders, shape.files_each);
  settle(cold);
  const quarn::bench::Measured m = quarn::bench::measure_child([&] {
    if (rm) {
      ::execlp("rm", "rm", "-rf", top.c_str(), static_cast<char*>(nullptr));
      return 127;
    }
    const int err = quarn::io::remove_tree(top);
    if (err != 0) std::fprintf(stderr, "remove_tree: %s\n", std::strerror(err));
    return err == 0 ? 0 : 1;
  });
  whole = !fs::exists(top);
  // What is left goes, however long that takes.
  for (int i = 0; i < 1000 && quarn::io::remove_tree(top) != 0; ++i) {
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  bool cold = false;
  int rounds = 1;
  std::vector<Shape> shapes = {{"package", 100000, 10}, {"folders", 200000, 1}};
  std::vector<fs::path> places;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--make" && i + 3 < argc) {
      make_tree(argv[i + 1], std::atol(argv[i + 2]), std::atol(argv[i + 3]));
      return 0;
    }
    if (arg == "--remove" && i + 1 < argc) {
      const int err = quarn::io::remove_tree(fs::path(argv[i + 1]));
      if (err != 0) std::fprintf(stderr, "remove_tree: %s\n", std::strerror(err));
      return err == 0 ? 0 : 1;
    }
    if (arg == "--cold") {
      cold = true;
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (arg == "--shape" && i + 1 < argc) {
      const std::string only = argv[++i];
      std::erase_if(shapes, [&](const Shape& s) { return only != s.name; });
    } else {
      places.emplace_back(arg);
    }
  }
  if (places.empty()) places.push_back(fs::temp_directory_path());
  std::printf("%-24s %-8s %-5s %5s %14s %10s %10s %7s %12s\n", "place", "shape", "cache", "round", "removal",
              "seconds", "rm -rf", "ratio", "peak KiB");
  bool all_whole = true;
  for (const fs::path& base : places) {
    std::string templ = (base / "quarn-bench-remove-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) die("mkdtemp in " + base.string());
    const fs::path root = templ;
    for (const Shape& shape : shapes) {
      for (int round = 0; round < rounds; ++round) {
        double seconds[2] = {0, 0};
        long peak = 0;
        // Turns at going first: what one removal leaves the cache, the other does not always get.
        for (const bool rm : round % 2 == 0 ? std::vector<bool>{false, true} : std::vector<bool>{true, false}) {
          bool whole = false;
          const quarn::bench::Measured m = remove_once(root / "top", shape, cold, rm, whole);
          all_whole = all_whole && whole;
          if (!whole) std::fprintf(stderr, "%s left part of the tree\n", rm ? "rm -rf" : "remove_tree");
          seconds[rm ? 1 : 0] = m.seconds;
          if (!rm) peak = m.peak_kib;
        }
        std::printf("%-24s %-8s %-5s %5d %14s %10.2f %10.2f %7.2f %12ld\n", base.c_str(), shape.name,
                    cold ? "cold" : "warm", round + 1, "remove_tree", seconds[0], seconds[1], seconds[0] / seconds[1],
                    peak);
        std::fflush(stdout);
      }
    }
    for (int i = 0; i < 1000 && quarn::io::remove_tree(root) != 0; ++i) {
    }
  }
  return all_whole ? 0 : 1;
}
