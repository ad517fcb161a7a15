/*
 * Drives ptrace for SyscallStop. A child that asked to be traced is caught at its exec stop, or a
 * running thread is seized and interrupted; run_until then steps it from one system-call stop to
 * the next. Every wait goes through wait_for with __WALL, so threads other than the leader can be
 * waited for too. held_ records whether this object still traces the task. release detaches only
 * once, and a moved-from object gives that duty up.
 */
#include "support/syscall_stop.hpp"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace quarn::test {

namespace {

// TRACESYSGOOD marks system-call stops as SIGTRAP|0x80, so they differ from real SIGTRAPs;
// EXITKILL kills the task if the tracer goes away.
constexpr long kOptions = PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL;

int wait_for(pid_t tid) {
  int status = 0;
  // Retries waits cut short by a signal; any other error gives -1.
  while (::waitpid(tid, &status, __WALL) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

void SyscallStop::traceme_then_exec(char* const argv[], char* const envp[]) {
  if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(125);
  ::execve(argv[0], argv, envp);
  ::_exit(127);
}

SyscallStop SyscallStop::after_exec(pid_t pid) {
  const int status = wait_for(pid);
  if (status < 0 || !WIFSTOPPED(status)) return SyscallStop(pid, false, true);  // ended (125: no ptrace)
  // Under TRACEME the exec stop is a SIGTRAP. Anything else is killed, detached and reaped, so the
  // child is gone on return.
  if (WSTOPSIG(status) == SIGTRAP && ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, kOptions) == 0) {
    return SyscallStop(pid, true, true);
  }
  ::kill(pid, SIGKILL);
  ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  wait_for(pid);
  return SyscallStop(pid, false, true);
}

SyscallStop SyscallStop::seize(pid_t tid) {
  if (::ptrace(PTRACE_SEIZE, tid, nullptr, kOptions) != 0) return SyscallStop(tid, false, false);
  if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) {
    ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
    return SyscallStop(tid, false, false);
  }
  const int status = wait_for(tid);
  return SyscallStop(tid, status >= 0 && WIFSTOPPED(status), false);
}

SyscallStop::SyscallStop(SyscallStop&& other) noexcept
    : tid_(other.tid_), held_(other.held_), leader_(other.leader_), last_entry_(other.last_entry_) {
  other.held_ = false;
}

bool SyscallStop::run_until(const std::function<bool(const SyscallEvent&)>& at) {
  int pass_on = 0;
  while (held_) {
    if (::ptrace(PTRACE_SYSCALL, tid_, nullptr, pass_on) != 0) {
      held_ = false;
      break;
    }
    // The signal is delivered by the resume above, so it is reset to be passed only once.
    pass_on = 0;
    const int status = wait_for(tid_);
    if (status < 0 || !WIFSTOPPED(status)) {
      held_ = false;  // ended
      break;
    }
    const int sig = WSTOPSIG(status);
    if (sig == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info {};
      // A stop whose details cannot be read is skipped.
      if (::ptrace(PTRACE_GET_SYSCALL_INFO, tid_, sizeof info, &info) <= 0) continue;
      SyscallEvent event;
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        event.number = static_cast<long>(info.entry.nr);
        event.entering = true;
        for (std::size_t i = 0; i < event.args.size(); ++i) event.args[i] = info.entry.args[i];
        last_entry_ = event;
      } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
        // The exit report carries no call number or arguments, so they are taken from the matching
        // entry.
        event = last_entry_;
        event.entering = false;
        event.result = info.exit.rval;
      } else {
        continue;
      }
      if (at(event)) return true;
    } else if ((status >> 16) == 0 && sig != SIGTRAP) {
      // A signal on its way to the task (not the stops ptrace itself makes).
      pass_on = sig;
    }
  }
  return false;
}

void SyscallStop::release() {
  if (!held_) return;
  held_ = false;
  // The parent reaps a leader, so only other threads are waited for here.
  if (::ptrace(PTRACE_DETACH, tid_, nullptr, nullptr) == 0 || leader_) return;
  // A thread that a signal's default action took out of its stop is ending;
  // its tracer waits for it, or its process is never done.
  wait_for(tid_);
}

std::string descriptor_path(pid_t pid, std::uint64_t fd) {
  std::error_code ec;
  const auto target = std::filesystem::read_symlink(
      "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
  // An empty string on any error, such as a closed descriptor or a process that is gone.
  return ec ? std::string() : target.string();
}

}  // namespace quarn::test
