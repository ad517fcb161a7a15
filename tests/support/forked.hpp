// Runs a piece of a test in a forked child, for what must not touch the test
// process itself (signal dispositions, reaping), and brings back the text it made.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace quarn::test {

// The text `body` returns in a forked child of this process. The child ends
// with _exit after writing it, so nothing of the parent's (test framework
// state, atexit handlers) runs twice.
inline std::string text_from_child(const std::function<std::string()>& body) {
  int report[2];
  if (::pipe(report) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::close(report[0]);
    const std::string text = body();
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buf[256];
  ssize_t got;
  while ((got = ::read(report[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(got));
  ::close(report[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child) throw std::runtime_error("waitpid failed");
  return text;
}

}  // namespace quarn::test
