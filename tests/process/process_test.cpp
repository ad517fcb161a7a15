#include "process/process.hpp"

#include "support/files.hpp"
#include "support/forked.hpp"
#include "sync/latch.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <fstream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarn::process {
namespace {

namespace fs = std::filesystem;

Options sh(const std::string& script) {
  Options o;
  o.argv = {"/bin/sh", "-c", script};
  return o;
}

using test::TempDir;

TEST(ProcessRun, ExitStatusOfNormalEndAndSignalDeath) {
  struct Case {
    std::string script;
    bool success;
    std::string describe;
  };
  const std::vector<Case> cases = {
      {"exit 0", true, "exit status: 0"},
      {"exit 3", false, "exit status: 3"},
      {"exit 128", false, "exit status: 128"},
      {"kill -9 $$", false, "signal: 9 (SIGKILL)"},
      {"kill -TERM $$", false, "signal: 15 (SIGTERM)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Result r = run(sh(c.script));
    EXPECT_EQ(r.status.success(), c.success);
    EXPECT_EQ(r.status.describe(), c.describe);
    EXPECT_FALSE(r.status.timed_out);
  }
}

TEST(ExitStatus, DescribeTexts) {
  struct Case {
    ExitStatus status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{.exited = true, .code = 128}, "exit status: 128"},
      {{.exited = false, .signal = 9}, "signal: 9 (SIGKILL)"},
      {{.exited = false, .signal = 11, .core_dumped = true}, "signal: 11 (SIGSEGV) (core dumped)"},
      {{.exited = false, .signal = 1}, "signal: 1 (SIGHUP)"},
      {{.exited = false, .signal = 31}, "signal: 31 (SIGSYS)"},
      {{.exited = false, .signal = 40}, "signal: 40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.status.describe(), c.text);
  }
}

TEST(ProcessRun, CapturesBothStreamsSeparately) {
  Result r = run(sh("printf 'to out'; printf 'to err' >&2"));
  EXPECT_EQ(r.out, "to out");
  EXPECT_EQ(r.err, "to err");
}

// A capture limit keeps the first bytes of each stream and counts the rest,
// which is still read to the end so the child never blocks on a full pipe.
TEST(ProcessRun, CaptureLimitKeepsTheFirstBytesAndCountsTheRest) {
  Options o = sh("printf abcdef; head -c 200000 /dev/zero >&2; echo done > marker");
  TempDir dir;
  o.cwd = dir.path;
  o.max_capture = 4;
  const Result r = run(o);
  EXPECT_TRUE(r.status.success());
  EXPECT_EQ(r.out, "abcd");
  EXPECT_EQ(r.out_dropped, 2u);
  EXPECT_EQ(r.err, std::string(4, '\0'));
  EXPECT_EQ(r.err_dropped, 200000u - 4u);
  EXPECT_TRUE(fs::exists(dir.path / "marker"));
}

TEST(ProcessRun, SplitsLinesOnBothStreams) {
  struct Case {
    std::string printf_arg;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a\\n", {"a"}},
      {"a\\r\\nb\\n\\nc", {"a", "b", "", "c"}},
      {"\\n", {""}},
      {"last\\r", {"last\r"}},
      {"mid\\rdle\\r\\n", {"mid\rdle"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printf_arg);
    std::vector<std::string> out, err;
    Options o = sh("printf '" + c.printf_arg + "'; printf '" + c.printf_arg + "' >&2");
    o.out = Output::Lines;
    o.err = Output::Lines;
    o.on_out_line = [&](std::string_view l) { out.emplace_back(l); };
    o.on_err_line = [&](std::string_view l) { err.emplace_back(l); };
    Result r = run(o);
    EXPECT_TRUE(r.status.success());
    EXPECT_EQ(out, c.lines);
    EXPECT_EQ(err, c.lines);
    EXPECT_EQ(r.out, "");
  }
}

TEST(ProcessRun, LargeOutputOnBothPipesDoesNotDeadlock) {
  // Fills standard error well past a pipe's capacity before writing standard
  // output, then interleaves: a reader that drains one pipe at a time hangs here.
  Result r = run(sh("head -c 3000000 /dev/zero >&2; head -c 3000000 /dev/zero;"
                    "head -c 100000 /dev/zero >&2"));
  EXPECT_TRUE(r.status.success());
  EXPECT_EQ(r.out.size(), 3000000u);
  EXPECT_EQ(r.err.size(), 3100000u);
}

TEST(ProcessRun, ManyLinesOnBothPipes) {
  std::size_t out_lines = 0, err_lines = 0;
  Options o = sh("seq 1 200000 >&2 & seq 1 200000; wait");
  o.out = Output::Lines;
  o.err = Output::Lines;
  std::string last_out;
  o.on_out_line = [&](std::string_view l) {
    ++out_lines;
    last_out = l;
  };
  o.on_err_line = [&](std::string_view) { ++err_lines; };
  Result r = run(o);
  EXPECT_TRUE(r.status.success());
  EXPECT_EQ(out_lines, 200000u);
  EXPECT_EQ(err_lines, 200000u);
  EXPECT_EQ(last_out, "200000");
}

TEST(ProcessRun, RunsInTheGivenWorkingDirectory) {
  TempDir dir;
  Options o = sh("pwd");
  o.cwd = dir.path;
  Result r = run(o);
  EXPECT_EQ(r.out, dir.path.string() + "\n");
}

TEST(ProcessRun, EnvironmentOverlaySetsAndRemoves) {
  ::setenv("QUARN_PT_KEEP", "kept", 1);
  ::setenv("QUARN_PT_DROP", "dropped", 1);
  ::setenv("QUARN_PT_CHANGE", "old", 1);
  Options o = sh("echo \"${QUARN_PT_KEEP-unset} ${QUARN_PT_DROP-unset} ${QUARN_PT_CHANGE-unset} "
                 "${QUARN_PT_NEW-unset}\"");
  o.env = {{"QUARN_PT_DROP", std::nullopt},
           {"QUARN_PT_CHANGE", "new"},
           {"QUARN_PT_NEW", "a=b c"}};
  Result r = run(o);
  EXPECT_EQ(r.out, "kept unset new a=b c\n");

  Options cleared = sh("env");
  cleared.clear_env = true;
  cleared.env = {{"ONLY", "this"}};
  Result c = run(cleared);
  EXPECT_NE(c.out.find("ONLY=this\n"), std::string::npos);
  EXPECT_EQ(c.out.find("QUARN_PT_KEEP"), std::string::npos);
  ::unsetenv("QUARN_PT_KEEP");
  ::unsetenv("QUARN_PT_DROP");
  ::unsetenv("QUARN_PT_CHANGE");
}

// What the child's environment holds, and in what order: the parent's
// entries less those the overlay names, then the overlay's, the last entry of
// a name winning in the place of that last entry. A name is the text before
// the first "=".
TEST(ProcessRun, EnvironmentOverlayLaterEntriesWin) {
  ::setenv("QUARN_PT_A", "parent", 1);
  ::setenv("QUARN_PT_B", "parent", 1);
  ::setenv("QUARN_PT_KEEP", "parent", 1);
  ::setenv("QUARN_PT_EQ", "parent", 1);
  Options o;
  o.argv = {"/usr/bin/env"};
  o.env = {{"QUARN_PT_B", "1"},          {"QUARN_PT_A", "job"},      {"QUARN_PT_B", "2"},
           {"QUARN_PT_GONE", "x"},       {"QUARN_PT_GONE", std::nullopt}, {"QUARN_PT_NEW", std::nullopt},
           {"QUARN_PT_NEW", "back"},     {"QUARN_PT_EQ=x", "y"}};
  const Result r = run(o);
  std::vector<std::string> ours;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("QUARN_PT_")) ours.push_back(line);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"QUARN_PT_KEEP=parent", "QUARN_PT_A=job", "QUARN_PT_B=2",
                                            "QUARN_PT_NEW=back", "QUARN_PT_EQ=x=y"}));
  for (const char* name : {"QUARN_PT_A", "QUARN_PT_B", "QUARN_PT_KEEP", "QUARN_PT_EQ"}) ::unsetenv(name);
}

