// Runs a child on a fresh pseudo-terminal that is its controlling terminal and
// its standard input, output and error, and plays a user at the keyboard: each
// step waits until the screen shows a text, then types its keys (and does
// what else it has to the child, such as sending it a signal).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quarn::testing {

struct PtyStep {
  std::string wait_for;  // shown on the screen after the previous step's text
  std::string keys;      // then typed ("\r" is the Enter key)
  std::function<void(pid_t)> then = {};  // then called with the child's process id
};

struct PtyResult {
  std::string screen;     // everything the child drew on the terminal
  int wait_status = 0;    // as waitpid reports it
  bool hung = false;      // a step's text never came, or the child never ended
  std::size_t steps_done = 0;
  bool echo_at_end = false;  // the terminal echoes what is typed, once the child ended

  bool exited_with(int code) const {
    return !hung && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == code;
  }
};

namespace pty_detail {

inline PtyResult drive(pid_t pid, int master, const std::vector<PtyStep>& steps) {
  PtyResult result;
  // A guard against a hang, not a measure of speed.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::size_t search_from = 0;
  bool open = true;
  while (open) {
    while (result.steps_done < steps.size()) {
      const auto& step = steps[result.steps_done];
      auto at = result.screen.find(step.wait_for, search_from);
      if (at == std::string::npos) break;
      search_from = at + step.wait_for.size();
      if (!step.keys.empty() && ::write(master, step.keys.data(), step.keys.size()) < 0) break;
      if (step.then) step.then(pid);
      ++result.steps_done;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.hung = true;
      break;
    }
    pollfd p{master, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      result.screen.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      open = false;  // EIO: every copy of the terminal's other end is closed
    }
  }
  if (result.hung) ::kill(pid, SIGKILL);
  while (::waitpid(pid, &result.wait_status, 0) < 0 && errno == EINTR) {
  }
  // The master side reads the settings of the terminal the child had.
  struct termios settings {};
  result.echo_at_end = ::tcgetattr(master, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
  ::close(master);
  return result;
}

}  // namespace pty_detail

// Runs child_main in a forked child (only for single-threaded callers); its
// return value is the child's exit status.
inline PtyResult run_on_pty(const std::function<int()>& child_main,
                            const std::vector<PtyStep>& steps) {
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    PtyResult failed;
    failed.hung = true;
    return failed;
  }
  if (pid == 0) {
    int code = 99;
    try {
      code = child_main();
    } catch (...) {
    }
    ::_exit(code);
  }
  return pty_detail::drive(pid, master, steps);
}

// Runs a program on the terminal; safe in a process with other threads (the
// child only changes directory and executes).
inline PtyResult run_program_on_pty(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env,
                                    const std::optional<std::filesystem::path>& cwd,
                                    const std::vector<PtyStep>& steps) {
  std::vector<std::string> args = argv, vars = env;
  std::vector<char*> argp, envp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  const std::string dir = cwd ? cwd->string() : std::string();

  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    PtyResult failed;
    failed.hung = true;
    return failed;
  }
  if (pid == 0) {
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  return pty_detail::drive(pid, master, steps);
}

}  // namespace quarn::testing
