/*
 * Runs jobs through executor::execute, either bare on the host or in a container through the
 * docker client. Each test checks exit codes, the lines sent to the job log, the text printed on
 * standard error, and which docker calls were made. run_job wraps one execute call: it records the
 * log in a LogSink, captures standard error, and flushes the reporter before reading the sink, so
 * lines still buffered are counted. Jobs built by bare share one work folder and one job folder,
 * each made once per test process. test::FakeDocker records each call's arguments, environment and
 * standard input.
 */
#include "runner/executor.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "process/process.hpp"
#include "runner_support.hpp"
#include "support/forked.hpp"

namespace quarn::runner::executor {
namespace {

using Lines = std::vector<std::string>;
using test::TempDir;

// One run's result: the exit code, the job log lines in order, and the runner's standard-error
// text.
struct JobRun {
  int code = -1;
  Lines log;
  std::string err;
};

JobRun run_job(const Job& job) {
  auto sink = std::make_shared<test::LogSink>();
  LogReporter log = test::recording_reporter(sink);
  JobRun r;
  r.err = test::capture_stderr([&] { r.code = execute(job, log); });
  log.flush();
  r.log = sink->lines();
  return r;
}

// The work folder of the tests' jobs, and their private folder in it.
const std::filesystem::path& work_dir() {
  // A function-local static, so the folder is made on first use and is shared by every test until
  // the process ends.
  static const TempDir work;
  return work.path;
}

const std::filesystem::path& job_folder() {
  // Made once, with its parents, inside the shared work folder. Tests that look for job.env or the
  // Docker configuration look in this same place.
  static const std::filesystem::path folder = [] {
    std::filesystem::path p = work_dir() / ".jobs" / "j1";
    std::filesystem::create_directories(p);
    return p;
  }();
  return folder;
}

// A job with no image, which execute runs on the host. Its container name is quarn-ci-job-j1-2,
// which the docker tests expect, and its scope carries runner id r1 and the shared folders.
Job bare(const std::string& command, const std::filesystem::path& ws) {
  Job job;
  job.command = command;
  job.workspace = ws;
  job.container_name = container_name("j1", 2);
  job.scope = {"r1", job_folder(), nullptr, work_dir()};
  return job;
}

// Whether the process is gone (or a zombie waiting for init), waiting up to 10 s.
bool gone(pid_t pid) {
  // Polls /proc/<pid>/stat up to 1000 times, 10 ms apart. The state letter comes two bytes after
  // the last ')' because the command name inside the parentheses may hold ')' itself. An empty
  // read means the process entry is gone.
  for (int i = 0; i < 1000; ++i) {
    const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ExecuteBare, ExitCodes) {
  TempDir ws;
  struct Case {
    std::string command;
    int code;
  };
  const std::vector<Case> cases = {
      {"true", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -9 $$", 1},
      {"echo x; exit 0 # a comment", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(run_job(bare(c.command, ws.path)).code, c.code);
  }
}

TEST(ExecuteBare, StreamsBothOutputsWithTheJobVariables) {
  TempDir ws;
  test::ScopedEnv runner_var("QUARN_TEST_RUNNER_VAR", "from the runner");
  Job job = bare(
      "echo \"ws=$QUARN_WORKSPACE pwd=$(pwd) ci=$CI/$QUARN_CI\"; echo \"secret=$SECRET\" >&2;"
      "echo \"runner=$QUARN_TEST_RUNNER_VAR\"; echo; echo '  '; read x; echo \"stdin=$?\"",
      ws.path);
  job.env = {{"CI", "false"}, {"SECRET", "s3"}, {"QUARN_WORKSPACE", "/elsewhere"}};
  JobRun r = run_job(job);
  EXPECT_EQ(r.code, 0);
  const std::string ws_text = ws.path.string();
  Lines expected_out = {"ws=" + ws_text + " pwd=" + ws_text + " ci=true/true", "runner=from the runner",
                        "  ", "stdin=1"};
  Lines out;
  // Standard-error lines reach the same log with no fixed order against standard output, so the
  // secret line is taken out and counted once.
  for (const auto& l : r.log) {
    if (l != "secret=s3") out.push_back(l);
  }
  EXPECT_EQ(out, expected_out);
  EXPECT_EQ(std::count(r.log.begin(), r.log.end(), "secret=s3"), 1);
  // The runner's standard error gets one Executing line with the command; the job's output goes
  // only to the log.
  EXPECT_EQ(r.err, "Executing (bare): " + job.command + "\n");
}

TEST(ExecuteBare, InvalidUtf8AndLongLinesDoNotStopTheReader) {
  TempDir ws;
  JobRun r = run_job(bare(
      "printf 'a\\377b\\n'; head -c 2500000 /dev/zero | tr '\\0' x; printf '\\nafter\\n'", ws.path));
  EXPECT_EQ(r.code, 0);
  ASSERT_EQ(r.log.size(), 5u);
  EXPECT_EQ(r.log[0], "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(r.log[1], std::string(kMaxLineBytes, 'x'));
  EXPECT_EQ(r.log[2], std::string(kMaxLineBytes, 'x'));
  EXPECT_EQ(r.log[3], std::string(2500000 - 2 * kMaxLineBytes, 'x'));
  EXPECT_EQ(r.log[4], "after");
}

TEST(ExecuteBare, TimeOutKillsTheWholeGroup) {
  TempDir ws;
  // The background sleep is in the job's process group, so killing the group on time-out ends it
  // too. Its pid is written to bg.pid in the workspace, the job's current folder.
  Job job = bare("sleep 60 & echo $! > bg.pid; echo started; wait", ws.path);
  job.timeout_seconds = 2;
  JobRun r = run_job(job);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.log, (Lines{"started", "Job timed out, killed"}));
  const std::string pid_text = test::read_file(ws.path / "bg.pid");
  ASSERT_FALSE(pid_text.empty());
  const pid_t bg = std::stoi(pid_text);
  EXPECT_TRUE(gone(bg));
}

TEST(ExecuteBare, OutputHeldOpenByABackgroundProcessKeepsTheJobRunning) {
  TempDir ws;
  // The shell exits at once, but the background subshell keeps the output pipe open, so the job
  // runs until the time-out kills the group and gives 1.
  Job job = bare("(sleep 60; echo late) & echo shell done", ws.path);
  job.timeout_seconds = 2;
  JobRun r = run_job(job);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.log, (Lines{"shell done", "Job timed out, killed"}));
}

TEST(ExecuteBare, TimeOutZeroLeavesNoTime) {
  TempDir ws;
  Job job = bare("sleep 5", ws.path);
  // A time-out of zero kills the job at once, so sleep 5 ends with 1.
  job.timeout_seconds = 0;
  EXPECT_EQ(run_job(job).code, 1);
  // A time-out too large to count is none.
  job.command = "exit 4";
  job.timeout_seconds = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(run_job(job).code, 4);
}

TEST(ExecuteBare, MissingWorkspaceIsAStartError) {
  TempDir ws;
  auto sink = std::make_shared<test::LogSink>();
  LogReporter log = test::recording_reporter(sink);
  try {
    // A missing workspace makes spawning fail with a SpawnError carrying the OS error text, and
    // nothing reaches the job log.
    test::capture_stderr([&] { execute(bare("true", ws.path / "missing"), log); });
    ADD_FAILURE() << "no error";
  } catch (const process::SpawnError& e) {
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
  }
  log.flush();
  EXPECT_TRUE(sink->lines().empty());
}

TEST(ExecuteBare, AnEndThatCannotBeKnownIsAProcessError) {
  TempDir ws;
  const std::string text = test::text_from_child([&] {
    // With SIGCHLD ignored the kernel reaps the job itself: its status is lost.
    ::signal(SIGCHLD, SIG_IGN);
    auto sink = std::make_shared<test::LogSink>();
    LogReporter log = test::recording_reporter(sink);
    std::string out;
    try {
      // When waiting for the job fails, execute throws an Error. Its message and then the logged
      // lines are joined into one text.
      test::capture_stderr([&] { out = "code " + std::to_string(execute(bare("echo hi", ws.path), log)); });
    } catch (const Error& e) {
      out = e.what();
    }
    for (const auto& line : sink->lines()) out += "\n" + line;
    return out;
  });
  // The job's output was still flushed before the error.
  EXPECT_EQ(text, "process error: No child processes (os error 10)\nhi");
}

// ---- Docker ----------------------------------------------------------------------

std::string wrapper(const std::string& command) {
  // The script the container's /bin/sh -c runs. The command sits on its own lines in a subshell,
  // so a trailing # comment cannot hide what follows. After it, /workspace is given back to this
  // process's uid and gid, with errors ignored, and the script exits with the command's code.
  return "(\n" + command + "\n)\n_exit_code=$?\nchown -R " + std::to_string(::getuid()) + ":" +
         std::to_string(::getgid()) + " /workspace 2>/dev/null || true\nexit $_exit_code";
}

TEST(ExecuteDocker, RunArgumentsKeepValuesOutOfTheCommandLine) {
  test::FakeDocker docker;
  TempDir ws;
  // Values never appear in the argument list. A client-read variable such as PATH goes into
  // job.env in the job folder, another variable is passed as -e NAME with its value in the
  // client's environment, and CI, QUARN_CI and QUARN_WORKSPACE are given as literal pairs.
  Job job = bare("echo \"token=$API_TOKEN ci=$CI\" # ends in a comment", ws.path);
  job.image = "alpine:3";
  job.network = "quarn-ci-j1";
  job.env = {{"API_TOKEN", "s3cret"}, {"CI", "false"}, {"PATH", "/job/bin"}};
  JobRun r = run_job(job);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.log, (Lines{"Pulling image: alpine:3", "token=s3cret ci=true"}));
  EXPECT_EQ(r.err, "Executing (docker): alpine:3 \u2014 " + job.command +
                       "\nPulling image: alpine:3\nImage ready: alpine:3\n");
  const auto calls = docker.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].argv, (Lines{"pull", "alpine:3"}));
  EXPECT_EQ(calls[1].argv,
            (Lines{"run", "--rm", "--name", "quarn-ci-job-j1-2", "--label", "quarn.runner-id=r1",
                   "--add-host=host.docker.internal:host-gateway", "--network", "quarn-ci-j1", "-e",
                   "API_TOKEN", "--env-file", (job_folder() / "job.env").string(), "-e", "CI=true", "-e",
                   "QUARN_CI=true", "-e", "QUARN_WORKSPACE=/workspace", "-v", ws.path.string() + ":/workspace",
                   "-w", "/workspace", "alpine:3", "/bin/sh", "-c", wrapper(job.command)}));
  // A variable the client reads itself reaches the container through a file
  // only the runner can read.
  EXPECT_EQ(test::read_file(job_folder() / "job.env"), "PATH=/job/bin\n");
  EXPECT_EQ(calls[1].env.at("API_TOKEN"), "s3cret");
  // The client keeps the runner's PATH, so the job's PATH reaches only the container.
  EXPECT_NE(calls[1].env.at("PATH"), "/job/bin");
  // With no registry login there is no DOCKER_CONFIG for the job.
  EXPECT_EQ(calls[1].env.count("DOCKER_CONFIG"), 0u);
  // After the run, the container is removed by name with rm -f.
  EXPECT_EQ(calls[2].argv, (Lines{"rm", "-f", "quarn-ci-job-j1-2"}));
}

TEST(ExecuteDocker, AClientVariableWithALineFeedFailsTheJob) {
  test::FakeDocker docker;
  TempDir ws;
  Job job = bare("true", ws.path);
  job.image = "quarn-prepared:x";
  // The env file holds one variable per line, so a line feed in such a value fails with an Error
  // before any docker call.
  job.env = {{"HTTPS_PROXY", "http://a\nb"}};
  try {
    run_job(job);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "job variable HTTPS_PROXY cannot hold a line feed");
  }
  EXPECT_TRUE(docker.calls().empty());
}