// A stop raised before the child starts (while a large environment is put
// together) ends the run as a stop does, and nothing is started.
TEST(ProcessRun, AStopRaisedBeforeTheStartStartsNothing) {
  TempDir dir;
  sync::Latch stop;
  stop.raise();
  Options o = sh(": > started");
  o.cwd = dir.path;
  o.stop = &stop;
  for (std::size_t i = 0; i < 10000; ++i) o.env.emplace_back("QUARN_PT_" + std::to_string(i), "v");
  EXPECT_TRUE(run(o).status.stopped);
  sync::Latch ended;
  o.ended = &ended;
  EXPECT_TRUE(run_streamed(o).stopped);
  EXPECT_TRUE(ended.raised());
  EXPECT_FALSE(fs::exists(dir.path / "started"));
}

TEST(ProcessRun, ProgramIsLookedUpOnTheChildsSearchPath) {
  TempDir dir;
  fs::path tool = dir.path / "quarn-pt-tool";
  {
    std::ofstream f(tool);
    f << "#!/bin/sh\necho from the tool\n";
  }
  fs::permissions(tool, fs::perms::owner_all);
  Options o;
  o.argv = {"quarn-pt-tool"};
  o.env = {{"PATH", dir.path.string() + ":/usr/bin:/bin"}};
  Result r = run(o);
  EXPECT_EQ(r.out, "from the tool\n");
}

