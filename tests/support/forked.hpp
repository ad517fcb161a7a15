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
// state, atexit handlers) runs twice. `meanwhile`, when given, runs in this
// process while the child runs, before its text is read.
inline std::string text_from_child(const std::function<std::string()>& body,
                                   const std::function<void()>& meanwhile = {}) {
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
  if (meanwhile) meanwhile();
  std::string text;
  char buf[256];
  ssize_t got;
  while ((got = ::read(report[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(got));
  ::close(report[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child) throw std::runtime_error("waitpid failed");
  return text;
}

// text_from_child for a body that, at a moment of its choosing, has
// `in_parent` run in this process and waits until it has: it calls the
// function it is given. For a seam in a child that runs as another user,
// whose hook must act as this process's user.
inline std::string text_from_child_with_parent(
    const std::function<std::string(const std::function<void()>& ask)>& body, const std::function<void()>& in_parent) {
  int ask[2], done[2];
  if (::pipe(ask) != 0) throw std::runtime_error("pipe failed");
  if (::pipe(done) != 0) throw std::runtime_error("pipe failed");
  std::string text = text_from_child([&] {
    ::close(ask[0]);
    ::close(done[1]);
    const std::function<void()> ask_parent = [&] {
      char byte = 'a';
      (void)!::write(ask[1], &byte, 1);
      (void)!::read(done[0], &byte, 1);
    };
    std::string out = body(ask_parent);
    ::close(ask[1]);
    return out;
  }, [&] {
    // The parent side, while the child runs: every ask is answered once
    // in_parent has run, until the child closes its end.
    ::close(ask[1]);
    ::close(done[0]);
    char byte = 0;
    while (::read(ask[0], &byte, 1) == 1) {
      in_parent();
      (void)!::write(done[1], &byte, 1);
    }
    ::close(ask[0]);
    ::close(done[1]);
  });
  return text;
}

}  // namespace quarn::test
