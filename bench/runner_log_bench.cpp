// A host job printing many lines (half of them to standard error) through the
// executor and the LogReporter to a fake runner API, beside the same command
// run directly with its output sent to /dev/null.
//
//   quarn_bench_runner_log [LINES] [MIB]     (defaults 1000000 and 1024)
//
// The fake API runs in a process of its own on 127.0.0.1; it checks that each
// stream's lines arrive complete and in order. Each measured run is a child
// process of its own, so its peak resident set size (wait4) is its own; the
// runner is measured at LINES and at LINES/10 to show that its memory does not
// grow with the number of lines. Last, a job prints one line of MIB MiB
// without a line feed, and the runner's peak memory is shown beside the bytes
// the server received. Run by hand; not part of the tests.
#include <httplib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "child_server.hpp"
#include "measured.hpp"
#include "http/session.hpp"
#include "runner/executor.hpp"
#include "runner/log_reporter.hpp"

namespace {

using quarn::bench::die;

std::string job_command(long lines) {
  return "awk 'BEGIN { for (i = 0; i < " + std::to_string(lines / 2) +
         "; i++) { print \"out \" i; print \"err \" i > \"/dev/stderr\" } }'";
}

// The fake runner API in a child process; returns its pid and port.
std::pair<pid_t, int> start_server() {
  return quarn::bench::serve_in_child([](httplib::Server& server) {
    // The counts live as long as the serving process.
    static long next_out = 0, next_err = 0, bad = 0, batches = 0, long_bytes = 0;
    server.new_task_queue = [] { return new httplib::ThreadPool(1); };  // one handler at a time
    server.Post(R"(/api/v1/runners/jobs/([^/]+)/logs)", [&](const httplib::Request& req, httplib::Response& res) {
      ++batches;
      const nlohmann::json body = nlohmann::json::parse(req.body);
      for (const auto& line : body.at("lines")) {
        const std::string text = line.get<std::string>();
        if (text == "out " + std::to_string(next_out)) {
          ++next_out;
        } else if (text == "err " + std::to_string(next_err)) {
          ++next_err;
        } else if (text.find_first_not_of('x') == std::string::npos) {
          long_bytes += static_cast<long>(text.size());
        } else {
          ++bad;
        }
      }
      res.status = 200;
    });
    server.Get("/counts", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(nlohmann::json{{"out", next_out},
                                     {"err", next_err},
                                     {"bad", bad},
                                     {"batches", batches},
                                     {"long_bytes", long_bytes}}
                          .dump(),
                      "application/json");
      next_out = next_err = bad = batches = long_bytes = 0;
    });
  });
}

using quarn::bench::Measured;
using quarn::bench::measure_child;

Measured direct(long lines) {
  return measure_child([lines] {
    ::execl("/bin/sh", "sh", "-c", (job_command(lines) + " >/dev/null 2>&1").c_str(), nullptr);
    return 127;
  });
}

// The floor of any capture: both outputs through pipes, read by `cat`.
Measured piped(long lines) {
  return measure_child([lines] {
    const std::string cmd = "{ " + job_command(lines) + " 2>&1 1>&3 | cat >/dev/null; } 3>&1 | cat >/dev/null";
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
    return 127;
  });
}

Measured through_runner(const std::string& command, int port, const std::filesystem::path& ws) {
  return measure_child([&] {
    quarn::runner::LogReporter log("http://127.0.0.1:" + std::to_string(port), "bench", "token");
    quarn::runner::FlushTimer timer = log.start_flush_timer();
    const int code = quarn::runner::executor::execute_bare(command, ws, {}, 3600, log);
    timer.stop();
    log.finish();
    return code;
  });
}

nlohmann::json counts(int port) {
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/counts");
  if (!res) die("no counts");
  return nlohmann::json::parse(res->body);
}

}  // namespace

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::atol(argv[1]) : 1000000;
  const long mib = argc > 2 ? std::atol(argv[2]) : 1024;
  if (lines < 20) die("LINES must be at least 20");
  quarn::http::global_init();
  const auto [server, port] = start_server();
  const std::filesystem::path ws = std::filesystem::temp_directory_path();

  std::printf("job: %ld lines, half on standard error\n", lines);
  for (int round = 0; round < 5; ++round) {
    const Measured d = direct(lines);
    const Measured p = piped(lines);
    const Measured r = through_runner(job_command(lines), port, ws);
    const nlohmann::json c = counts(port);
    std::printf(
        "round %d: direct %.3f s | piped to cat %.3f s | runner %.3f s (peak %ld KiB), ratio to direct "
        "%.2f, to piped %.2f | server: out %ld err %ld out-of-order %ld in %ld batches\n",
        round + 1, d.seconds, p.seconds, r.seconds, r.peak_kib, r.seconds / d.seconds, r.seconds / p.seconds,
        c["out"].get<long>(), c["err"].get<long>(), c["bad"].get<long>(), c["batches"].get<long>());
  }
  const Measured small = through_runner(job_command(lines / 10), port, ws);
  const nlohmann::json c = counts(port);
  std::printf("runner with %ld lines: %.3f s (peak %ld KiB), server: out %ld err %ld out-of-order %ld\n",
              lines / 10, small.seconds, small.peak_kib, c["out"].get<long>(), c["err"].get<long>(),
              c["bad"].get<long>());
  const Measured one_line =
      through_runner("head -c " + std::to_string(mib << 20) + " /dev/zero | tr '\\0' x", port, ws);
  const nlohmann::json l = counts(port);
  std::printf("runner with one line of %ld MiB: %.3f s (peak %ld KiB), server: %ld bytes in %ld batches\n", mib,
              one_line.seconds, one_line.peak_kib, l["long_bytes"].get<long>(), l["batches"].get<long>());
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  return 0;
}