TEST(ProcessRun, StandardInput) {
  std::string big(300000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 97) big[i] = '\n';
  struct Case {
    std::string name;
    Input input;
    std::string data;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"null device", Input::Null, "", ""},
      {"empty pipe", Input::Pipe, "", ""},
      {"small pipe", Input::Pipe, "one\ntwo", "one\ntwo"},
      {"pipe larger than its buffer", Input::Pipe, big, big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.argv = {"cat"};
    o.input = c.input;
    o.input_data = c.data;
    Result r = run(o);
    EXPECT_TRUE(r.status.success());
    EXPECT_EQ(r.out, c.expected);
  }
}

TEST(ProcessRun, ChildThatStopsReadingInputDoesNotHurtTheParent) {
  Options o = sh("head -c 1 >/dev/null; exit 4");
  o.input = Input::Pipe;
  o.input_data = std::string(1 << 20, 'z');
  Result r = run(o);
  EXPECT_EQ(r.status.describe(), "exit status: 4");
}

TEST(ProcessRun, TimeoutKillsTheChild) {
  Options o = sh("echo started; exec sleep 30");
  o.timeout = std::chrono::milliseconds(300);
  Result r = run(o);
  EXPECT_TRUE(r.status.timed_out);
  EXPECT_FALSE(r.status.exited);
  EXPECT_EQ(r.status.signal, SIGKILL);
  EXPECT_EQ(r.out, "started\n");
}

TEST(ProcessRun, TimeoutStopsWaitingForPipesHeldByADescendant) {
  // The shell ends at once, but the background sleep keeps its output pipe open.
  Options o = sh("sleep 5 & echo done");
  o.timeout = std::chrono::milliseconds(300);
  Result r = run(o);
  EXPECT_FALSE(r.status.timed_out);
  EXPECT_TRUE(r.status.success());
  EXPECT_EQ(r.out, "done\n");
}

TEST(ProcessRun, ProgramThatCannotBeStarted) {
  struct Case {
    std::string name;
    Options options;
  };
  Options missing;
  missing.argv = {"quarn-no-such-program-here"};
  Options missing_path;
  missing_path.argv = {"/nonexistent/quarn-program"};
  Options bad_cwd = sh("true");
  bad_cwd.cwd = "/nonexistent/quarn-folder";
  const std::vector<Case> cases = {
      {"not on the search path", missing},
      {"absolute path", missing_path},
      {"working directory", bad_cwd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      run(c.options);
      ADD_FAILURE() << "no SpawnError";
    } catch (const SpawnError& e) {
      EXPECT_EQ(e.error_number(), ENOENT);
      EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
    }
  }
}

