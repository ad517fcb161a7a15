// Following a large CI job log: `quarn ci job-view` beside `curl -N` reading
// the same event stream from the same fake forge, both writing into pipes;
// then the peak memory of `quarn ci job-view` on streams that hold one huge
// line or payload.
//
//   quarn_bench_ci_log [LINES...]        (default: 100000 1000000)
//   quarn_bench_ci_log --memory [MiB]    (default: 200)
//
// The fake forge (in this process, on 127.0.0.1) serves a job and its log:
// LINES log events of 60 to 120 bytes of content (one in five on the job's
// standard error, one in ten coloured with escapes, some with non-ASCII text),
// then "done", sent as chunks of
// varying size (from 200 bytes to 64 KiB) cut anywhere, inside events and
// characters included. The pieces are made while they are sent, so this
// process stays small. Each reader runs under GNU time (/usr/bin/time) for its
// peak resident set size; its standard output and standard error are pipes
// read here, and every line is counted. With CI_LOG_BENCH_STDOUT_ONLY set in
// the environment, every log line is on the job's standard output.
//
// With --memory, the streams are: a few ordinary lines (the base); one line of
// MiB mebibytes without a line feed; one "data:" line of a log event whose
// content (with escapes) is just under the 16 MiB a line may take; a "done"
// payload with 10 MB of nested arrays among its members; and a "done" payload
// of arrays nested 10 MB deep. In both forms the program measured is
// QUARN_BENCH_BINARY from the environment when set (an older build, for a
// comparison), else the one built here. The login's token is 40 bytes, as a
// real one is, so every line is looked through for it as users' are; set
// CI_LOG_BENCH_TOKEN to another (one under 8 bytes, which is never hidden,
// such as "t0k") to measure the same build with nothing to hide. Run by hand;
// not part of the tests.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measured.hpp"
#include "support/cli.hpp"
#include "support/fake_forge.hpp"

namespace {

using quarn::test::FakeForge;
using quarn::test::Reply;

using quarn::bench::die;

// A small deterministic generator.
struct Random {
  std::uint32_t x = 2463534242u;
  std::uint32_t next() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  }
};

// Drops a character cut short at the end of the text.
void trim_to_character(std::string& text) {
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
}

// The event stream of a log of `lines` lines, cut into chunks of varying size.
class LogSource {
 public:
  explicit LogSource(std::size_t lines) : lines_(lines) {}

  std::optional<std::string> next() {
    static constexpr std::array<std::size_t, 8> kSizes = {200,   1500, 4096, 16384,
                                                          65536, 777,  9000, 32768};
    const std::size_t want = kSizes[chunk_++ % kSizes.size()];
    while (pending_.size() < want && !ended_) add_event();
    if (pending_.empty()) return std::nullopt;
    const std::size_t n = std::min(want, pending_.size());
    std::string piece = pending_.substr(0, n);
    pending_.erase(0, n);
    return piece;
  }

 private:
  void add_event() {
    if (sent_ == lines_) {
      pending_ += "event: done\ndata: {\"status\":\"passed\",\"exit_code\":0}\n\n";
      ended_ = true;
      return;
    }
    static constexpr std::array<const char*, 6> kWords = {
        "Compiling", "Linking", "Running test", "Downloading", "Checking", "Fetched ✓"};
    const std::uint32_t r = random_.next();
    std::string content = "[" + std::to_string(10 + sent_ % 50) + ":" +
                          std::to_string(10 + (sent_ / 60) % 50) + "] " + kWords[r % kWords.size()] +
                          " src/module_" + std::to_string(r % 997) + "/file_" +
                          std::to_string(sent_) + ".cpp";
    const std::size_t target = 60 + r % 61;  // 60 to 120 bytes
    while (content.size() < target) content += " …done";
    content.resize(std::min(content.size(), target));
    trim_to_character(content);
    // One in ten lines is coloured by the job: escapes in the JSON text.
    if (r % 10 == 3) {
      content.resize(content.size() - 12);
      trim_to_character(content);
      content = "\\u001b[32m" + content + "\\u001b[0m";
    }
    const bool err = !stdout_only_ && r % 5 == 0;
    pending_ += "event: log_line\ndata: {\"content\":\"";
    pending_ += content;
    pending_ += err ? "\",\"stream\":\"stderr\"}\n\n" : "\",\"stream\":\"stdout\"}\n\n";
    ++sent_;
  }

