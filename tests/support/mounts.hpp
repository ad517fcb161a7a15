// A bind mount for tests that leave something mounted in a tree the runner
// removes: made on construction, unmounted on destruction wherever the mount
// point has been moved meanwhile (found by its mount id), lazily when it is
// busy, so that no test leaves a mount behind, and no later removal of the
// test's folders reaches through it into the mounted folder.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>
#include <algorithm>

namespace quarn::test {

class BindMount {
 public:
  // Mounts the folder `source` on `target` (a folder or file, made as a
  // folder when missing). why() is empty when it is mounted.
  BindMount(const std::filesystem::path& source, const std::filesystem::path& target) {
    std::error_code ec;
    if (!std::filesystem::exists(target, ec)) std::filesystem::create_directories(target, ec);
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      why_ = std::string("bind mount refused (needs root and mount): ") + std::strerror(errno);
      return;
    }
    struct statx sx {};
    if (::statx(AT_FDCWD, target.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) == 0 &&
        (sx.stx_mask & STATX_MNT_ID) != 0) {
      id_ = sx.stx_mnt_id;
    }
    at_ = target;
  }
  ~BindMount() { unmount(); }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;

  const std::string& why() const { return why_; }

  // The point of the mount of the id `id` as /proc/self/mountinfo gives it;
  // empty when there is no such mount.
  static std::filesystem::path point_of(std::uint64_t id) {
    std::ifstream info("/proc/self/mountinfo");
    for (std::string line; std::getline(info, line);) {
      std::istringstream fields(line);
      std::uint64_t at = 0;
      std::string parent, devices, root, point;
      if (!(fields >> at >> parent >> devices >> root >> point) || at != id) continue;
      return unescape(point);
    }
    return {};
  }

  // Where the mount is now (its point may have been moved with a folder that
  // holds it); empty once it is gone.
  std::filesystem::path where() const {
    if (at_.empty()) return {};
    if (id_ == 0) return at_;
    return point_of(id_);
  }

  void unmount() {
    const std::filesystem::path point = where();
    if (point.empty()) return;
    if (::umount2(point.c_str(), 0) != 0) ::umount2(point.c_str(), MNT_DETACH);
    at_.clear();
  }

 public:
  // mountinfo writes a space, tab, newline and backslash as \ooo.
  static std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\' && i + 3 < text.size()) {
        out += static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        out += text[i];
      }
    }
    return out;
  }

 private:
  std::filesystem::path at_;
  std::uint64_t id_ = 0;
  std::string why_;
};

// Unmounts, on destruction, whatever is mounted below the folder (the
// deepest first; lazily when busy): the mounts that a test's jobs made and
// left. Declared after what removes the folder, so it goes first.
class MountsBelow {
 public:
  explicit MountsBelow(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ~MountsBelow() {
    for (int round = 0; round < 8; ++round) {
      std::vector<std::string> points;
      std::ifstream info("/proc/self/mountinfo");
      for (std::string line; std::getline(info, line);) {
        std::istringstream fields(line);
        std::string id, parent, devices, root, point;
        if (!(fields >> id >> parent >> devices >> root >> point)) continue;
        point = BindMount::unescape(point);
        if (point.starts_with(folder_.string() + "/")) points.push_back(point);
      }
      if (points.empty()) return;
      std::sort(points.begin(), points.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
      for (const std::string& point : points) {
        if (::umount2(point.c_str(), 0) != 0) ::umount2(point.c_str(), MNT_DETACH);
      }
    }
  }
  MountsBelow(const MountsBelow&) = delete;
  MountsBelow& operator=(const MountsBelow&) = delete;

 private:
  std::filesystem::path folder_;
};

}  // namespace quarn::test