TEST(ExecuteDocker, ServerTextOnStandardErrorIsFiltered) {
  test::FakeDocker docker;
  TempDir ws;
  // Command, image and registry come from the server; the job log keeps them as they are.
  Job job = bare("true # \x1b]0;title\x07", ws.path);
  job.image = "reg.x\x1b[2J/app";
  job.env = {{"QUARN_REGISTRY", "reg.x\x1b[2J"}, {"QUARN_REGISTRY_TOKEN", "t"}};
  JobRun r = run_job(job);
  EXPECT_EQ(r.code, 0);
  // On standard error, control bytes from server text show in caret form, while the job log keeps
  // the bytes unchanged; bare jobs are filtered the same way.
  EXPECT_EQ(r.err,
            "Executing (docker): reg.x^[[2J/app \u2014 true # ^[]0;title^G\n"
            "Logging in to registry: reg.x^[[2J\nRegistry login succeeded\n"
            "Pulling image: reg.x^[[2J/app\nImage ready: reg.x^[[2J/app\n");
  EXPECT_EQ(r.log, (Lines{"Logging in to registry: reg.x\x1b[2J", "Pulling image: reg.x\x1b[2J/app"}));

  JobRun on_host = run_job(bare("true # \x1b[2J", ws.path));
  EXPECT_EQ(on_host.err, "Executing (bare): true # ^[[2J\n");
}

