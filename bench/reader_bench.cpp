// Peak memory of the JSON text reader on large inputs, through the built
// program as a user runs it:
//   - `quarn repo view` of a reply of SIZE_MB MB whose one extra member is an
//     array of many small elements;
//   - `quarn auth status` with a configuration file of SIZE_MB / 4 MB built
//     the same way;
//   - a command of every family (lists, views, JSON output) on replies of
//     SIZE_MB MB of the costliest shapes: nested empty arrays, empty objects,
//     many members (all where the command does not look), a long text that
//     the command shows, and, as the command's list, a list of empty records
//     and a realistic list of records.
//
//   quarn_bench_reader [SIZE_MB [PROGRAM]]   (default: 40, the built program)
//
// Each run is a child process of its own; its peak resident set size
// (getrusage via wait4) is printed beside the input's size, with a run on a
// small input as the program's own baseline. PROGRAM measures another build
// of quarn (an older one, say) the same way. Run by hand; not part of the tests.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "child_server.hpp"
#include "measured.hpp"

namespace {

namespace fs = std::filesystem;

using quarn::bench::die;

const char* g_program = QUARN_BINARY;

// Writes an object of the given members followed by "extra": [0,0,...] that
// brings the text to about `bytes` bytes; returns its size. The text is never
// held in this process, whose memory every measured child starts from.
std::size_t write_padded(const fs::path& path, const std::string& members, std::size_t bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  const std::string head = "{" + members + ",\"extra\":[0";
  const std::size_t elements = bytes > head.size() + 2 ? (bytes - head.size() - 2) / 2 : 1;
  out << head;
  const std::string block = [] {
    std::string b;
    for (int i = 0; i < 4096; ++i) b += ",0";
    return b;
  }();
  std::size_t left = elements - 1;
  for (; left >= 4096; left -= 4096) out << block;
  out << block.substr(0, left * 2) << "]}";
  out.close();
  if (!out) die("cannot write " + path.string());
  return fs::file_size(path);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Serves the file's bytes at /api/v1/acme/widgets from a child process;
// returns its pid and port.
std::pair<pid_t, int> start_server(const fs::path& reply_file) {
  return quarn::bench::serve_in_child([&reply_file](httplib::Server& server) {
    auto reply = std::make_shared<std::string>(read_file(reply_file));
    server.Get("/api/v1/acme/widgets", [reply](const httplib::Request&, httplib::Response& res) {
      res.set_content(*reply, "application/json");
    });
  });
}

using Result = quarn::bench::Measured;

// Runs the program with HOME (and the configuration) under `home`, output discarded.
Result run_quarn(const fs::path& home, std::vector<std::string> args) {
  return quarn::bench::measure_child([&] {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::unsetenv("QUARN_SERVER_URL");
    ::unsetenv("QUARN_TOKEN");
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::_Exit(126);
    args.insert(args.begin(), g_program);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    return 127;
  });
}

fs::path config_file(const fs::path& home) { return home / ".config" / "quarn" / "config.json"; }

void write_config(const fs::path& home, const std::string& text) {
  fs::create_directories(config_file(home).parent_path());
  std::ofstream(config_file(home), std::ios::binary) << text;
}

std::string config_members(int port) {
  return "\"server_url\":\"http://127.0.0.1:" + std::to_string(port) +
         "\",\"token\":\"bench\",\"default_repo\":\"acme/widgets\"";
}

void report(const char* name, std::size_t input, const Result& r, const Result& base) {
  const double mib = 1024.0 * 1024.0;
  std::printf("%-34s input %7.1f MiB  peak %7.1f MiB  (%.2fx input; %.2fx above the baseline)%s\n",
              name, input / mib, r.peak_kib / 1024.0, r.peak_kib * 1024.0 / input,
              (r.peak_kib - base.peak_kib) * 1024.0 / input,
              r.status == 0 ? "" : "  FAILED");
}

// ---- Every command family on the costliest shapes ------------------------------

// Serves the file's bytes at every GET path from a child process.
std::pair<pid_t, int> serve_everywhere(const fs::path& reply_file) {
  return quarn::bench::serve_in_child([&reply_file](httplib::Server& server) {
    auto reply = std::make_shared<std::string>(read_file(reply_file));
    server.Get(".*", [reply](const httplib::Request&, httplib::Response& res) {
      res.set_content(*reply, "application/json");
    });
  });
}

// Writes `count` copies of the element, comma-separated.
void write_many(std::ofstream& out, const std::string& element, std::size_t count) {
  std::string block;
  for (int i = 0; i < 1024; ++i) block += element + ",";
  for (; count > 1024; count -= 1024) out << block;
  for (; count > 1; --count) out << element << ",";
  out << element;
}

struct Shape {
  const char* name;
  // Writes the large value, of about `bytes` bytes.
  void (*write)(std::ofstream& out, std::size_t bytes);
};

const Shape kShapes[] = {
    {"nested empty arrays", [](std::ofstream& out, std::size_t bytes) {
       out << "[";
       write_many(out, "[]", bytes / 3);
       out << "]";
     }},
    {"empty objects", [](std::ofstream& out, std::size_t bytes) {
       out << "[";
       write_many(out, "{}", bytes / 3);
       out << "]";
     }},
    {"many members", [](std::ofstream& out, std::size_t bytes) {
       out << "{";
       const std::size_t count = bytes / 12;
       for (std::size_t i = 0; i < count; ++i) out << (i ? ",\"" : "\"") << i << "\":0";
       out << "}";
     }},
    {"long text", [](std::ofstream& out, std::size_t bytes) {
       out << '"' << std::string(bytes, 'a') << '"';
     }},
    {"empty records", [](std::ofstream& out, std::size_t bytes) {
       out << "[";
       write_many(out, "{}", bytes / 3);
       out << "]";
     }},
    {"realistic list", [](std::ofstream& out, std::size_t bytes) {
       const std::string record =
           R"({"id":"0b6f3c2e-8a4d-4a51-9b7e-2f3c4d5e6f70","short_id":"r1","name":"build",)"
           R"("tag_name":"v1.2.3","title":"A title of some length","status":"passed",)"
           R"("requirement_id":"REQ-1","branch":"main","commit_sha":"0123456789abcdef",)"
           R"("inserted_at":"2024-05-01T10:20:30Z","duration_seconds":12.5,"labels":"linux",)"
           R"("description":"What it is for, in a sentence or two.","draft":false})";
       out << "[";
       write_many(out, record, bytes / (record.size() + 1));
       out << "]";
     }},
};

struct Command {
  const char* family;
  std::vector<std::string> args;
  // The reply with "{x}" where the large value goes: a member the command does
  // not read for the first three shapes, a shown text for the long text, the
  // command's list (or the value written back) for the realistic one.
  const char* unread;
  const char* text;
  const char* list;
};

const Command kCommands[] = {
    {"list", {"ci", "list"}, R"({"x":{x},"ci_runs":[]})", R"({"ci_runs":[{"branch":{x}}]})",
     R"({"ci_runs":{x}})"},
    {"list", {"release", "list"}, R"({"x":{x},"releases":[]})",
     R"({"releases":[{"title":{x}}]})", R"({"releases":{x}})"},
    {"list", {"requirement", "list"}, R"({"x":{x},"requirements":[]})",
     R"({"requirements":[{"title":{x}}]})", R"({"requirements":{x}})"},
    {"list", {"agent", "list"}, R"({"x":{x},"agents":[]})", R"({"agents":[{"name":{x}}]})",
     R"({"agents":{x}})"},
    {"list", {"runner", "list", "--repo", "acme/widgets"}, R"({"x":{x},"runners":[]})",
     R"({"runners":[{"name":{x}}]})", R"({"runners":{x}})"},
    {"list", {"deploy", "list", "--env", "prod"}, R"({"x":{x},"deployments":[]})",
     R"({"deployments":[{"ref":{x}}]})", R"({"deployments":{x}})"},
    {"list", {"issue", "list"}, R"({"x":{x},"issues":[]})", R"({"issues":[{"title":{x}}]})",
     R"({"issues":{x}})"},
    {"list", {"label", "list"}, R"({"x":{x},"labels":[]})", R"({"labels":[{"name":{x}}]})",
     R"({"labels":{x}})"},
    {"list", {"pr", "list"}, R"({"x":{x},"pull_requests":[]})",
     R"({"pull_requests":[{"title":{x}}]})", R"({"pull_requests":{x}})"},
    {"list", {"pr", "reviews", "1"}, R"({"x":{x},"reviews":[]})", R"({"reviews":[{"body":{x}}]})",
     R"({"reviews":{x}})"},
    {"list", {"issue", "comments", "1"}, R"({"x":{x},"comments":[]})",
     R"({"comments":[{"body":{x}}]})", R"({"comments":{x}})"},
    {"list", {"requirement", "matrix"}, R"({"x":{x},"matrix":[]})", R"({"matrix":[{"title":{x}}]})",
     R"({"matrix":{x}})"},
    {"list", {"agent", "sessions", "a"}, R"({"x":{x},"sessions":[]})",
     R"({"sessions":[{"status":{x}}]})", R"({"sessions":{x}})"},
    {"list", {"release", "assets", "v1"}, R"({"x":{x},"assets":[]})",
     R"({"assets":[{"filename":{x}}]})", R"({"assets":{x}})"},
    {"list", {"agent", "session", "s1"}, R"({"session":{"x":{x}}})",
     R"({"session":{"messages":[{"content":{x}}]}})", R"({"session":{"messages":{x}}})"},
    {"list", {"release", "changelog", "v1", "v2"}, R"({"commits":[],"x":{x}})",
     R"({"commits":[{"message":{x}}]})", R"({"commits":{x}})"},
    {"view", {"ci", "view", "r1"}, R"({"ci_run":{"x":{x}}})", R"({"ci_run":{"branch":{x}}})",
     R"({"ci_run":{"jobs":{x}}})"},
    {"view", {"release", "view", "v1"}, R"({"release":{"x":{x}}})",
     R"({"release":{"body":{x}}})", R"({"release":{"assets":{x}}})"},
    {"view", {"requirement", "view", "R-1"}, R"({"x":{x}})", R"({"description":{x}})",
     R"({"children":{x}})"},
    {"view", {"agent", "view", "a"}, R"({"agent":{"x":{x}}})", R"({"agent":{"description":{x}}})",
     R"({"agent":{"x":{x}}})"},
    {"view", {"runner", "view", "r1"}, R"({"runner":{"x":{x}}})", R"({"runner":{"name":{x}}})",
     R"({"runner":{"x":{x}}})"},
    {"view", {"issue", "view", "1"}, R"({"issue":{"x":{x}}})", R"({"issue":{"body":{x}}})",
     R"({"issue":{"labels":{x}}})"},
    {"view", {"pr", "view", "1"}, R"({"pull_request":{"x":{x}}})",
     R"({"pull_request":{"body":{x}}})", R"({"pull_request":{"x":{x}}})"},
    {"view", {"repo", "view", "acme/widgets"}, R"({"slug":"w","x":{x}})",
     R"({"slug":"w","description":{x}})", R"({"slug":"w","x":{x}})"},
    {"JSON", {"deploy", "status"}, R"({"x":{x}})", R"({"x":{x}})", R"({"x":{x}})"},
    {"JSON", {"release", "list", "--format", "json"}, R"({"x":{x},"releases":[]})",
     R"({"releases":[{"title":{x}}]})", R"({"releases":{x}})"},
    {"JSON", {"release", "changelog", "v1", "v2"}, R"({"x":{x}})", R"({"x":{x}})",
     R"({"x":{x}})"},
};

// Writes the reply with the large value in place of "{x}"; returns its size.
std::size_t write_reply(const fs::path& path, const std::string& reply, const Shape* shape,
                        std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  const std::size_t at = reply.find("{x}");
  out << reply.substr(0, at);
  if (shape != nullptr) {
    shape->write(out, bytes);
  } else {
    out << "[]";
  }
  out << reply.substr(at + 3);
  out.close();
  if (!out) die("cannot write " + path.string());
  return fs::file_size(path);
}

void measure_families(const fs::path& home, std::size_t bytes) {
  std::printf("\n%-6s %-34s %-20s %9s %9s %9s\n", "family", "command", "shape", "reply MiB",
              "peak MiB", "x reply");
  for (const Command& c : kCommands) {
    std::string shown;
    for (const std::string& a : c.args) shown += (shown.empty() ? "" : " ") + a;
    write_reply(home / "reply.json", c.unread, nullptr, 0);
    auto [base_pid, base_port] = serve_everywhere(home / "reply.json");
    write_config(home, "{" + config_members(base_port) + "}");
    const Result base = run_quarn(home, c.args);
    ::kill(base_pid, SIGTERM);
    ::waitpid(base_pid, nullptr, 0);
    for (const Shape& shape : kShapes) {
      const std::string name = shape.name;
      const char* reply = name == "long text"                                    ? c.text
                          : name == "realistic list" || name == "empty records" ? c.list
                                                                                 : c.unread;
      const std::size_t size = write_reply(home / "reply.json", reply, &shape, bytes);
      auto [pid, port] = serve_everywhere(home / "reply.json");
      write_config(home, "{" + config_members(port) + "}");
      const Result r = run_quarn(home, c.args);
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      const double mib = 1024.0 * 1024.0;
      std::printf("%-6s %-34s %-20s %9.1f %9.1f %9.2f%s\n", c.family, shown.c_str(), shape.name,
                  size / mib, r.peak_kib / 1024.0, (r.peak_kib - base.peak_kib) * 1024.0 / size,
                  r.status == 0 ? "" : r.status > 128 ? "  KILLED" : "  FAILED");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 40;
  if (argc > 2) g_program = argv[2];
  const std::size_t reply_size = mb * 1000 * 1000;
  const std::size_t config_size = reply_size / 4;
  const fs::path home = fs::temp_directory_path() / ("quarn-bench-" + std::to_string(::getpid()));

  const std::string members = R"("slug":"widgets","description":"Small parts")";
  write_padded(home / "small.json", members, 0);
  const std::size_t reply_bytes = write_padded(home / "large.json", members, reply_size);
  auto [small_pid, small_port] = start_server(home / "small.json");
  auto [large_pid, large_port] = start_server(home / "large.json");

  write_config(home, "{" + config_members(small_port) + "}");
  const Result view_base = run_quarn(home, {"repo", "view", "acme/widgets"});
  const Result status_base = run_quarn(home, {"auth", "status"});

  write_config(home, "{" + config_members(large_port) + "}");
  const Result view = run_quarn(home, {"repo", "view", "acme/widgets"});

  const std::size_t config_bytes =
      write_padded(config_file(home), config_members(small_port), config_size);
  const Result status = run_quarn(home, {"auth", "status"});

  std::printf("baseline: repo view %.1f MiB, auth status %.1f MiB (small inputs)\n",
              view_base.peak_kib / 1024.0, status_base.peak_kib / 1024.0);
  report("repo view (large reply)", reply_bytes, view, view_base);
  report("auth status (large config file)", config_bytes, status, status_base);

  ::kill(small_pid, SIGTERM);
  ::kill(large_pid, SIGTERM);
  ::waitpid(small_pid, nullptr, 0);
  ::waitpid(large_pid, nullptr, 0);
  measure_families(home, reply_size);
  fs::remove_all(home);
  return view.status == 0 && status.status == 0 ? 0 : 1;
}
