// The artifact search over what a hostile job can leave: a chain of folders
// 200 deep searched with "**/**/**/x", the same 120 deep with five "**", and
// a wide tree (20,000 files in 200 folders) with "**/*.log"; and over what a
// healthy job leaves, a package tree (levels of ten folders, ten files in
// each folder of the last level) searched with "**/*.xml" and "**/x", which
// match few files: the search reads all of it, however long it takes. Each
// case runs in a child process: wall-clock time and peak resident memory of
// the search. The tree is made in the temporary folder ($TMPDIR: put it on a
// disk to measure one); its levels are the first argument (default 4: 11,111
// folders and 100,000 files; 5 gives 111,111 folders and 1,000,000 files).
// To measure a cold cache, drop the caches before each case by hand, or run
// with QUARN_BENCH_DROP_CACHES=1 as root.
//
//   build/release/bench/quarn_bench_artifact_walk [levels]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "measured.hpp"
#include "runner/artifacts.hpp"

namespace {

namespace fs = std::filesystem;
using quarn::bench::die;

fs::path chain(const fs::path& root, int depth) {
  fs::path deep = root;
  for (int i = 0; i < depth; ++i) deep /= "d";
  fs::create_directories(deep);
  std::ofstream(deep / "x") << "x";
  return deep;
}

// Levels of ten folders below root; ten files in each folder of the last
// level, one of which in every thousandth such folder is a ".xml".
void package_tree(const fs::path& folder, int levels, long& leaves) {
  fs::create_directories(folder);
  if (levels == 0) {
    for (int f = 0; f < 10; ++f) {
      const bool xml = f == 0 && leaves % 1000 == 0;
      const fs::path file = folder / ("GeneratedSource" + std::to_string(f) + (xml ? ".xml" : ".class"));
      const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) die("open " + file.string());
      ::close(fd);
    }
    ++leaves;
    return;
  }
  for (int i = 0; i < 10; ++i) package_tree(folder / ("module-" + std::to_string(i)), levels - 1, leaves);
}

void drop_caches() {
  const char* drop = std::getenv("QUARN_BENCH_DROP_CACHES");
  if (drop == nullptr || std::string(drop) != "1") return;
  ::sync();
  std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

}  // namespace

int main(int argc, char** argv) {
  const int levels = argc > 1 ? std::atoi(argv[1]) : 4;
  if (levels < 1 || levels > 6) die("levels: 1 to 6");
  std::string templ = (fs::temp_directory_path() / "quarn-bench-walk-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) die("mkdtemp");
  const fs::path root = templ;
  chain(root / "chain200", 200);
  chain(root / "chain120", 120);
  for (int f = 0; f < 200; ++f) {
    const fs::path dir = root / "wide" / ("f" + std::to_string(f));
    fs::create_directories(dir);
    for (int i = 0; i < 100; ++i) std::ofstream(dir / (std::to_string(i) + ".log")) << "x";
  }
  long leaves = 0;
  package_tree(root / "packages", levels, leaves);
  std::ofstream(root / "packages" / "x") << "x";
  const std::string tree =
      std::to_string(leaves * 10) + " files in " + std::to_string((10 * leaves - 1) / 9) + " folders";
  struct Case {
    std::string what;
    std::string workspace;
    std::string pattern;
    std::size_t files;
  };
  const std::vector<Case> cases = {
      {"chain 200 deep, **/**/**/x", (root / "chain200").string(), "**/**/**/x", 1},
      {"chain 120 deep, **/**/**/**/**/x", (root / "chain120").string(), "**/**/**/**/**/x", 1},
      {"20,000 files, **/*.log (limit 10,000)", (root / "wide").string(), "**/*.log", 10000},
      {tree + ", **/*.xml", (root / "packages").string(), "**/*.xml", static_cast<std::size_t>((leaves + 999) / 1000)},
      {tree + ", **/x", (root / "packages").string(), "**/x", 1},
  };
  std::printf("%-50s %10s %12s\n", "case", "seconds", "peak KiB");
  for (const Case& c : cases) {
    drop_caches();
    const quarn::bench::Measured m = quarn::bench::measure_child([&] {
      std::FILE* quiet = std::freopen("/dev/null", "w", stderr);
      (void)quiet;
      const auto found = quarn::runner::artifacts::resolve_paths(c.workspace, c.pattern);
      return found.size() == c.files ? 0 : 1;
    });
    if (m.status != 0) die("wrong result for " + c.what);
    std::printf("%-50s %10.3f %12ld\n", c.what.c_str(), m.seconds, m.peak_kib);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