  std::size_t lines_;
  std::size_t sent_ = 0;
  std::size_t chunk_ = 0;
  bool ended_ = false;
  std::string pending_;
  Random random_;
  bool stdout_only_ = std::getenv("CI_LOG_BENCH_STDOUT_ONLY") != nullptr;
};

// A stream of one huge line: `head`, then `unit` repeated to `size` bytes, then
// `tail`, in chunks of 64 KiB made while they are sent.
class HugeSource {
 public:
  HugeSource(std::string head, std::string unit, std::size_t size, std::string tail)
      : pending_(std::move(head)), unit_(std::move(unit)), left_(size), tail_(std::move(tail)) {}

  std::optional<std::string> next() {
    constexpr std::size_t kChunk = 1 << 16;
    while (pending_.size() < kChunk && (left_ > 0 || !tail_.empty())) {
      if (left_ > 0) {
        const std::size_t n = std::min(left_, unit_.size());
        pending_.append(unit_, 0, n);
        left_ -= n;
      } else {
        pending_ += tail_;
        tail_.clear();
      }
    }
    if (pending_.empty()) return std::nullopt;
    const std::size_t n = std::min(kChunk, pending_.size());
    std::string piece = pending_.substr(0, n);
    pending_.erase(0, n);
    return piece;
  }

 private:
  std::string pending_;
  std::string unit_;
  std::size_t left_;
  std::string tail_;
};

struct Result {
  double seconds = 0;
  long peak_kib = 0;
  std::size_t lines = 0;  // line feeds read from both pipes
  int status = 0;
  std::string err_tail;  // the end of standard error, shown on failure
};

// Runs argv under GNU time, reading its standard output and standard error.
Result measure(const std::vector<std::string>& argv,
               const std::vector<std::pair<std::string, std::string>>& env,
               const std::filesystem::path& work) {
  const std::filesystem::path rss_file = work / "rss";
  int out[2];
  int err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) die("pipe");
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(out[1]);
    ::close(err[0]);
    ::close(err[1]);
    std::vector<std::string> all = {"/usr/bin/time", "-f", "%M", "-o", rss_file.string()};
    all.insert(all.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (std::string& a : all) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (std::string& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(args[0], args.data(), envp.data());
    std::_Exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Result r;
  std::vector<char> buffer(1 << 20);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) die("poll");
    for (pollfd& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      const ssize_t n = ::read(p.fd, buffer.data(), buffer.size());
      if (n <= 0) {
        ::close(p.fd);
        p.fd = -1;
        --open;
        continue;
      }
      for (ssize_t i = 0; i < n; ++i) r.lines += buffer[static_cast<std::size_t>(i)] == '\n';
      if (p.fd == err[0]) {
        r.err_tail.append(buffer.data(), static_cast<std::size_t>(n));
        if (r.err_tail.size() > 400) r.err_tail.erase(0, r.err_tail.size() - 400);
      }
    }
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) die("waitpid");
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // GNU time writes a line about a failed exit status before the figure.
  std::ifstream rss(rss_file);
  for (std::string line; std::getline(rss, line);) {
    if (!line.empty()) r.peak_kib = std::strtol(line.c_str(), nullptr, 10);
  }
  return r;
}

void report(const char* who, std::size_t lines, const Result& r) {
  std::printf("  %-6s %8.3f s  %12.0f lines/s  peak %7.1f MiB  (%zu lines out, exit %d)\n", who,
              r.seconds, static_cast<double>(lines) / r.seconds,
              static_cast<double>(r.peak_kib) / 1024.0, r.lines, r.status);
  if (r.status != 0) std::printf("  its standard error ends with: %s\n", r.err_tail.c_str());
}

// The login's token: CI_LOG_BENCH_TOKEN when set, else one of 40 bytes.
std::string token() {
  const char* chosen = std::getenv("CI_LOG_BENCH_TOKEN");
  return chosen != nullptr ? chosen : "qrn_oaF1LlqsmajAIx7Vd0Kp3EwT9zYb5NcRhRZJ";
}

// The program measured: QUARN_BENCH_BINARY when set, else the one built here.
std::string program() {
  const char* chosen = std::getenv("QUARN_BENCH_BINARY");
  return chosen != nullptr ? chosen : QUARN_BINARY;
}