TEST(ProcessRun, TextsWithANulByteAreRefusedNotCut) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    Options options;
  };
  Options in_argument = sh("exit 3\0exit 0"s);
  Options in_value = sh("exit 0");
  in_value.env = {{"QUARN_X", "a\0b"s}};
  Options in_name = sh("exit 0");
  in_name.env = {{"QUARN_X\0Y"s, "v"}};
  Options in_folder = sh("exit 0");
  in_folder.cwd = "/\0tmp"s;
  const std::vector<Case> cases = {
      {"argument", in_argument}, {"variable value", in_value}, {"variable name", in_name}, {"working directory", in_folder}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const Result r = run(c.options);
      ADD_FAILURE() << "ran: " << r.status.describe();
    } catch (const SpawnError& e) {
      EXPECT_EQ(e.error_number(), EINVAL);
    }
    EXPECT_THROW(run_streamed(c.options), SpawnError);
  }
}

TEST(ProcessRun, ChildGetsDefaultSignalsEvenWhenTheParentIgnoresOrBlocksThem) {
  struct sigaction ignore {}, old_pipe {}, old_int {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigaction(SIGINT, &ignore, &old_int);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  Result yes = run(sh("yes | head -1"));
  Result interrupted = run(sh("kill -INT $$; echo survived"));
  Result terminated = run(sh("kill -TERM $$; echo survived"));

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGINT, &old_int, nullptr);

  EXPECT_EQ(yes.out, "y\n");
  EXPECT_EQ(yes.err, "");  // no "Broken pipe" from a yes that ignores SIGPIPE
  EXPECT_EQ(interrupted.status.describe(), "signal: 2 (SIGINT)");
  EXPECT_EQ(interrupted.out, "");
  EXPECT_EQ(terminated.status.describe(), "signal: 15 (SIGTERM)");
}

TEST(ProcessRun, ACallbackThatThrowsStillEndsTheChild) {
  Options o = sh("echo first; exec sleep 30");
  o.out = Output::Lines;
  o.on_out_line = [](std::string_view) { throw std::runtime_error("stop"); };
  EXPECT_THROW(run(o), std::runtime_error);
}

}  // namespace
}  // namespace quarn::process

namespace quarn::process {
namespace {

TEST(ProcessRun, NewSessionHasNoControllingTerminal) {
  Options o = sh("cut -d' ' -f6 /proc/$$/stat; echo $$; (exec 3</dev/tty) 2>/dev/null && echo has-tty || echo no-tty");
  o.new_session = true;
  Result r = run(o);
  // The child leads its own session (its session id is its process id), and
  // /dev/tty cannot be opened.
  std::istringstream lines(r.out);
  std::string sid, pid, tty;
  lines >> sid >> pid >> tty;
  EXPECT_EQ(sid, pid);
  EXPECT_EQ(tty, "no-tty");
}

}  // namespace
}  // namespace quarn::process

