// How the output functions reach the streams: the right stream for each, the
// colour decision as the process takes it, lines kept whole across threads, and
// the ending of the process when standard output cannot be written.
//
// Every case runs in a forked child whose standard output and standard error are
// pipes read by the test. The process-wide colour decision is taken at its first
// use, so no test in this program may use it in the parent process.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "errors.hpp"
#include "output/output.hpp"

namespace {

namespace out = quarn::output;

struct ChildResult {
  int exit_status = -1;  // -1 when the child did not exit normally
  int signal = 0;        // the signal that killed it, if one did
  std::string out;
  std::string err;
};

// Runs body in a forked child with standard output and standard error on pipes,
// then ends the child with status 0 (body may end it itself).
ChildResult run_child(const std::function<void()>& body) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return {};
  }
  if (pid == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    try {
      body();
    } catch (...) {
      ::_exit(99);
    }
    ::_exit(0);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  ChildResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// Puts a new pseudo-terminal on fd (in the child).
void put_terminal_on(int fd) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) ::_exit(98);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  if (slave < 0) ::_exit(98);
  ::dup2(slave, fd);
  ::close(slave);
  // The master stays open (and unread) until the child ends; the few bytes
  // written fit in the terminal's buffer.
}

// Puts on fd a pipe whose reader has gone (in the child).
void put_closed_pipe_on(int fd) {
  int p[2];
  if (::pipe(p) != 0) ::_exit(98);
  ::close(p[0]);
  ::dup2(p[1], fd);
  ::close(p[1]);
}

void clear_colour_env() {
  ::unsetenv("CLICOLOR_FORCE");
  ::unsetenv("NO_COLOR");
  ::unsetenv("CLICOLOR");
}

TEST(OutputStreams, EachFunctionWritesItsRenderedBytesToItsStream) {
  for (bool colour : {true, false}) {
    SCOPED_TRACE(colour ? "colours on" : "colours off");
    const ChildResult r = run_child([colour] {
      out::set_color_for_testing(colour);
      out::header("Milestones");
      out::detail("Title", "v1.0");
      out::warn("careful");
      out::success("done");
      out::info("note");
      out::error("broken");
      out::print_table({"A", "B"}, {{"x", "é"}});
      out::print("raw body\n");
      out::eprint("raw error\n");
      out::print(out::colorize_status("open") + "\n");
    });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, out::render_header("Milestones", colour) +
                         out::render_detail("Title", "v1.0", colour) +
                         out::render_success("done", colour) + out::render_info("note", colour) +
                         out::render_table({"A", "B"}, {{"x", "é"}}, colour) + "raw body\n" +
                         out::render_status("open", colour) + "\n");
    EXPECT_EQ(r.err, out::render_warn("careful", colour) + out::render_error("broken", colour) +
                         "raw error\n");
  }
}

// Long cells, values and texts are written in pieces, and the pieces make
// exactly the bytes the renderers give.
TEST(OutputStreams, LongTablesDetailsAndTextsComeOutWhole) {
  std::string long_text;
  for (int i = 0; long_text.size() < (300 << 10); ++i) long_text += "w\xc3\xa9rd" + std::to_string(i) + " ";
  const std::string server_text = "line\n\x1b]52;c;x\x07" + long_text + "\r\n\x9b" + long_text;
  const std::vector<std::vector<std::string>> rows = {
      {"a", long_text, "b"}, {out::render_status("open", true), "", long_text + "c"}, {"d"}};
  for (bool colour : {true, false}) {
    SCOPED_TRACE(colour ? "colours on" : "colours off");
    const ChildResult r = run_child([&] {
      out::set_color_for_testing(colour);
      out::print_table({"X", "Y", "Z"}, rows);
      out::detail("Body", long_text);
      out::text_block(server_text);
      out::PrintBuffer buffer;
      buffer.add("> ");
      buffer.add_safe(server_text);
      buffer.add(long_text);
    });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, out::render_table({"X", "Y", "Z"}, rows, colour) +
                         out::render_detail("Body", long_text, colour) + "\n" +
                         out::safe(server_text) + "\n> " + out::safe(server_text) + long_text);
  }
}

struct DecisionCase {
  const char* name;
  bool stdout_terminal;
  bool stderr_terminal;
  std::vector<std::pair<const char*, const char*>> env;
  bool expected;
};