TEST(ExecuteDocker, RegistryLoginThroughStandardInputInAFolderOfTheJob) {
  test::FakeDocker docker;
  TempDir ws;
  Job job = bare("true", ws.path);
  job.image = "registry.example:5000/acme/app:1";
  job.env = {{"QUARN_REGISTRY", "registry.example:5000"}, {"QUARN_REGISTRY_TOKEN", "tk"}};
  JobRun r = run_job(job);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.log, (Lines{"Logging in to registry: registry.example:5000",
                          "Pulling image: registry.example:5000/acme/app:1"}));
  EXPECT_NE(r.err.find("Registry login succeeded\n"), std::string::npos);
  const auto calls = docker.calls();
  ASSERT_EQ(calls.size(), 4u);
  // The token goes through standard input and never through arguments, and the user defaults to
  // quarn. Every call of the job, including the final rm, uses the same DOCKER_CONFIG folder.
  EXPECT_EQ(calls[0].argv,
            (Lines{"login", "registry.example:5000", "-u", "quarn", "--password-stdin"}));
  EXPECT_EQ(calls[0].stdin_text, "tk");
  const std::string config = calls[0].env.at("DOCKER_CONFIG");
  EXPECT_EQ(calls[1].argv[0], "pull");
  EXPECT_EQ(calls[2].argv[0], "run");
  for (const auto& c : calls) EXPECT_EQ(c.env.at("DOCKER_CONFIG"), config) << c.joined();
  EXPECT_FALSE(std::filesystem::exists(config));  // removed after the job
  for (const auto& c : calls) {
    for (const auto& a : c.argv) EXPECT_EQ(a.find("tk"), std::string::npos) << a;
  }
}

