#include "prompt/prompt.hpp"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "io/signals.hpp"
#include "io/write_all.hpp"
#include "utf8/utf8.hpp"

namespace quarn::prompt {

namespace {

// The terminal, opened for one question.
class Terminal {
 public:
  explicit Terminal(const std::string& prompt) : prompt_(prompt) {
    fd_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) {
      throw Error("cannot ask for " + prompt_ + ": no terminal (" + os_error_text(errno) + ")");
    }
    draw_fd_ = ::isatty(STDERR_FILENO) ? STDERR_FILENO : fd_;
  }
  ~Terminal() { ::close(fd_); }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  int fd() const { return fd_; }

  // A question that cannot be shown is still answered.
  void draw(std::string_view text) const { (void)io::write_all(draw_fd_, text); }

  // One line, without its LF and a CR before it.
  std::string read_line() const {
    std::string line;
    char c;
    while (true) {
      ssize_t n = ::read(fd_, &c, 1);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw Error("cannot read " + prompt_ + ": " + os_error_text(errno));
      }
      if (n == 0) throw Error("cannot read " + prompt_ + ": end of input");
      if (c == '\n') break;
      line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!utf8::is_valid(line)) throw Error("cannot read " + prompt_ + ": not valid UTF-8");
    return line;
  }

 private:
  std::string prompt_;
  int fd_ = -1;
  int draw_fd_ = -1;
};

// Echo off for the lifetime of the object, restored on every way out: a normal
// return, an exception, or a signal that ends the process (any of
// io::ending_signals()). Such a signal's earlier action is put back and the
// signal raised again: the default ends the process, and a handler of the
// program's (one that removes a file being saved) does its own last thing. A
// signal the process ignores stays ignored, and a fault signal that another
// handler already takes (a sanitizer's report) is left to it.
volatile sig_atomic_t g_echo_fd = -1;
struct termios g_saved_termios;
struct sigaction g_old_actions[NSIG];

extern "C" void restore_and_reraise(int sig) {
  if (g_echo_fd >= 0) ::tcsetattr(g_echo_fd, TCSANOW, &g_saved_termios);
  ::sigaction(sig, &g_old_actions[sig], nullptr);
  ::raise(sig);
}

bool is_ours(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == restore_and_reraise;
}

class EchoOff {
 public:
  explicit EchoOff(int fd) {
    if (::tcgetattr(fd, &g_saved_termios) != 0) return;  // not a terminal: nothing to hide
    struct sigaction sa {};
    sa.sa_handler = restore_and_reraise;
    sigemptyset(&sa.sa_mask);
    for (const int sig : io::ending_signals()) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) != 0) continue;
      const bool handled = (old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL;
      if ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_IGN) continue;
      if (handled && io::is_fault_signal(sig)) continue;
      g_old_actions[sig] = old;
      taken_[sig] = ::sigaction(sig, &sa, nullptr) == 0;
    }
    g_echo_fd = fd;
    struct termios quiet = g_saved_termios;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    ::tcsetattr(fd, TCSANOW, &quiet);
    active_ = true;
  }
  ~EchoOff() {
    if (!active_) return;
    ::tcsetattr(g_echo_fd, TCSANOW, &g_saved_termios);
    g_echo_fd = -1;
    for (const int sig : io::ending_signals()) {
      if (!taken_[sig]) continue;
      // A handler installed since is left in place.
      struct sigaction current {};
      if (::sigaction(sig, nullptr, &current) == 0 && is_ours(current)) {
        ::sigaction(sig, &g_old_actions[sig], nullptr);
      }
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  bool active_ = false;
  bool taken_[NSIG] = {};
};

}  // namespace

std::string input(const std::string& prompt, const std::string& default_answer) {
  Terminal term(prompt);
  term.draw(prompt + " [" + default_answer + "]: ");
  std::string answer = term.read_line();
  return answer.empty() ? default_answer : answer;
}

std::string password(const std::string& prompt) {
  Terminal term(prompt);
  EchoOff quiet(term.fd());
  while (true) {
    term.draw(prompt + ": ");
    std::string answer;
    try {
      answer = term.read_line();
    } catch (...) {
      term.draw("\n");
      throw;
    }
    // The user's Enter was not echoed.
    term.draw("\n");
    if (!answer.empty()) return answer;
  }
}

}  // namespace quarn::prompt
