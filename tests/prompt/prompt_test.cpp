#include "prompt/prompt.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "prompt/pty.hpp"

namespace quarn::prompt {
namespace {

using testing::PtyResult;
using testing::PtyStep;

// Runs the question in a child on a terminal; the child prints its answer in
// brackets (or the error) so that the screen shows what the caller got.
PtyResult ask(const std::function<std::string()>& question, const std::vector<PtyStep>& steps) {
  return testing::run_on_pty(
      [&] {
        try {
          std::string answer = question();
          struct termios t {};
          ::tcgetattr(STDIN_FILENO, &t);
          std::string out = "<answer:" + answer + ">" +
                            ((t.c_lflag & ECHO) ? "<echo on>" : "<echo off>");
          (void)!::write(STDOUT_FILENO, out.data(), out.size());
          return 0;
        } catch (const Error& e) {
          std::string out = std::string("<error:") + e.what() + ">";
          (void)!::write(STDOUT_FILENO, out.data(), out.size());
          return 1;
        }
      },
      steps);
}

TEST(Prompt, LineInputWithDefault) {
  struct Case {
    std::string name;
    std::string keys;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"Enter takes the default", "\r", "https://forge.example.com"},
      {"typed answer", "https://mine.test/\r", "https://mine.test/"},
      {"nothing is trimmed", "  x y  \r", "  x y  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyResult r = ask([] { return input("Quarn server URL", "https://forge.example.com"); },
                      {{"Quarn server URL [https://forge.example.com]: ", c.keys}});
    EXPECT_TRUE(r.exited_with(0)) << r.screen;
    EXPECT_NE(r.screen.find("<answer:" + c.answer + "><echo on>"), std::string::npos) << r.screen;
  }
}

TEST(Prompt, HiddenInputIsNotEchoedAndAnEmptyAnswerIsAskedAgain) {
  PtyResult r = ask([] { return password("Personal access token"); },
                    {{"Personal access token: ", "\r"},
                     {"Personal access token: ", "s3cr3t-t0ken\r"}});
  EXPECT_TRUE(r.exited_with(0)) << r.screen;
  // Echo is back on once the answer is in, and the token never reached the screen
  // before the child printed its answer.
  const auto answer_at = r.screen.find("<answer:s3cr3t-t0ken><echo on>");
  ASSERT_NE(answer_at, std::string::npos) << r.screen;
  EXPECT_EQ(r.screen.substr(0, answer_at).find("s3cr3t"), std::string::npos) << r.screen;
}

TEST(Prompt, EndOfInputIsAnErrorAndRestoresEcho) {
  PtyResult r = ask(
      [] {
        try {
          return password("Personal access token");
        } catch (...) {
          struct termios t {};
          ::tcgetattr(STDIN_FILENO, &t);
          if ((t.c_lflag & ECHO) == 0) return std::string("echo left off");
          throw;
        }
      },
      {{"Personal access token: ", "\x04"}});  // Ctrl+D on an empty line
  EXPECT_TRUE(r.exited_with(1)) << r.screen;
  EXPECT_NE(r.screen.find("<error:cannot read Personal access token: end of input>"),
            std::string::npos)
      << r.screen;
}

TEST(Prompt, WithoutATerminalBothPromptsFail) {
  struct Case {
    std::string name;
    std::function<std::string()> question;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"line", [] { return input("Quarn server URL", "d"); },
       "cannot ask for Quarn server URL: no terminal (No such device or address (os error 6))"},
      {"hidden", [] { return password("Personal access token"); },
       "cannot ask for Personal access token: no terminal (No such device or address (os error "
       "6))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      ::setsid();  // a new session has no controlling terminal
      std::string out;
      try {
        out = "answer:" + c.question();
      } catch (const Error& e) {
        out = e.what();
      }
      (void)!::write(fds[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(got, c.error);
  }
}

// The signals the hidden question is shown with: those a user or the system
// sends most, and those of timers, limits and programs' own use.
const std::vector<int> kEndingSignals = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGALRM, SIGUSR1,
                                         SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF, SIGPWR};

// A signal that ends the process while the token is typed gives the terminal
// its echo back, and the process still ends by that signal.
TEST(Prompt, ASignalThatEndsTheProcessGivesTheEchoBack) {
  for (const int sig : kEndingSignals) {
    SCOPED_TRACE(sig);
    PtyResult r = testing::run_on_pty(
        [] {
          for (const int s : kEndingSignals) ::signal(s, SIG_DFL);
          const struct rlimit no_core {0, 0};
          ::setrlimit(RLIMIT_CORE, &no_core);
          (void)password("Personal access token");
          return 0;
        },
        {{"Personal access token: ", "", [sig](pid_t pid) { ::kill(pid, sig); }}});
    EXPECT_FALSE(r.hung) << r.screen;
    EXPECT_TRUE(WIFSIGNALED(r.wait_status) && WTERMSIG(r.wait_status) == sig) << r.wait_status;
    EXPECT_TRUE(r.echo_at_end);
  }
}

// Whether the process's status file lists the signal in the line `field`
// (SigIgn: ignored, SigCgt: caught by a handler).
bool listed(const std::string& status, const std::string& field, int sig) {
  const auto at = status.find("\n" + field + ":\t");
  if (at == std::string::npos) return false;
  const unsigned long long mask = std::stoull(status.substr(at + field.size() + 3, 16), nullptr, 16);
  return ((mask >> (sig - 1)) & 1U) != 0;
}

// Signals the process ignores stay ignored while the question is asked: the
// echo stays off through one, and the answer comes as typed.
TEST(Prompt, IgnoredSignalsStayIgnored) {
  std::string status;
  PtyResult r = ask(
      [] {
        ::signal(SIGINT, SIG_IGN);
        ::signal(SIGUSR1, SIG_IGN);
        return password("Personal access token");
      },
      {{"Personal access token: ", "",
        [&](pid_t pid) {
          std::ifstream in("/proc/" + std::to_string(pid) + "/status");
          status.assign(std::istreambuf_iterator<char>(in), {});
          ::kill(pid, SIGINT);
          ::kill(pid, SIGUSR1);
        }},
       {"", "s3cr3t-t0ken\r"}});
  EXPECT_TRUE(r.exited_with(0)) << r.screen;
  for (const int sig : {SIGINT, SIGUSR1}) {
    SCOPED_TRACE(sig);
    EXPECT_TRUE(listed(status, "SigIgn", sig)) << status;
    EXPECT_FALSE(listed(status, "SigCgt", sig)) << status;
  }
  // Taken over for the question: a signal at its default action.
  EXPECT_TRUE(listed(status, "SigCgt", SIGTERM)) << status;
  EXPECT_TRUE(listed(status, "SigCgt", SIGALRM)) << status;
  const auto answer_at = r.screen.find("<answer:s3cr3t-t0ken><echo on>");
  ASSERT_NE(answer_at, std::string::npos) << r.screen;
  EXPECT_EQ(r.screen.substr(0, answer_at).find("s3cr3t"), std::string::npos) << r.screen;
}

}  // namespace
}  // namespace quarn::prompt
