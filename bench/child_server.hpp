// A local HTTP server in a child process of its own, for the benchmarks: its
// memory and time are never mixed with what a benchmark measures.
#pragma once

#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace quarn::bench {

// Forks; the child builds an httplib::Server, hands it to `routes` to set up,
// and serves on 127.0.0.1 and a free port until it is killed. Returns the
// child's pid and the port. Exits the process when the server cannot start.
template <class Routes>
std::pair<pid_t, int> serve_in_child(Routes&& routes) {
  int ports[2];
  if (::pipe(ports) != 0) {
    std::perror("bench: pipe");
    std::exit(2);
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("bench: fork");
    std::exit(2);
  }
  if (pid > 0) {
    ::close(ports[1]);
    int port = 0;
    const bool started = ::read(ports[0], &port, sizeof port) == static_cast<ssize_t>(sizeof port);
    ::close(ports[0]);
    if (!started) {
      std::fprintf(stderr, "bench: server did not start\n");
      std::exit(2);
    }
    return {pid, port};
  }
  ::close(ports[0]);
  httplib::Server server;
  routes(server);
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) std::_Exit(3);
  if (::write(ports[1], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) std::_Exit(1);
  ::close(ports[1]);
  server.listen_after_bind();
  std::_Exit(0);
}

}  // namespace quarn::bench
