// The bytes the transfer benchmarks send and serve: deterministic 1 MiB blocks
// that do not compress well.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace quarn::bench {

constexpr std::size_t kBlock = 1 << 20;

inline std::string pattern_block() {
  std::string block(kBlock, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : block) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return block;
}

// Writes `mib` blocks to the file; exits the process when it cannot.
inline void make_source(const std::filesystem::path& path, std::size_t mib) {
  const std::string block = pattern_block();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  bool ok = f != nullptr;
  for (std::size_t i = 0; ok && i < mib; ++i) ok = std::fwrite(block.data(), 1, block.size(), f) == block.size();
  if (f != nullptr && std::fclose(f) != 0) ok = false;
  if (!ok) {
    std::fprintf(stderr, "bench: cannot write %s\n", path.c_str());
    std::exit(2);
  }
}

}  // namespace quarn::bench
