// Peak memory of a large upload and download: quarn's Client beside the curl
// command-line tool doing the same transfer against the same local server.
//
//   quarn_bench_transfer [SIZE_MIB] [WORK_DIR]     (defaults: 1024, the temp dir)
//
// A server process on 127.0.0.1 accepts a multipart upload (counting and
// dropping the bytes) and serves a download of SIZE_MIB MiB. Each measured
// transfer runs in a child process of its own, and the child's peak resident
// set size (getrusage via wait4) is printed, so the figures are not mixed
// with the server's or with each other's. Run by hand; not part of the tests.
#include <fcntl.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "child_server.hpp"
#include "measured.hpp"
#include "payload.hpp"
#include "client/client.hpp"
#include "http/session.hpp"
#include "record/record.hpp"

namespace {

using quarn::bench::kBlock;
using quarn::bench::make_source;
using quarn::bench::pattern_block;

using quarn::bench::die;

// Runs the server in a child process; returns its pid and port.
std::pair<pid_t, int> start_server(std::size_t mib) {
  return quarn::bench::serve_in_child([mib](httplib::Server& server) {
    server.Post("/api/v1/upload", [](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
      std::size_t received = 0;
      if (req.is_multipart_form_data()) {
        reader([](const httplib::MultipartFormData&) { return true; },
               [&](const char*, std::size_t n) {
                 received += n;
                 return true;
               });
      } else {
        reader([&](const char*, std::size_t n) {
          received += n;
          return true;
        });
      }
      res.set_content(nlohmann::json{{"received", received}}.dump(), "application/json");
    });
    server.Get("/api/v1/ping", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
    const std::size_t total = mib * kBlock;
    server.Get("/api/v1/download", [total](const httplib::Request&, httplib::Response& res) {
      auto block = std::make_shared<std::string>(pattern_block());
      res.set_content_provider(total, "application/octet-stream",
                               [block](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 const std::size_t at = offset % block->size();
                                 const std::size_t n = std::min(length, block->size() - at);
                                 return sink.write(block->data() + at, n);
                               });
    });
  });
}

using Result = quarn::bench::Measured;

// Runs f in a child process and measures it.
Result measure(const std::function<int()>& f) { return quarn::bench::measure_child(f); }

int run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  std::perror("exec");
  return 127;
}

int quarn_op(const std::function<void(quarn::Client&)>& op, const std::string& server) {
  try {
    quarn::Client client(server, "bench-token");
    op(client);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quarn: %s\n", e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const std::filesystem::path work =
      (argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path()) /
      ("quarn-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(work);
  const auto source = work / "source.bin";
  const auto dest_quarn = work / "down-quarn.bin";
  const auto dest_curl = work / "down-curl.bin";
  std::printf("Preparing a %zu MiB file in %s\n", mib, work.c_str());
  make_source(source, mib);
  std::fflush(stdout);  // the children must not print it again

  auto [server_pid, port] = start_server(mib);
  const std::string server = "http://127.0.0.1:" + std::to_string(port);
  quarn::http::global_init();

  struct Row {
    const char* name;
    Result result;
  };
  std::vector<Row> rows;
  rows.push_back({"quarn: small GET (baseline)", measure([&] {
                    return quarn_op([](quarn::Client& c) { c.get("/ping"); }, server);
                  })});
  rows.push_back({"quarn: upload", measure([&] {
                    return quarn_op(
                        [&](quarn::Client& c) {
                          const nlohmann::json reply = nlohmann::json::parse(c.upload_file("/upload", source).text);
                          if (reply.value("received", std::size_t{0}) != mib * kBlock) die("upload incomplete");
                        },
                        server);
                  })});
  rows.push_back({"curl:  upload", measure([&] {
                    return run_program({"curl", "-sS", "-o", "/dev/null", "-H", "Expect:", "-F",
                                        "file=@" + source.string() + ";type=application/octet-stream",
                                        server + "/api/v1/upload"});
                  })});
  rows.push_back({"quarn: download", measure([&] {
                    return quarn_op([&](quarn::Client& c) { c.download_file("/download", dest_quarn); }, server);
                  })});
  rows.push_back({"curl:  download", measure([&] {
                    return run_program({"curl", "-sS", "-o", dest_curl.string(), server + "/api/v1/download"});
                  })});

  std::printf("\n%-30s %14s %10s %8s\n", "transfer", "peak RSS (MiB)", "seconds", "status");
  for (const Row& r : rows) {
    std::printf("%-30s %14.1f %10.2f %8d\n", r.name, static_cast<double>(r.result.peak_kib) / 1024.0,
                r.result.seconds, r.result.status);
  }
  const auto expected = static_cast<std::uintmax_t>(mib) * kBlock;
  std::printf("\ndownloaded sizes: quarn %ju, curl %ju (expected %ju)\n",
              static_cast<std::uintmax_t>(std::filesystem::file_size(dest_quarn)),
              static_cast<std::uintmax_t>(std::filesystem::file_size(dest_curl)), expected);

  ::kill(server_pid, SIGTERM);
  ::waitpid(server_pid, nullptr, 0);
  std::filesystem::remove_all(work);
  return 0;
}