// Only standard output's state counts, and standard error follows the decision.
TEST(OutputStreams, ProcessColourDecision) {
  const std::vector<DecisionCase> cases = {
      {"stdout terminal, stderr pipe", true, false, {}, true},
      {"stdout pipe, stderr terminal", false, true, {}, false},
      {"both pipes", false, false, {}, false},
      {"forced on pipes", false, false, {{"CLICOLOR_FORCE", "1"}}, true},
      {"NO_COLOR on a terminal", true, false, {{"NO_COLOR", ""}}, false},
      {"CLICOLOR=0 on a terminal", true, false, {{"CLICOLOR", "0"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildResult r = run_child([&c] {
      out::set_color_for_testing(std::nullopt);
      clear_colour_env();
      for (const auto& [name, value] : c.env) ::setenv(name, value, 1);
      if (c.stdout_terminal) put_terminal_on(STDOUT_FILENO);
      if (c.stderr_terminal) put_terminal_on(STDERR_FILENO);
      const bool decided = out::color_enabled();
      // Taken once: a later change of the environment changes nothing.
      ::setenv("CLICOLOR_FORCE", "1", 1);
      ::setenv("NO_COLOR", "1", 1);
      if (out::color_enabled() != decided) ::_exit(97);
      out::warn("w");
      out::info("i");
      ::_exit(decided ? 10 : 11);
    });
    EXPECT_EQ(r.exit_status, c.expected ? 10 : 11);
    if (!c.stderr_terminal) {
      EXPECT_EQ(r.err, out::render_warn("w", c.expected));
    }
    if (!c.stdout_terminal) {
      EXPECT_EQ(r.out, out::render_info("i", c.expected));
    }
  }
}

TEST(OutputStreams, LinesFromSeveralThreadsStayWhole) {
  constexpr int kLines = 400;
  const ChildResult r = run_child([] {
    out::set_color_for_testing(true);
    auto writer = [](char who) {
      for (int i = 0; i < kLines; ++i) {
        if (i % 2 == 0) {
          out::info(std::string(1, who) + " line " + std::to_string(i));
        } else {
          out::print_table({"WHO", "N"}, {{std::string(1, who), std::to_string(i)}});
        }
      }
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
  });
  ASSERT_EQ(r.exit_status, 0);
  std::vector<std::string> expected_blocks;
  for (char who : {'a', 'b'}) {
    for (int i = 0; i < kLines; ++i) {
      expected_blocks.push_back(
          i % 2 == 0 ? out::render_info(std::string(1, who) + " line " + std::to_string(i), true)
                     : out::render_table({"WHO", "N"}, {{std::string(1, who), std::to_string(i)}},
                                         true));
    }
  }
  // Every piece written must come out as one unbroken block.
  std::string_view rest = r.out;
  int blocks = 0;
  while (!rest.empty()) {
    bool matched = false;
    for (const std::string& block : expected_blocks) {
      if (rest.substr(0, block.size()) == block) {
        rest.remove_prefix(block.size());
        matched = true;
        break;
      }
    }
    ASSERT_TRUE(matched) << "broken output at: " << rest.substr(0, 80);
    ++blocks;
  }
  EXPECT_EQ(blocks, 2 * kLines);
}

// `quarn issue list | head -1`: the reader goes away, and at its next write the
// command ends as the standard tools do, killed by SIGPIPE (status 141 to a
// shell), printing nothing more, whatever the state SIGPIPE was left in.
TEST(OutputStreams, ClosedPipeOnStandardOutputEndsTheProcessBySigpipe) {
  struct Case {
    const char* name;
    std::function<void()> write;
  };
  const auto block_sigpipe = [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  };
  const std::vector<Case> cases = {
      {"print", [] { out::print("first line\n"); }},
      {"large print", [] { out::print(std::string(1 << 20, 'x')); }},
      {"table", [] { out::print_table({"A"}, {{"x"}}); }},
      {"ignored again, as the HTTP set-up does", [] {
         std::signal(SIGPIPE, SIG_IGN);
         out::success("done");
       }},
      {"blocked in the writing thread", [&block_sigpipe] {
         block_sigpipe();
         out::info("note");
       }},
      {"from another thread", [] { std::thread([] { out::header("Jobs"); }).join(); }},
      {"standard error closed too", [] {
         put_closed_pipe_on(STDERR_FILENO);
         out::warn("unread");
         out::print("lost\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildResult r = run_child([&c] {
      out::prepare_standard_streams();  // ignores SIGPIPE, as main does
      put_closed_pipe_on(STDOUT_FILENO);
      c.write();
      ::_exit(7);  // not reached: the write ends the process
    });
    EXPECT_EQ(r.signal, SIGPIPE) << "exit status " << r.exit_status;
    EXPECT_EQ(r.err, "");
  }
}

// A full disk is not a reader going away: the lost output is reported and the
// process fails.
TEST(OutputStreams, OtherStandardOutputFailureIsReportedWithStatusOne) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const ChildResult r = run_child([] {
    const int full = ::open("/dev/full", O_WRONLY);
    if (full < 0) ::_exit(98);
    ::dup2(full, STDOUT_FILENO);
    ::close(full);
    out::success("saved");
    ::_exit(7);
  });
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "Error: failed writing to standard output: " + quarn::os_error_text(ENOSPC) + "\n");
}

TEST(OutputStreams, StandardErrorFailureIsIgnored) {
  const ChildResult r = run_child([] {
    out::prepare_standard_streams();
    put_closed_pipe_on(STDERR_FILENO);
    out::warn("nobody reads this");
    out::error("nor this");
    out::print("still here\n");
    ::_exit(5);
  });
  EXPECT_EQ(r.exit_status, 5);
  EXPECT_EQ(r.out, "still here\n");
}

// A closed standard output must not be taken over by a file opened later, or our
// output would land in that file.
TEST(OutputStreams, PrepareReopensClosedStandardStreams) {
  char path[] = "/tmp/quarn-output-XXXXXX";
  const int tmp = ::mkstemp(path);
  ASSERT_GE(tmp, 0);
  ::close(tmp);
  const ChildResult r = run_child([&path] {
    ::close(STDOUT_FILENO);
    out::prepare_standard_streams();
    const int file = ::open(path, O_WRONLY | O_TRUNC);
    if (file == STDOUT_FILENO) ::_exit(3);
    out::print("to the null device\n");
    ::close(file);
  });
  EXPECT_EQ(r.exit_status, 0);
  char buf[64];
  const int fd = ::open(path, O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::read(fd, buf, sizeof buf), 0);
  ::close(fd);
  ::unlink(path);
}

}  // namespace
