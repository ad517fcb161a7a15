/*
 * Runs a private Docker daemon for one test program and answers client calls against it. start
 * checks the needed programs, makes a temporary root, forks the daemon into new network and mount
 * namespaces, polls until the client gets an answer, then builds and imports the test images from
 * a busybox root file system. Every client call goes through docker(), which points the client at
 * the socket under root_. pid_ is the state that launch, wait_until_ready and stop share: -1 means
 * there is no child to stop. A GoogleTest global environment keeps the one engine in a static
 * pointer before the tests and resets it after them.
 */
#include "docker/engine.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace quarn::test::docker {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDockerd = "/usr/sbin/dockerd";
constexpr const char* kDocker = "/usr/bin/docker";
constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr const char* kBusybox = "/bin/busybox";

// How long the engine may take to answer its first request, and to stop.
constexpr auto kStartLimit = 60s;
constexpr auto kStopLimit = 30s;

// Runs a program to its end (killed after `timeout`), its output captured.
process::Result run_for(std::vector<std::string> argv, std::chrono::milliseconds timeout,
                        std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
  process::Options options;
  options.argv = std::move(argv);
  options.env = std::move(env);
  options.timeout = timeout;
  return process::run(options);
}

// With no line feed, find returns npos and the whole text is kept.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// "exit status 1" or "signal 9" for a wait status.
std::string describe_wait(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

}  // namespace

// getline drops each line feed, and a last line without one is still kept, so "a\n\nb\n" gives
// "a", "", "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

Engine::Engine(fs::path root) : root_(std::move(root)) {}

Engine::~Engine() {
  // The daemon writes under root_, so it is stopped before the folder is removed.
  stop();
  std::error_code ec;
  fs::remove_all(root_, ec);
  if (ec) std::cerr << "warning: could not remove " << root_ << ": " << ec.message() << '\n';
}

std::unique_ptr<Engine> Engine::start() {
  const std::array<std::pair<const char*, const char*>, 4> needed = {{
      {kDockerd, "docker.io"},
      {kDocker, "docker.io"},
      {kBusybox, "busybox-static"},
      {kUnshare, "util-linux"},
  }};
  for (const auto& [program, package] : needed) {
    // The first program that is missing or not executable ends the start, before anything is
    // created.
    if (::access(program, X_OK) != 0) {
      throw Unavailable(std::string(program) + " is missing (Debian package " + package + ")");
    }
  }
  std::string templ = (fs::temp_directory_path() / "quarn-engine-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, hence the writable string buffer.
  if (::mkdtemp(templ.data()) == nullptr) {
    throw Unavailable("cannot create a temporary folder: " + std::string(std::strerror(errno)));
  }
  // From here on the destructor stops whatever was started and removes the folder.
  std::unique_ptr<Engine> engine(new Engine(templ));
  engine->launch();
  engine->wait_until_ready(kStartLimit);
  engine->import_images();
  return engine;
}

std::string Engine::host() const { return "unix://" + (root_ / "docker.sock").string(); }

void Engine::launch() {
  for (const char* dir : {"data", "exec", "bin", "client"}) fs::create_directory(root_ / dir);
  fs::create_symlink(kDocker, bin() / "docker");
  // An empty configuration file of its own, so /etc/docker/daemon.json of the
  // machine changes nothing.
  std::ofstream(root_ / "daemon.json") << "{}\n";

  // unshare gives the daemon its own network and mount namespaces, with private propagation so its
  // mounts do not spread back to the machine.
  const std::vector<std::string> args = {
      kUnshare, "--net", "--mount", "--propagation", "private", "--", kDockerd,
      "--config-file", (root_ / "daemon.json").string(),
      "--storage-driver", "vfs",
      "--data-root", (root_ / "data").string(),
      "--exec-root", (root_ / "exec").string(),
      "--pidfile", (root_ / "docker.pid").string(),
      "-H", host(),
      "--shutdown-timeout", "2"};
  // The argument array is built before fork, so the child only needs to call exec; execv takes
  // non-const pointers, hence const_cast.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const std::string log_path = (root_ / "daemon.log").string();
  // O_CLOEXEC closes these descriptors at exec, but the dup2 copies on 0, 1 and 2 do not carry the
  // flag, so only those survive into the daemon.
  const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log < 0 || null < 0) {
    const int err = errno;
    if (log >= 0) ::close(log);
    if (null >= 0) ::close(null);
    throw Unavailable("cannot open the engine's log: " + std::string(std::strerror(err)));
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The engine ends with this program, however it ends: a crashed or killed
    // test program leaves no engine behind.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent already died before prctl, the child was reparented and would never get the
    // signal, so it ends at once instead.
    if (::getppid() != parent) ::_exit(127);
    ::setsid();
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    // The signal mask is inherited across fork and exec, so it is cleared for the daemon.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals stay ignored across exec, so each is set back to its default; the calls for
    // the signals that cannot be changed just fail.
    for (int sig = 1; sig < 32; ++sig) ::signal(sig, SIG_DFL);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // errno is saved before close can overwrite it.
  const int err = errno;
  ::close(log);
  ::close(null);
  if (pid < 0) throw Unavailable("cannot start the engine: " + std::string(std::strerror(err)));
  pid_ = pid;
}

void Engine::wait_until_ready(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const fs::path socket = root_ / "docker.sock";
  while (true) {
    int status = 0;
    // With WNOHANG this returns pid_ only when the daemon has already ended; it is then reaped, so
    // pid_ becomes -1 and stop does nothing.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw Unavailable("the engine ended at once (" + describe_wait(status) + "): " + log_tail());
    }
    // The socket can exist before the daemon answers, so readiness needs a successful version
    // query, limited to 10 s.
    if (fs::exists(socket)) {
      const auto version = docker({"version", "--format", "{{.Server.Version}}"}, 10s);
      if (version.status.success()) return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      throw Unavailable("the engine did not answer within " + std::to_string(limit.count()) +
                        " s: " + log_tail());
    }
    std::this_thread::sleep_for(100ms);
  }
}

