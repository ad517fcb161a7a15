// A FUSE file system whose server answers its first request (FUSE_INIT) and
// then nothing, as a network file system whose server went down: whatever
// asks it anything (a synced stat, an open, a read) waits until the
// connection is aborted. Served straight on /dev/fuse, no library.
//
//   test::DeadFuse fuse(dir / "top" / "mnt");
//   if (!fuse.why().empty()) GTEST_SKIP() << fuse.why();
//   const test::Watchdog watchdog(fuse, std::chrono::seconds(60));
//   ... the code under test must return without waiting on it ...
//   EXPECT_FALSE(watchdog.fired());
//
// The connection is aborted (the device closed) and the mount detached when
// it goes, so that nothing of a test waits on it for ever; the watchdog does
// the same earlier, should the code under test wait on it.
#pragma once

#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/mounts.hpp"

namespace quarn::test {

class DeadFuse {
 public:
  // Mounts it on `point` (a folder, made when missing); why() is empty when
  // it is mounted and has answered FUSE_INIT.
  explicit DeadFuse(const std::filesystem::path& point) : point_(point) {
    if (::geteuid() != 0) {
      why_ = "needs root to mount a FUSE file system";
      return;
    }
    std::error_code ec;
    std::filesystem::create_directories(point, ec);
    fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
      why_ = std::string("needs /dev/fuse: ") + std::strerror(errno);
      return;
    }
    const std::string options = "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0";
    if (::mount("quarn-dead", point.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      why_ = std::string("FUSE mount refused: ") + std::strerror(errno);
      close_device();
      return;
    }
    mounted_ = true;
    // Told without asking the file system: its mount id and its connection.
    struct statx sx {};
    if (::statx(AT_FDCWD, point.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_MNT_ID, &sx) == 0) {
      id_ = sx.stx_mnt_id;
      connection_ = "/sys/fs/fuse/connections/" + std::to_string((sx.stx_dev_major << 20) | sx.stx_dev_minor);
    }
    if (!answer_init()) {
      why_ = "the FUSE connection did not start";
      close_device();
    }
  }
  ~DeadFuse() {
    abort();
    if (!mounted_) return;
    const std::filesystem::path at = where();
    ::umount2(at.empty() ? point_.c_str() : at.c_str(), MNT_DETACH);
  }
  DeadFuse(const DeadFuse&) = delete;
  DeadFuse& operator=(const DeadFuse&) = delete;

  const std::string& why() const { return why_; }

  // Ends the connection: whatever waits on it returns (ENOTCONN); the mount
  // stays until the destructor detaches it. A child process that holds the
  // device too cannot keep it: the connection's own switch is thrown first.
  void abort() {
    if (!connection_.empty()) {
      const int fd = ::open((connection_ + "/abort").c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(fd, "1", 1);
        ::close(fd);
      }
    }
    close_device();
  }

  // Where the mount is now (its point may have been moved with a folder that
  // holds it), found by its mount id; empty when it cannot be told.
  std::filesystem::path where() const {
    if (id_ == 0) return {};
    return BindMount::point_of(id_);
  }

 private:
  bool answer_init() {
    std::vector<char> request(FUSE_MIN_READ_BUFFER + 4096);
    const ssize_t n = ::read(fd_, request.data(), request.size());
    if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return false;
    fuse_in_header in{};
    std::memcpy(&in, request.data(), sizeof in);
    if (in.opcode != FUSE_INIT) return false;
    struct {
      fuse_out_header header;
      fuse_init_out init;
    } reply{};
    reply.header.len = sizeof reply;
    reply.header.unique = in.unique;
    reply.init.major = FUSE_KERNEL_VERSION;
    reply.init.minor = FUSE_KERNEL_MINOR_VERSION;
    reply.init.max_write = 4096;
    reply.init.max_readahead = 4096;
    reply.init.time_gran = 1;
    return ::write(fd_, &reply, sizeof reply) == static_cast<ssize_t>(sizeof reply);
  }
  void close_device() {
    const int fd = fd_exchange();
    if (fd >= 0) ::close(fd);
  }
  int fd_exchange() {
    std::lock_guard<std::mutex> lock(mutex_);
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  std::filesystem::path point_;
  std::uint64_t id_ = 0;
  std::string connection_;  // its folder in /sys/fs/fuse/connections
  std::mutex mutex_;
  int fd_ = -1;
  bool mounted_ = false;
  std::string why_;
};

// Aborts a DeadFuse's connection if the test is still going after `limit`,
// so that code that waits on it fails the test instead of holding it for
// ever. Not a measure of speed: the limit is far beyond anything the code
// under test takes when it does not wait.
class Watchdog {
 public:
  Watchdog(DeadFuse& fuse, std::chrono::seconds limit)
      : thread_([this, &fuse, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            fired_ = true;
            fuse.abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  bool fired() const { return fired_.load(); }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

}  // namespace quarn::test