// The job's Docker configuration is removed from the work folder by
// descriptor: a link that a job (of another slot, on the host) put in place
// of the job's private folder meanwhile is removed as a link, and nothing in
// the folder it names is touched.
TEST(ExecuteDocker, TheConfigurationsRemovalFollowsNoLink) {
  TempDir bin;
  TempDir outside;
  test::write_file(outside.path / "docker" / "keep", "kept");
  // A docker that, when it runs the job, swaps the private folder for a link.
  test::write_file(bin.path / "docker",
                   "#!/bin/sh\n"
                   "if [ \"$1\" = run ]; then d=$(dirname \"$DOCKER_CONFIG\"); mv \"$d\" \"$d.moved\" && ln -s '" +
                       outside.path.string() + "' \"$d\"; fi\nexit 0\n");
  ASSERT_EQ(::chmod((bin.path / "docker").c_str(), 0755), 0);
  test::ScopedEnv path("PATH", bin.path.string() + ":/usr/bin:/bin");
  TempDir ws;
  Job job = bare("true", ws.path);
  job.scope.folder = work_dir() / ".jobs" / "swapped";
  std::filesystem::create_directories(job.scope.folder);
  job.image = "registry.example/app";
  job.env = {{"QUARN_REGISTRY", "registry.example"}, {"QUARN_REGISTRY_TOKEN", "tk"}};
  JobRun r = run_job(job);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(test::read_file(outside.path / "docker" / "keep"), "kept");
  // The kept file shows that the link was not followed, and symlink_status shows that the link
  // itself is gone as well.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(job.scope.folder)));
}