void Engine::import_images() {
  // The root file system: busybox and a link for each of its tools in /bin,
  // and the service's scripts.
  const fs::path rootfs = root_ / "image";
  fs::create_directories(rootfs / "bin");
  fs::create_directory(rootfs / "tmp");
  // Mode 1777: anyone may write in /tmp but only remove their own files.
  fs::permissions(rootfs / "tmp", fs::perms::all | fs::perms::sticky_bit);
  fs::copy_file(kBusybox, rootfs / "bin" / "busybox");
  const auto list = run_for({kBusybox, "--list"}, 30s);
  if (!list.status.success()) {
    throw Unavailable(std::string(kBusybox) + " --list failed: " + first_line(list.err));
  }
  for (const auto& tool : lines(list.out)) {
    // Skips the busybox entry itself, which is the copied file, and any name with a slash, which
    // cannot be a single link in bin.
    if (tool.empty() || tool == "busybox" || tool.find('/') != std::string::npos) continue;
    fs::create_symlink("busybox", rootfs / "bin" / tool);
  }
  const std::array<std::pair<const char*, const char*>, 3> scripts = {{
      // Answers every connection on its port with one line, once it is up.
      {"redis-server", "#!/bin/sh\nsleep 1\nexec nc -ll -p 6379 -e /bin/pong\n"},
      {"pong", "#!/bin/sh\necho PONG\n"},
      // "ping": PONG and success when the server answers.
      {"redis-cli", "#!/bin/sh\nr=$(nc 127.0.0.1 6379 </dev/null) && [ \"$r\" = PONG ] && echo PONG\n"},
  }};
  for (const auto& [name, text] : scripts) {
    std::ofstream(rootfs / "bin" / name) << text;
    fs::permissions(rootfs / "bin" / name, fs::perms::owner_all | fs::perms::group_read |
                                               fs::perms::group_exec | fs::perms::others_read |
                                               fs::perms::others_exec);
  }
  const fs::path tar = root_ / "image.tar";
  // Numeric owner 0 makes every file in the image root's, whatever user built the tree.
  const auto packed = run_for({"tar", "--numeric-owner", "--owner=0", "--group=0", "-C", rootfs.string(),
                               "-cf", tar.string(), "."},
                              60s);
  if (!packed.status.success()) throw Unavailable("tar of the image failed: " + first_line(packed.err));
  // One tar gives both images; only the service image gets a default command.
  for (const auto& import : std::vector<std::vector<std::string>>{
           {"import", tar.string(), kImage},
           {"import", "--change", "CMD [\"/bin/redis-server\"]", tar.string(), kServiceImage}}) {
    const auto imported = docker(import);
    if (!imported.status.success()) throw Unavailable("docker import failed: " + first_line(imported.err));
  }
  fs::remove_all(rootfs);
  fs::remove(tar);
  // A container must really run (a kernel without the namespaces or cgroups
  // it needs fails here).
  const auto probe = docker({"run", "--rm", kImage, "/bin/true"});
  if (!probe.status.success()) {
    throw Unavailable("a container does not run: " + first_line(probe.err));
  }
}

