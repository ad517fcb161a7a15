// Holds a child process, or one thread of it, at a system call, so that a
// test sends a signal at the very moment it chooses: a file made and not yet
// registered, a save's text written and not yet renamed. Built on ptrace;
// where the system does not allow it, held() is false and the test skips.
//
//   SyscallStop stop = SyscallStop::after_exec(pid);  // the child called traceme_then_exec
//   ASSERT_TRUE(stop.run_until([&](const SyscallEvent& e) {
//     return e.entering && e.number == SYS_fsync && descriptor_path(pid, e.args[0]).ends_with(".tmp");
//   }));
//   ::kill(pid, SIGUSR1);
//   stop.release();  // the call goes on, and the signal comes as it returns
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace quarn::test {

struct SyscallEvent {
  long number = -1;                     // SYS_...
  bool entering = false;                // at its start; else at its end
  std::array<std::uint64_t, 6> args{};  // the arguments (also at its end)
  std::int64_t result = 0;              // at its end: the return value or -errno
};

class SyscallStop {
 public:
  // A child that is to run under ptrace from its start: it calls this
  // between fork and execve (and ends with status 125 where that fails).
  static void traceme_then_exec(char* const argv[], char* const envp[]);
  // That child, held at the stop its execve makes. Where it cannot be held,
  // it has ended and was waited for.
  static SyscallStop after_exec(pid_t pid);
  // A running thread of a child process, held where it is.
  static SyscallStop seize(pid_t tid);

  SyscallStop(SyscallStop&& other) noexcept;
  SyscallStop(const SyscallStop&) = delete;
  SyscallStop& operator=(const SyscallStop&) = delete;
  SyscallStop& operator=(SyscallStop&&) = delete;
  ~SyscallStop() { release(); }

  bool held() const { return held_; }

  // Lets the task run from call to call until `at` takes one, and holds it
  // there. Signals that reach it meanwhile are passed on. False when the
  // task ended first (or was not held).
  bool run_until(const std::function<bool(const SyscallEvent&)>& at);

  // Lets the task go on untraced. (A thread that ended meanwhile is waited
  // for; a whole process is left to its parent.)
  void release();

 private:
  SyscallStop(pid_t tid, bool held, bool leader) : tid_(tid), held_(held), leader_(leader) {}

  pid_t tid_;
  bool held_;
  bool leader_;  // the process itself, which its parent waits for
  SyscallEvent last_entry_;
};

// The path an open descriptor of a process leads to ("" when none).
std::string descriptor_path(pid_t pid, std::uint64_t fd);

}  // namespace quarn::test