TEST(ExecuteDocker, ClientSettingsThatCannotBeReadAreAWarningAndTheLoginGoesOn) {
  test::FakeDocker docker;
  TempDir ws;
  TempDir user;
  test::ScopedEnv config("DOCKER_CONFIG", user.path.string());
  // A job runs as the runner's user and may put a fifo or a huge file in the
  // settings' place: neither holds the job nor fills the runner's memory.
  struct Case {
    std::string name;
    std::string text;  // "" for a fifo
    std::string why;   // after the path; "" for any text
  };
  // The file under $DOCKER_CONFIG cannot be used in each of these ways. The reasons for the fifo
  // and the large file are exact, while JSON faults are only checked by their prefix. The large
  // text is 1048578 bytes.
  const std::vector<Case> cases = {
      {"cut short", "{\"auths\": {\"r\": ", ""},
      {"no object", "[\"not an object\"]", ""},
      {"a fifo", "", "not a regular file"},
      {"past 1 MiB", "{" + std::string(std::size_t{1} << 20, ' ') + "}", "larger than 1 MiB"},
  };
  const std::filesystem::path file = user.path / "config.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Removes the previous case's file; the error is ignored when there is none.
    std::filesystem::remove(file, ec);
    if (c.text.empty()) {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else {
      test::write_file(file, c.text);
    }
    Job job = bare("true", ws.path);
    job.image = "registry.example/app";
    job.env = {{"QUARN_REGISTRY", "registry.example"}, {"QUARN_REGISTRY_TOKEN", "tk"}};
    JobRun r = run_job(job);
    EXPECT_EQ(r.code, 0);
    ASSERT_FALSE(r.log.empty());
    const std::string warning = "Warning: Docker client settings not copied for the job: " + file.string() + ": ";
    // The warning is the first log line, and the login still follows it.
    EXPECT_EQ(r.log[0].rfind(warning, 0), 0u) << r.log[0];
    if (!c.why.empty()) {
      EXPECT_EQ(r.log[0], warning + c.why);
    }
    EXPECT_EQ(r.log[1], "Logging in to registry: registry.example");
  }
}

