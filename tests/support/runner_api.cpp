/*
 * Serves the runner's routes of a fake forge under one fixed runner id and counts what the runner
 * sent, and starts quarn (or a driver around it) as a background process whose exit and output
 * files a test watches. The claim route pops the job queue under the mutex. If claims are held, it
 * first blocks on a latch that release_claims or the destructor raises. Each queued job adds its
 * own status, log and artifact routes. The counting methods rescan the forge's recorded requests
 * on every call. BackgroundRun gives the child a session of its own, so wait and the destructor
 * can kill its whole group.
 */
#include "support/runner_api.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "runner/config.hpp"
#include "support/wait.hpp"

namespace quarn::test {

namespace {

const std::string kRunnerId = "r-1";
const std::string kApi = "/api/v1/runners/";

}  // namespace

FakeRunnerApi::FakeRunnerApi() : release_(std::make_unique<sync::Latch>()) {
  empty_claim_ = [](const Request&) { return Reply::empty(204); };
  forge_.on("POST", kApi + kRunnerId + "/heartbeat", [this](const Request&) {
    std::lock_guard<std::mutex> lock(mutex_);
    return Reply::empty(heartbeat_status_);
  });
  // holding_ is read under the lock, but the wait happens outside it, so hold, release and the
  // other routes are not blocked while a claim hangs; the wait is capped at 60 s.
  forge_.on("POST", kApi + kRunnerId + "/jobs/claim", [this](const Request& r) {
    sync::Latch* release = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (holding_) release = release_.get();
    }
    if (release != nullptr) release->wait_for(std::chrono::seconds(60));
    FakeForge::Handler empty;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!jobs_.empty()) {
        nlohmann::json job = std::move(jobs_.front());
        jobs_.pop_front();
        // The oldest job goes first, so jobs come out in the order they were queued.
        return Reply::json(200, nlohmann::json{{"job", job}}.dump());
      }
      // The handler is copied under the lock and called after the lock is dropped, so a handler
      // that itself calls a locked method does not deadlock.
      empty = empty_claim_;
    }
    return empty(r);
  });
  forge_.on("DELETE", kApi + kRunnerId, Reply::empty(204));
}

// Lets a claim that is still held return at once rather than after its 60 s wait while the forge
// shuts down.
FakeRunnerApi::~FakeRunnerApi() { release_->raise(); }

void FakeRunnerApi::queue_job(nlohmann::json job) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A job without a string "id" has its routes registered under "unknown".
  const std::string id = job.contains("id") && job["id"].is_string() ? job["id"].get<std::string>() : "unknown";
  jobs_.push_back(std::move(job));
  forge_.on("PATCH", kApi + "jobs/" + id + "/status", Reply::empty(204));
  forge_.on("POST", kApi + "jobs/" + id + "/logs", Reply::empty(204));
  forge_.on("POST", kApi + "jobs/" + id + "/artifacts", Reply::json(201, "{}"));
}

void FakeRunnerApi::on_empty_claim(FakeForge::Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  empty_claim_ = std::move(handler);
}

void FakeRunnerApi::hold_claims() {
  std::lock_guard<std::mutex> lock(mutex_);
  holding_ = true;
}

void FakeRunnerApi::release_claims() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared before the latch is raised, so claims arriving from now on skip the wait.
    holding_ = false;
  }
  release_->raise();
}

void FakeRunnerApi::heartbeat_status(int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  heartbeat_status_ = status;
}

std::string FakeRunnerApi::config_text(std::uint32_t parallel, std::uint64_t heartbeat_ms,
                                       const std::string& work_dir) const {
  runner::RunnerConfig cfg;
  // The server URL is given with a trailing slash.
  cfg.server_url = url() + "/";
  cfg.runner_id = kRunnerId;
  cfg.runner_token = "rtok";
  cfg.name = "box";
  cfg.work_dir = work_dir;
  cfg.parallel = parallel;
  cfg.heartbeat_interval_ms = heartbeat_ms;
  return cfg.to_text();
}

std::vector<std::string> FakeRunnerApi::statuses(const std::string& job_id) const {
  std::vector<std::string> out;
  for (const Request& r : forge_.requests()) {
    // Bodies are kept as raw text, in order of arrival.
    if (r.method == "PATCH" && r.path() == kApi + "jobs/" + job_id + "/status") out.push_back(r.body);
  }
  return out;
}

std::vector<std::string> FakeRunnerApi::log_lines(const std::string& job_id) const {
  std::vector<std::string> out;
  for (const Request& r : forge_.requests()) {
    if (r.method != "POST" || r.path() != kApi + "jobs/" + job_id + "/logs") continue;
    // A body that is not JSON, or a batch without "lines", throws here.
    const nlohmann::json batch = nlohmann::json::parse(r.body);
    for (const auto& l : batch.at("lines")) out.push_back(l.get<std::string>());
  }
  return out;
}

std::size_t FakeRunnerApi::heartbeats() const {
  std::size_t n = 0;
  // The bool adds 0 or 1, and a request of any method counts.
  for (const Request& r : forge_.requests()) n += r.path() == kApi + kRunnerId + "/heartbeat";
  return n;
}

std::size_t FakeRunnerApi::claims() const {
  std::size_t n = 0;
  for (const Request& r : forge_.requests()) n += r.path() == kApi + kRunnerId + "/jobs/claim";
  return n;
}

std::size_t FakeRunnerApi::deregistrations() const {
  std::size_t n = 0;
  for (const Request& r : forge_.requests()) n += r.method == "DELETE" && r.path() == kApi + kRunnerId;
  return n;
}