// The peak memory of `quarn ci job-view` on each stream of one huge line.
int memory(std::size_t mib) {
  FakeForge forge;
  quarn::test::CliEnv env;
  env.write_config(forge.url(), token(), std::nullopt);
  forge.on("GET", "/api/v1/acme/web/ci/jobs/j1",
           Reply::json(200, R"({"job":{"short_id":"j1","status":"running"}})"));
  std::function<std::shared_ptr<HugeSource>()> source;
  forge.on("GET", "/api/v1/acme/web/ci/jobs/j1/logs", [&source](const quarn::test::Request&) {
    Reply reply = Reply::json(200, "");
    reply.headers = {{"Content-Type", "text/event-stream"}};
    reply.next_chunk = [s = source()] { return s->next(); };
    return reply;
  });
  const std::string binary = program();
  std::printf("peak memory of ci job-view (%s)\n", binary.c_str());

  const std::string log = "event: log_line\ndata: {\"content\":\"";
  const std::string done = "event: done\ndata: {\"status\":\"passed\",\"exit_code\":0,\"log\":";
  struct Stream {
    std::string name;
    std::function<std::shared_ptr<HugeSource>()> make;
  };
  constexpr std::size_t kMiB = 1 << 20;
  const std::vector<Stream> streams = {
      {"a few lines (base)",
       [&] { return std::make_shared<HugeSource>(log + "a\"}\n", "", 0, "event: done\ndata: {}\n"); }},
      {std::to_string(mib) + " MiB line without a line feed",
       [&] { return std::make_shared<HugeSource>(log, "0123456789abcdef", mib * kMiB, ""); }},
      {"16 MiB data: line with escapes",
       [&] {
         return std::make_shared<HugeSource>(log, "build \\u001b[1mstep\\u001b[0m \\t ok ",
                                             16 * kMiB - 100, "\"}\nevent: done\ndata: {}\n");
       }},
      {"10 MB done payload of nested arrays",
       [&] { return std::make_shared<HugeSource>(done + "[", "[[[],[[]]],[]],", 10000000, "[]]}\n"); }},
      {"done payload of arrays nested 10 MB deep",
       [&] {
         return std::make_shared<HugeSource>(done, std::string(1000, '['), 5000000,
                                             std::string(5000000, ']') + "}\n");
       }},
  };
  const auto environment = env.environment();
  for (const Stream& stream : streams) {
    source = stream.make;
    const Result r = measure({binary, "ci", "job-view", "j1", "--repo", "acme/web"}, environment,
                             env.home());
    std::printf("  %-44s %7.3f s  peak %7.1f MiB  exit %d\n", stream.name.c_str(), r.seconds,
                static_cast<double>(r.peak_kib) / 1024.0, r.status);
    if (r.status != 0) std::printf("    its standard error ends with: %s\n", r.err_tail.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--memory") {
    return memory(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200);
  }
  std::vector<std::size_t> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::strtoull(argv[i], nullptr, 10));
  if (counts.empty()) counts = {100000, 1000000};

  FakeForge forge;
  quarn::test::CliEnv env;
  const std::string login_token = token();
  env.write_config(forge.url(), login_token, std::nullopt);
  forge.on("GET", "/api/v1/acme/web/ci/jobs/j1",
           Reply::json(200, R"({"job":{"short_id":"j1","status":"running"}})"));
  std::size_t lines = 0;
  forge.on("GET", "/api/v1/acme/web/ci/jobs/j1/logs", [&lines](const quarn::test::Request&) {
    Reply reply = Reply::json(200, "");
    reply.headers = {{"Content-Type", "text/event-stream"}};
    reply.next_chunk = [source = std::make_shared<LogSource>(lines)] { return source->next(); };
    return reply;
  });
  const auto environment = env.environment();

  for (std::size_t count : counts) {
    lines = count;
    std::printf("%zu log lines (%s), a login token of %zu bytes\n", count, program().c_str(),
                login_token.size());
    const Result quarn = measure({program(), "ci", "job-view", "j1", "--repo", "acme/web"},
                                 environment, env.home());
    const Result curl =
        measure({"/usr/bin/curl", "-N", "-sS", "-H", "Accept: text/event-stream", "-H",
                 "Authorization: Bearer " + login_token,
                 forge.url() + "/api/v1/acme/web/ci/jobs/j1/logs"},
                environment, env.home());
    report("quarn", count, quarn);
    report("curl", count, curl);
    std::printf("  quarn/curl time ratio %.2f\n", quarn.seconds / curl.seconds);
  }
  return 0;
}
