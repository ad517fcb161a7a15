// A real disk file system that keeps no birth times, for a test: ext4 made
// with 128-byte inodes in a file of the temporary directory, loop-mounted on
// a temporary folder. It is unmounted (lazily, should something still be open
// in it) and its file removed when it goes, whatever the test did.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "process/process.hpp"
#include "support/files.hpp"

namespace quarn::test {

class NoBirthDisk {
 public:
  // The mounted file system of `megabytes`, or nothing with `why` set to
  // what was missing (root, a loop device, mkfs.ext4).
  static std::unique_ptr<NoBirthDisk> make(int megabytes, std::string& why) {
    if (::geteuid() != 0) {
      why = "needs root to mount a loop file system";
      return nullptr;
    }
    if (::access("/dev/loop-control", F_OK) != 0) {
      why = "needs loop devices (/dev/loop-control)";
      return nullptr;
    }
    std::unique_ptr<NoBirthDisk> disk(new NoBirthDisk);
    const std::filesystem::path image = disk->dir_.path / "image";
    disk->mount_ = disk->dir_.path / "mnt";
    std::filesystem::create_directory(disk->mount_);
    {
      const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      const bool sized = fd >= 0 && ::ftruncate(fd, off_t{megabytes} << 20) == 0;
      if (fd >= 0) ::close(fd);
      if (!sized) {
        why = "could not make the image file";
        return nullptr;
      }
    }
    const auto run = [&](std::vector<std::string> argv) {
      process::Options o;
      o.argv = std::move(argv);
      try {
        const process::Result r = process::run(o);
        if (r.status.success()) return true;
        why = o.argv[0] + " failed: " + r.err;
      } catch (const std::exception& e) {
        why = o.argv[0] + ": " + e.what();
      }
      return false;
    };
    if (!run({"mkfs.ext4", "-q", "-F", "-I", "128", "-i", "4096", image.string()})) return nullptr;
    if (!run({"mount", "-o", "loop", image.string(), disk->mount_.string()})) return nullptr;
    disk->mounted_ = true;
    return disk;
  }

  ~NoBirthDisk() {
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
  }
  NoBirthDisk(const NoBirthDisk&) = delete;
  NoBirthDisk& operator=(const NoBirthDisk&) = delete;

  // Its root.
  const std::filesystem::path& path() const { return mount_; }

 private:
  NoBirthDisk() = default;
  TempDir dir_;
  std::filesystem::path mount_;
  bool mounted_ = false;
};

// A process that makes and removes a file "lock" in each of the folders
// {folder}/d0 … {folder}/d11 of `at` every 2 ms, so their change times keep
// moving while the tree neither grows nor shrinks: a lock-file churner, as
// build tools leave behind. It ends once {folder} is gone (or after 2 min),
// and is killed when this goes. started() once it has made two rounds.
class LockChurner {
 public:
  LockChurner(const std::filesystem::path& at, const std::string& folder) : at_(at) {
    const std::string program =
        "$e = time + 120; $n = 0; while (time < $e && -d q(" + folder + ")) { for $i (0..11) {"
        " if (open(F, qq(>" + folder + "/d$i/lock))) { close(F); unlink(qq(" + folder + "/d$i/lock)); } }"
        " if (++$n == 2) { open(F, q(>started)); close(F); } select(undef, undef, undef, 0.002) }";
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(at.c_str()) != 0) ::_exit(1);
      ::execlp("perl", "perl", "-e", program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~LockChurner() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  LockChurner(const LockChurner&) = delete;
  LockChurner& operator=(const LockChurner&) = delete;
  bool started() const { return pid_ > 0 && std::filesystem::exists(at_ / "started"); }

 private:
  std::filesystem::path at_;
  pid_t pid_ = -1;
};

}  // namespace quarn::test