namespace quarn::process {
namespace {

// A line callback that waits for something the run's end should end (room in
// a log) is freed by Options::ended when the time-out or the stop kills the
// child: the run returns without waiting out the callback.
TEST(ProcessRunStreamed, TheEndOfTheRunFreesACallbackThatWaitsForIt) {
  for (const bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop);
    sync::Latch stop, ended;
    bool freed = false;
    Options o = sh("echo one; exec sleep 60");
    o.process_group = true;
    o.ended = &ended;
    if (by_stop) {
      o.stop = &stop;
    } else {
      o.timeout = std::chrono::seconds(1);
    }
    o.on_out_line = [&](std::string_view) {
      if (by_stop) stop.raise();
      freed = ended.wait_for(std::chrono::seconds(60));
    };
    const ExitStatus s = run_streamed(o);
    EXPECT_TRUE(freed);
    EXPECT_EQ(s.stopped, by_stop);
    EXPECT_EQ(s.timed_out, !by_stop);
  }
}

// A child that has exited while its reader is held in a callback (its lines
// still in the pipe): the exit frees the callback, so the run ends with the
// child's own status, every line read, not at its time-out.
TEST(ProcessRunStreamed, TheChildsExitFreesACallbackThatWaitsForIt) {
  for (const bool with_time_out : {true, false}) {
    SCOPED_TRACE(with_time_out);
    sync::Latch ended;
    std::vector<std::string> lines;
    Options o = sh("seq 1 3; exit 7");
    o.process_group = true;
    o.end_group = true;
    o.ended = &ended;
    if (with_time_out) o.timeout = std::chrono::seconds(60);
    o.on_out_line = [&](std::string_view line) {
      lines.emplace_back(line);
      (void)ended.wait_for(std::chrono::seconds(30));
    };
    const ExitStatus s = run_streamed(o);
    EXPECT_FALSE(s.timed_out);
    EXPECT_TRUE(s.exited);
    EXPECT_EQ(s.code, 7);
    EXPECT_EQ(lines, (std::vector<std::string>{"1", "2", "3"}));
  }
}

// Whether the process has ended (it may linger as a zombie of init for a moment).
bool ended(const std::string& pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    if (text.empty() || text.find(") Z") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ProcessRunStreamed, ABlockedLineCallbackDoesNotHoldOffTheTimeOut) {
  // The first line's callback blocks until the child has been killed at the
  // deadline. Run on the waiting thread, it would keep that thread from ever
  // noticing the deadline: the child would still live when it is released.
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  std::string child_pid;
  std::vector<std::string> err_lines;
  std::vector<std::thread::id> callers;
  Options o = sh("echo $$; echo two >&2; exec sleep 60");
  o.process_group = true;
  o.timeout = std::chrono::seconds(1);
  o.on_out_line = [&](std::string_view l) {
    std::unique_lock<std::mutex> lock(m);
    callers.push_back(std::this_thread::get_id());
    child_pid = std::string(l);
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
  };
  o.on_err_line = [&](std::string_view l) {
    std::lock_guard<std::mutex> lock(m);
    callers.push_back(std::this_thread::get_id());
    err_lines.emplace_back(l);
  };
  bool killed_while_blocked = false;
  std::thread releaser([&] {
    std::string pid;
    {
      std::unique_lock<std::mutex> lock(m);
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return !child_pid.empty(); });
      pid = child_pid;
    }
    const bool killed = !pid.empty() && ended(pid);
    std::lock_guard<std::mutex> lock(m);
    killed_while_blocked = killed;
    released = true;
    cv.notify_all();
  });
  const std::thread::id waiting = std::this_thread::get_id();
  ExitStatus s = run_streamed(o);
  releaser.join();
  EXPECT_TRUE(s.timed_out);
  EXPECT_FALSE(s.exited);
  EXPECT_TRUE(killed_while_blocked) << "the blocked callback held off the time-out";
  EXPECT_EQ(err_lines, std::vector<std::string>{"two"});
  ASSERT_EQ(callers.size(), 2u);
  for (const std::thread::id caller : callers) EXPECT_NE(caller, waiting);
}

TEST(ProcessRunStreamed, ARaisedStopLatchKillsTheWholeGroup) {
  sync::Latch stop;
  std::string child_pid;
  // The shell's background child prints its pid, then both wait for ever.
  Options o = sh("sleep 300 & echo $!; wait");
  o.process_group = true;
  o.stop = &stop;
  o.on_out_line = [&](std::string_view l) {
    child_pid = std::string(l);
    stop.raise();
  };
  ExitStatus s = run_streamed(o);
  EXPECT_TRUE(s.stopped);
  EXPECT_FALSE(s.timed_out);
  EXPECT_FALSE(s.exited);
  ASSERT_FALSE(child_pid.empty());
  EXPECT_TRUE(ended(child_pid));  // the background sleep went with the group

  // Already raised: the child is killed at once.
  o = sh("sleep 300");
  o.stop = &stop;
  s = run_streamed(o);
  EXPECT_TRUE(s.stopped);
}

// A callback that throws (memory that ran out) ends a child that has a group
// of its own with its whole group.
TEST(ProcessRun, ACallbackThatThrowsEndsTheChildsGroup) {
  std::string child_pid;
  Options o = sh("sleep 300 & echo $!; wait");
  o.out = Output::Lines;
  o.process_group = true;
  o.on_out_line = [&](std::string_view l) {
    child_pid = std::string(l);
    throw std::bad_alloc();
  };
  EXPECT_THROW(run(o), std::bad_alloc);
  ASSERT_FALSE(child_pid.empty());
  const bool gone = ended(child_pid);
  EXPECT_TRUE(gone);
  if (!gone) ::kill(std::stoi(child_pid), SIGKILL);
}