void Engine::stop() {
  // Returns at once when launch never forked or the daemon was already reaped.
  if (pid_ < 0) return;
  // Containers first: removed at once instead of waited for at shutdown.
  const auto all = docker({"ps", "-aq"}, 30s);
  if (all.status.success() && !all.out.empty()) {
    std::vector<std::string> rm = {"rm", "-f"};
    for (auto& id : lines(all.out)) rm.push_back(id);
    docker(rm, kStopLimit);
  }
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
  int status = 0;
  // waitpid returns 0 while the daemon runs; after kStopLimit of 50 ms polls it is killed and
  // waited for without limit.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      std::cerr << "warning: the Docker engine did not stop within 30 s; killed\n";
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  pid_ = -1;
}

std::string Engine::log_tail() const {
  const std::vector<std::string> all = lines(read_file(root_ / "daemon.log"));
  std::string out;
  // Keeps at most the last five lines: for eight lines it starts at index 3.
  const std::size_t from = all.size() > 5 ? all.size() - 5 : 0;
  for (std::size_t i = from; i < all.size(); ++i) out += "\n  " + all[i];
  return out.empty() ? "(the engine wrote nothing)" : out;
}

process::Result Engine::docker(std::vector<std::string> args, std::chrono::milliseconds timeout) const {
  args.insert(args.begin(), kDocker);
  // DOCKER_HOST names this daemon's socket and DOCKER_CONFIG the engine's own client folder, so
  // the user's client settings are not read.
  return run_for(std::move(args), timeout,
                 {{"DOCKER_HOST", host()},
                  {"DOCKER_CONFIG", (root_ / "client").string()},
                  {"DOCKER_CONTEXT", std::nullopt}});
}

std::vector<std::string> Engine::names(std::vector<std::string> args) const {
  const auto r = docker(std::move(args));
  // Failures here throw runtime_error rather than Unavailable, since these calls come from tests
  // once the engine runs.
  if (!r.status.success()) throw std::runtime_error("docker failed: " + r.err);
  return lines(r.out);
}

std::vector<std::string> Engine::containers() const {
  return names({"ps", "-a", "--format", "{{.Names}}"});
}

std::vector<std::string> Engine::networks() const {
  std::vector<std::string> out;
  for (auto& name : names({"network", "ls", "--format", "{{.Name}}"})) {
    // The three networks every daemon creates are left out, so a clean engine lists none.
    if (name != "bridge" && name != "host" && name != "none") out.push_back(name);
  }
  return out;
}

std::vector<std::string> Engine::volumes() const {
  return names({"volume", "ls", "--format", "{{.Name}}"});
}

// --- The program's engine -------------------------------------------------

namespace {

// Function-local statics are made on first use, so they exist before the environment registered at
// static initialisation uses them.
std::unique_ptr<Engine>& the_engine() {
  static std::unique_ptr<Engine> engine;
  return engine;
}

std::string& the_reason() {
  // The default reason is reported if the environment's SetUp never ran.
  static std::string reason = "the Docker engine was not started";
  return reason;
}

class EngineEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    try {
      the_engine() = Engine::start();
    } catch (const std::exception& e) {
      // Every test then skips itself with this reason (a skip here would
      // report the tests as passed).
      the_reason() = std::string("no Docker engine here: ") + e.what();
      std::cerr << the_reason() << '\n';
    }
  }
  // Resetting the pointer runs the destructor after the last test, also when tests failed.
  void TearDown() override { the_engine().reset(); }
};

// Registered at static initialisation, so GoogleTest runs SetUp before any test; GoogleTest takes
// ownership of the object.
[[maybe_unused]] testing::Environment* const kEnvironment =
    testing::AddGlobalTestEnvironment(new EngineEnvironment);

}  // namespace

Engine* engine() { return the_engine().get(); }
const std::string& unavailable_reason() { return the_reason(); }

}  // namespace quarn::test::docker
