// A private Docker engine for the tests of this folder.
//
// The engine is Debian's dockerd, started by the test program itself in
// network and mount namespaces of its own (so its bridges, firewall rules and
// mounts never touch the machine's, and several test programs can each run
// one at the same time), with the vfs storage driver and every folder it
// writes under one temporary folder:
//   ROOT/data ROOT/exec ROOT/docker.pid ROOT/docker.sock ROOT/daemon.log
// The client is Debian's /usr/bin/docker pointed at it with DOCKER_HOST; ROOT/bin
// holds a `docker` link to it, to be put first on PATH for programs under test.
//
// The images are imported from a tar of a tiny root file system (/bin/busybox
// from busybox-static and a link for each of its tools); nothing is ever
// pulled. kServiceImage runs a stand-in key-value server by default.
//
// Each test program gets one engine through a GoogleTest global environment:
// started before the first test, stopped and its folder removed after the last
// one, also when tests fail. When it cannot be started (packages missing, no
// privileges, kernel features missing) every test is skipped with the reason;
// the start is time-limited, so the program never hangs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "process/process.hpp"
#include "support/files.hpp"

namespace quarn::test::docker {

// The image of the tests' jobs. The names carry the prefix of images that exist
// only on the runner's machine, so the runner never pulls them.
inline constexpr const char* kImage = "quarn-prepared:busybox";
// The same file system, started without a command: a server that answers
// "PONG" to every connection on port 6379, a second after it started; its
// `redis-cli ping` prints PONG and succeeds once the server answers. Its name
// holds "redis", so the runner picks that port and health check for it.
inline constexpr const char* kServiceImage = "quarn-prepared:redis";

class Engine {
 public:
  // Starts an engine and imports the images. Throws Unavailable with the reason
  // when that is not possible here; nothing is left behind then.
  static std::unique_ptr<Engine> start();
  ~Engine();  // stops the engine and removes its folder
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  class Unavailable : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  const std::filesystem::path& root() const { return root_; }
  // "unix://ROOT/docker.sock", the value of DOCKER_HOST.
  std::string host() const;
  // The folder holding `docker` (the engine's client) alone.
  std::filesystem::path bin() const { return root_ / "bin"; }

  // Runs `docker ARGS…` against this engine (at most `timeout`, then killed),
  // its output captured.
  process::Result docker(std::vector<std::string> args,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  // Names printed by `docker ps -a`, `docker network ls` and `docker volume
  // ls`, one per entry (the engine's own default networks left out).
  std::vector<std::string> containers() const;
  std::vector<std::string> networks() const;
  std::vector<std::string> volumes() const;

 private:
  explicit Engine(std::filesystem::path root);
  void launch();
  void wait_until_ready(std::chrono::seconds limit);
  void import_images();
  void stop();
  std::string log_tail() const;
  std::vector<std::string> names(std::vector<std::string> args) const;

  std::filesystem::path root_;
  pid_t pid_ = -1;  // the daemon, a child of this process; -1 once reaped
};

// The engine of this test program, or nullptr when it could not be started;
// `unavailable_reason()` then says why.
Engine* engine();
const std::string& unavailable_reason();

// Tests that need the engine: skipped with the reason when there is none.
class EngineTest : public testing::Test {
 protected:
  void SetUp() override {
    if (engine() == nullptr) GTEST_SKIP() << unavailable_reason();
  }
  Engine& docker_engine() { return *engine(); }
};

// The lines of a text, without their line feeds; no empty last entry.
std::vector<std::string> lines(const std::string& text);
using test::read_file;

}  // namespace quarn::test::docker