// Each search starts just after the previous match. With text "ab", the parts {"a","b"} pass, but
// {"b","a"} fail at "a". Only the first part that is not found is reported.
void expect_in_order(const std::string& text, const std::vector<std::string>& parts) {
  std::size_t from = 0;
  for (const std::string& part : parts) {
    const std::size_t at = text.find(part, from);
    if (at == std::string::npos) {
      ADD_FAILURE() << "missing, or not after the parts before it: \"" << part << "\"\nin:\n" << text;
      return;
    }
    from = at + part.size();
  }
}

namespace {

std::vector<std::string> quarn_with(const std::vector<std::string>& args) {
  // The quarn binary comes first, then the arguments as given.
  std::vector<std::string> argv{QUARN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

BackgroundRun::BackgroundRun(const CliEnv& env, const std::vector<std::string>& args, const RunOptions& options)
    : BackgroundRun(env, Program{quarn_with(args)}, options) {}

BackgroundRun::BackgroundRun(const CliEnv& env, Program program, const RunOptions& options) {
  static int counter = 0;
  // Numbers the runs so each gets its own files in the home: the first writes bg-1.out and
  // bg-1.err.
  const std::string tag = std::to_string(++counter);
  out_path_ = env.home() / ("bg-" + tag + ".out");
  err_path_ = env.home() / ("bg-" + tag + ".err");
  std::vector<std::string>& argv_s = program.argv;
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env.environment(options)) env_s.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  // These pointers point into argv_s and env_s, which outlive the execve in the child.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The working directory defaults to the home.
  const std::string cwd = options.cwd.value_or(env.home()).string();
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Every descriptor opened above is close-on-exec. The copies dup2 makes are not, so only 0, 1
  // and 2 reach the program.
  pid_ = ::fork();
  // setsid makes the child the leader of a new group whose id is pid_, and that group is what
  // kill(-pid_) reaches.
  if (pid_ == 0) {
    ::setsid();
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // A failed chdir exits with 127, the same as a failed execve.
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in);
  ::close(out);
  ::close(err);
}

BackgroundRun::Program with_grace_period(std::chrono::milliseconds grace, const std::vector<std::string>& args) {
  // The driver comes first, then the grace in milliseconds as its first argument, then quarn's
  // arguments.
  std::vector<std::string> argv{QUARN_RUNNER_START_DRIVER, std::to_string(grace.count())};
  argv.insert(argv.end(), args.begin(), args.end());
  return {argv};
}

BackgroundRun::~BackgroundRun() {
  // Kills only when wait has not already collected a status.
  if (!status_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// A positive pid reaches quarn alone, not the rest of its group.
void BackgroundRun::signal(int sig) const { ::kill(pid_, sig); }

int BackgroundRun::wait(std::chrono::milliseconds timeout) {
  // The status is cached, so later calls return it without waiting again.
  if (status_) return *status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int ws = 0;
  // WNOHANG returns 0 while the child still runs; the loop polls every 20 ms.
  while (::waitpid(pid_, &ws, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "quarn did not end in time\n--- stderr ---\n" << err();
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &ws, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Whatever the run left in its process group goes with it.
  ::kill(-pid_, SIGKILL);
  // An exit(3) gives 3; death by SIGTERM (15) gives 143.
  status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return *status_;
}

namespace {

// True once the file holds the text (false when the time passed first).
bool wait_for_text(const std::filesystem::path& path, const std::string& text,
                   std::chrono::milliseconds timeout) {
  // The whole file is reread on each poll.
  return wait_until([&] { return read_bytes(path).find(text) != std::string::npos; }, timeout);
}

}  // namespace

bool BackgroundRun::wait_for_err(const std::string& text, std::chrono::milliseconds timeout) const {
  return wait_for_text(err_path_, text, timeout);
}

bool BackgroundRun::wait_for_out(const std::string& text, std::chrono::milliseconds timeout) const {
  return wait_for_text(out_path_, text, timeout);
}

std::optional<RunnerUser> unprivileged_runner_user() {
  RunnerUser user{::getuid(), ::getgid(), {}};
  // A test that is not root runs the runner as itself, with no prefix.
  if (user.uid != 0) return user;
  const passwd* nobody = ::getpwnam("nobody");
  // As root, dropping to nobody needs setpriv; without it there is no user to offer.
  if (nobody == nullptr || !std::filesystem::exists("/usr/bin/setpriv")) return std::nullopt;
  user.uid = nobody->pw_uid;
  user.gid = nobody->pw_gid;
  user.prefix = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user.uid),
                 "--regid=" + std::to_string(user.gid), "--clear-groups"};
  return user;
}

void chown_tree(const std::filesystem::path& top, uid_t uid, gid_t gid) {
  // lchown changes a link itself, and the directory iterator does not follow directory links by
  // default. ASSERT_EQ returns on the first failure, so the rest of the tree is left unchanged.
  ASSERT_EQ(::lchown(top.c_str(), uid, gid), 0) << top;
  for (const auto& e : std::filesystem::recursive_directory_iterator(top)) {
    ASSERT_EQ(::lchown(e.path().c_str(), uid, gid), 0) << e.path();
  }
}

// Rereads the whole file on each call.
std::string BackgroundRun::out() const { return read_bytes(out_path_); }
std::string BackgroundRun::err() const { return read_bytes(err_path_); }

}  // namespace quarn::test