// A line callback that cannot go on (memory that ran out) ends the run at
// once: the whole group is killed and the failure is thrown, while the child
// would otherwise have gone on for a while.
TEST(ProcessRunStreamed, ALineCallbackThatThrowsKillsTheGroupAtOnce) {
  TempDir dir;
  const fs::path late = dir.path / "late";
  std::string child_pid;
  Options o = sh("sleep 300 & echo $!; sleep 5; echo > '" + late.string() + "'; wait");
  o.process_group = true;
  o.timeout = std::chrono::seconds(30);
  o.on_out_line = [&](std::string_view l) {
    child_pid = std::string(l);
    throw std::bad_alloc();
  };
  EXPECT_THROW(run_streamed(o), std::bad_alloc);
  ASSERT_FALSE(child_pid.empty());
  EXPECT_TRUE(ended(child_pid));
  EXPECT_FALSE(fs::exists(late)) << "the run waited for the child";
}

TEST(ProcessRun, ARaisedStopLatchKillsTheWholeSession) {
  sync::Latch stop;
  std::string child_pid;
  Options o = sh("sleep 300 & echo $!; wait");
  o.new_session = true;
  o.stop = &stop;
  o.out = Output::Lines;
  o.on_out_line = [&](std::string_view l) {
    child_pid = std::string(l);
    stop.raise();
  };
  Result r = run(o);
  EXPECT_TRUE(r.status.stopped);
  EXPECT_FALSE(r.status.timed_out);
  EXPECT_FALSE(r.status.exited);
  ASSERT_FALSE(child_pid.empty());
  EXPECT_TRUE(ended(child_pid));

  // Already raised: the child is killed at once; one that ends first is not stopped.
  o = sh("sleep 300");
  o.stop = &stop;
  EXPECT_TRUE(run(o).status.stopped);
  sync::Latch idle;
  o = sh("exit 4");
  o.stop = &idle;
  r = run(o);
  EXPECT_FALSE(r.status.stopped);
  EXPECT_EQ(r.status.describe(), "exit status: 4");
}

TEST(ProcessRunStreamed, ExitCodeAndLinesWithoutATimeOut) {
  std::vector<std::string> out, err;
  Options o = sh("printf 'a\\nb'; printf 'c\\r\\n' >&2; exit 7");
  o.on_out_line = [&](std::string_view l) { out.emplace_back(l); };
  o.on_err_line = [&](std::string_view l) { err.emplace_back(l); };
  ExitStatus s = run_streamed(o);
  EXPECT_EQ(s.describe(), "exit status: 7");
  EXPECT_FALSE(s.timed_out);
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(err, (std::vector<std::string>{"c"}));
}

TEST(ProcessRun, LongLinesComeInPiecesCutBetweenCharacters) {
  std::vector<std::string> out;
  // "é" is two bytes: pieces of at most 5 bytes hold two of them.
  Options o = sh("printf 'ééééé\\nabcdefghijk'");
  o.out = Output::Lines;
  o.max_line = 5;
  o.on_out_line = [&](std::string_view l) { out.emplace_back(l); };
  run(o);
  EXPECT_EQ(out, (std::vector<std::string>{"éé", "éé", "é", "abcde", "fghij", "k"}));
}

// What each way of running "exit 3" reports in a process that ignores SIGCHLD,
// where the kernel reaps children itself and their status is lost.
std::vector<std::string> outcomes_with_sigchld_ignored() {
  const std::string text = test::text_from_child([] {
    ::signal(SIGCHLD, SIG_IGN);
    const auto outcome = [](const auto& body) -> std::string {
      try {
        return "status " + body().describe();
      } catch (const Error& e) {
        return std::string("error ") + e.what();
      }
    };
    return outcome([] { return run(sh("exit 3")).status; }) + "\n" +
           outcome([] { return run_streamed(sh("exit 3")); }) + "\n";
  });
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ProcessRun, AStatusThatCannotBeKnownIsAnErrorNotASuccess) {
  const std::string expected = "error No child processes (os error 10)";
  EXPECT_EQ(outcomes_with_sigchld_ignored(), (std::vector<std::string>{expected, expected}));
}

}  // namespace
}  // namespace quarn::process
