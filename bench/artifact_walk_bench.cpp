// The artifact search over what a hostile job can leave: a chain of folders
// 200 deep searched with "**/**/**/x", the same 120 deep with five "**", and
// a wide tree (20,000 files in 200 folders) with "**/*.log". Each case runs in
// a child process: wall-clock time and peak resident memory of the search.
//
//   build/release/bench/quarn_bench_artifact_walk
#include <stdlib.h>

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

}  // namespace

int main() {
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
  struct Case {
    const char* what;
    std::string workspace;
    std::string pattern;
    std::size_t files;
  };
  const std::vector<Case> cases = {
      {"chain 200 deep, **/**/**/x", (root / "chain200").string(), "**/**/**/x", 1},
      {"chain 120 deep, **/**/**/**/**/x", (root / "chain120").string(), "**/**/**/**/**/x", 1},
      {"20,000 files, **/*.log (limit 10,000)", (root / "wide").string(), "**/*.log", 10000},
  };
  std::printf("%-40s %10s %12s\n", "case", "seconds", "peak KiB");
  for (const Case& c : cases) {
    const quarn::bench::Measured m = quarn::bench::measure_child([&] {
      std::FILE* quiet = std::freopen("/dev/null", "w", stderr);
      (void)quiet;
      const auto found = quarn::runner::artifacts::resolve_paths(c.workspace, c.pattern);
      return found.size() == c.files ? 0 : 1;
    });
    if (m.status != 0) die(std::string("wrong result for ") + c.what);
    std::printf("%-40s %10.3f %12ld\n", c.what, m.seconds, m.peak_kib);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