TEST(ExecuteDocker, LoginAndPullChoices) {
  struct Case {
    std::string name;
    std::string image;
    Env env;
    Lines commands;  // the first word of each docker call
  };
  // Login happens only for an image under QUARN_REGISTRY with a non-empty token. Images starting
  // with lowercase quarn-prepared: skip both login and pull.
  const std::vector<Case> cases = {
      {"prepared image", "quarn-prepared:tools", {{"QUARN_REGISTRY", "quarn"}, {"QUARN_REGISTRY_TOKEN", "t"}},
       {"run", "rm"}},
      {"capital Q is not prepared", "Quarn-prepared:tools", {}, {"pull", "run", "rm"}},
      {"image outside the registry", "alpine", {{"QUARN_REGISTRY", "reg.x"}, {"QUARN_REGISTRY_TOKEN", "t"}},
       {"pull", "run", "rm"}},
      {"no token", "reg.x/app", {{"QUARN_REGISTRY", "reg.x"}, {"QUARN_REGISTRY_TOKEN", ""}},
       {"pull", "run", "rm"}},
      {"empty user", "reg.x/app",
       {{"QUARN_REGISTRY", "reg.x"}, {"QUARN_REGISTRY_TOKEN", "t"}, {"QUARN_REGISTRY_USER", ""}},
       {"login", "pull", "run", "rm"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeDocker docker;
    TempDir ws;
    Job job = bare("true", ws.path);
    job.image = c.image;
    job.env = c.env;
    EXPECT_EQ(run_job(job).code, 0);
    Lines first;
    for (const auto& call : docker.calls()) first.push_back(call.argv.at(0));
    EXPECT_EQ(first, c.commands);
    if (c.name == "empty user") {
      // argv[3] is the value after -u, so an empty QUARN_REGISTRY_USER is passed as an empty user
      // rather than replaced by quarn.
      EXPECT_EQ(docker.calls()[0].argv.at(3), "");
    }
  }
}

TEST(ExecuteDocker, FailedLoginAndPullAreWarningsOnly) {
  test::FakeDocker docker;
  docker.fail("login", "denied\n");
  docker.fail("pull", "pull access denied\n");
  TempDir ws;
  Job job = bare("echo ran", ws.path);
  job.image = "reg.x/app";
  job.env = {{"QUARN_REGISTRY", "reg.x"}, {"QUARN_REGISTRY_TOKEN", "t"}};
  JobRun r = run_job(job);
  EXPECT_EQ(r.code, 0);
  // A failed login or pull puts the client's error on one warning line, and the job still runs.
  EXPECT_EQ(r.log, (Lines{"Logging in to registry: reg.x", "Warning: registry login failed: denied",
                          "Pulling image: reg.x/app", "Warning: docker pull failed: pull access denied",
                          "ran"}));
}

TEST(ExecuteDocker, NoDockerClientAtAll) {
  TempDir ws, empty;
  test::ScopedEnv path("PATH", empty.path.string());
  auto sink = std::make_shared<test::LogSink>();
  LogReporter log = test::recording_reporter(sink);
  Job job = bare("true", ws.path);
  job.image = "reg.x/app";
  job.env = {{"QUARN_REGISTRY", "reg.x"}, {"QUARN_REGISTRY_TOKEN", "t"}};
  std::string err;
  // With no docker on PATH, login and pull only warn, but the run throws SpawnError. The lines
  // logged before it are still flushed to the sink.
  EXPECT_THROW(err = test::capture_stderr([&] { execute(job, log); }), process::SpawnError);
  log.flush();
  EXPECT_EQ(sink->lines(), (Lines{"Logging in to registry: reg.x",
                                  "Warning: registry login error: No such file or directory (os error 2)",
                                  "Pulling image: reg.x/app",
                                  "Warning: docker pull error: No such file or directory (os error 2)"}));
}

TEST(ExecuteDocker, TimeOutRemovesTheContainer) {
  test::FakeDocker docker;
  TempDir ws;
  Job job = bare("echo started; sleep 60", ws.path);
  job.image = "quarn-prepared:x";
  job.timeout_seconds = 3;
  JobRun r = run_job(job);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.log, (Lines{"started", "Job timed out, killed"}));
  const auto cmds = docker.commands();
  ASSERT_GE(cmds.size(), 2u);
  // A prepared image has no pull, so run comes first and rm -f is the second call after the
  // time-out.
  EXPECT_EQ(cmds[1], "rm -f quarn-ci-job-j1-2");
}

TEST(ExecuteDocker, AnImageIsNeverAnOption) {
  test::FakeDocker docker;
  TempDir ws;
  Job job = bare("true", ws.path);
  job.image = "--privileged";
  // An image starting with -- is refused with an Error before any docker call, so it is never read
  // as a client option.
  EXPECT_THROW(run_job(job), Error);
  EXPECT_TRUE(docker.calls().empty());
}

}  // namespace
}  // namespace quarn::runner::executor
