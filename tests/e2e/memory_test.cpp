// Commands under an address-space limit, as a user's machine running short of
// memory would hold them: a large reply is read within a few times its own
// size, whatever it holds that the command does not use, and memory that runs
// out ends the command with an error, never an abort.
//
// The limit is set with prlimit(1) in the child that runs the program. The
// program run is the build without sanitizers (QUARN_UNSANITIZED_BINARY):
// AddressSanitizer reserves terabytes of address space and ends the program
// itself when memory runs out.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "support/cli.hpp"
#include "support/fake_forge.hpp"

namespace quarn {
namespace {

using namespace test;

constexpr std::size_t kReplyBytes = 20 << 20;
// Far below what the reply takes parsed whole (about 25 bytes for each byte of
// "[]," and 36 for "{},"), well above what reading it takes.
constexpr std::size_t kLimit = 400 << 20;

// `count` copies of the element, comma-separated, about `bytes` long.
std::string many(const std::string& element, std::size_t bytes = kReplyBytes) {
  const std::size_t count = bytes / (element.size() + 1);
  std::string out;
  out.reserve(count * (element.size() + 1));
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += element;
  }
  return out;
}

CliResult run_limited(const CliEnv& env, std::size_t limit, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"prlimit", "--as=" + std::to_string(limit), "--",
                                   QUARN_UNSANITIZED_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return env.run_program(argv, RunOptions().with_timeout(std::chrono::seconds(60)));
}

struct Row {
  std::string name;
  std::vector<std::string> args;
  std::string path;   // of the GET the command sends
  std::string reply;  // each "{x}" stands for the large part
  std::string out;    // what standard output begins with
};

// Each row with `large` in place of every "{x}", under the limit.
void run_rows_with(const std::string& large, const std::string& shape, std::size_t limit,
                   const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + " with " + shape);
    FakeForge forge;
    std::string reply = row.reply;
    for (std::size_t at = reply.find("{x}"); at != std::string::npos; at = reply.find("{x}", at)) {
      reply.replace(at, 3, large);
    }
    forge.on("GET", row.path, Reply::json(200, std::move(reply)));
    CliEnv env;
    env.write_config(forge.url(), "t0k", "acme/web");
    const CliResult r = run_limited(env, limit, row.args);
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(0, row.out.size()), row.out);
  }
}

// Each row once with nested empty arrays and once with empty objects, the
// shapes that cost most when built.
void run_rows(const std::vector<Row>& rows) {
  for (const std::string element : {"[]", "{}"}) {
    run_rows_with("[" + many(element) + "]", element, kLimit, rows);
  }
}

TEST(MemoryLimit, ListsReadOnlyTheirList) {
  run_rows({
      {"ci list", {"ci", "list"}, "/api/v1/acme/web/ci/runs",
       R"({"x":{x},"ci_runs":[{"short_id":"r1","status":"passed"}]})", "\nCI runs (acme/web)\n"},
      {"requirement list", {"requirement", "list"}, "/api/v1/acme/web/requirements",
       R"({"requirements":[{"requirement_id":"R-1","x":{x}}]})", "\nRequirements (acme/web)\n"},
      {"release list", {"release", "list"}, "/api/v1/acme/web/releases",
       R"({"releases":[{"tag_name":"v1"}],"x":{x}})", "\nReleases (acme/web)\n"},
      {"agent list", {"agent", "list"}, "/api/v1/acme/web/agents",
       R"({"agents":[{"name":"a","x":{x}}]})", "\nAgents (acme/web)\n"},
      {"runner list", {"runner", "list", "--repo", "acme/web"}, "/api/v1/runners/repos/acme/web",
       R"({"runners":[{"id":"r1","x":{x}}]})", "\nRunners\n"},
      {"deploy list", {"deploy", "list", "--env", "prod"},
       "/api/v1/acme/web/environments/prod/deployments", R"({"x":{x},"deployments":[]})",
       "\nDeployments (acme/web)\n"},
  });
}

TEST(MemoryLimit, ViewsReadOnlyTheirRecord) {
  run_rows({
      {"ci view", {"ci", "view", "r1"}, "/api/v1/acme/web/ci/runs/r1",
       R"({"ci_run":{"short_id":"r1","x":{x},"jobs":[{"name":"b","runner":{x}}]}})",
       "\nCI Run r1\n"},
      {"release view", {"release", "view", "v1"}, "/api/v1/acme/web/releases/v1",
       R"({"release":{"tag_name":"v1","x":{x}}})", "\nRelease v1\n"},
      {"requirement view", {"requirement", "view", "R-1"}, "/api/v1/acme/web/requirements/R-1",
       R"({"requirement_id":"R-1","children":{x},"x":{x}})", "\nRequirement R-1 \u2014 ?\n"},
      {"agent view", {"agent", "view", "a"}, "/api/v1/acme/web/agents/a",
       R"({"agent":{"name":"a","x":{x}}})", "\nAgent: a\n"},
      {"runner view", {"runner", "view", "r1"}, "/api/v1/runners/r1",
       R"({"runner":{"name":"r","x":{x}}})", "\nRunner: r\n"},
  });
}

TEST(MemoryLimit, JsonIsWrittenWhileItIsRead) {
  run_rows({
      {"deploy status", {"deploy", "status"}, "/api/v1/acme/web/deployments/status",
       R"({"x":{x}})", "\nDeployment status (acme/web)\n{\n  \"x\": [\n"},
      {"release list --format json", {"release", "list", "--format", "json"},
       "/api/v1/acme/web/releases", R"({"releases":{x}})", "["},
      {"release changelog", {"release", "changelog", "v1", "v2"},
       "/api/v1/acme/web/releases/changelog", R"({"x":{x}})", "{\n  \"x\": [\n"},
  });
}

// A list of 700,000 empty records is shown a record at a time: each costs a
// few hundred bytes built, and the whole list would not fit.
TEST(MemoryLimit, LongListsAreShownOneRecordAtATime) {
  run_rows_with(
      "[" + many("{}", 2 << 20) + "]", "empty records", 100 << 20,
      {
          {"ci list", {"ci", "list"}, "/api/v1/acme/web/ci/runs", R"({"ci_runs":{x}})",
           "\nCI runs (acme/web)\n"},
          {"issue list", {"issue", "list"}, "/api/v1/acme/web/issues", R"({"issues":{x}})",
           "\nIssues (acme/web) \u2014 open\n"},
          {"deploy list", {"deploy", "list", "--env", "prod"},
           "/api/v1/acme/web/environments/prod/deployments", R"({"deployments":{x}})",
           "\nDeployments (acme/web)\n"},
          {"runner list", {"runner", "list", "--repo", "acme/web"}, "/api/v1/runners/repos/acme/web",
           R"({"runners":{x}})", "\nRunners\n"},
          {"release assets", {"release", "assets", "v1"}, "/api/v1/acme/web/releases/v1/assets",
           R"({"assets":{x}})", "\nAssets for v1 (acme/web)\n"},
          {"issue comments", {"issue", "comments", "1"}, "/api/v1/acme/web/issues/1/comments",
           R"({"comments":{x}})", "\nComments on issue #1\n"},
          {"agent session", {"agent", "session", "s1"}, "/api/v1/acme/web/agents/sessions/s1",
           R"({"session":{"messages":{x}}})", "\nSession s1\n"},
          {"release changelog", {"release", "changelog", "v1", "v2"},
           "/api/v1/acme/web/releases/changelog", R"({"commits":{x}})",
           "\nChangelog: v1..v2 (699050 commits)\n"},
          {"ci view", {"ci", "view", "r1"}, "/api/v1/acme/web/ci/runs/r1",
           R"({"ci_run":{"short_id":"r1","jobs":{x}}})", "\nCI Run r1\n"},
          {"release view", {"release", "view", "v1"}, "/api/v1/acme/web/releases/v1",
           R"({"release":{"tag_name":"v1","assets":{x}}})", "\nRelease v1\n"},
          {"issue view", {"issue", "view", "1"}, "/api/v1/acme/web/issues/1",
           R"({"issue":{"number":1,"labels":{x}}})", "\nIssue #1 \u2014 (untitled)\n"},
      });
}

// A shown text of 20 MB costs its reply, its record and its filtered copy,
// never a whole table or line built around it.
TEST(MemoryLimit, ALongTextIsShownWithoutCopiesOfItsTable) {
  run_rows_with(
      "\"" + std::string(kReplyBytes, 'a') + "\"", "a long text", 150 << 20,
      {
          {"ci list", {"ci", "list"}, "/api/v1/acme/web/ci/runs",
           R"({"ci_runs":[{"branch":{x}},{"branch":"main"}]})", "\nCI runs (acme/web)\n"},
          {"label list", {"label", "list"}, "/api/v1/acme/web/labels",
           R"({"labels":[{"name":"bug"},{"description":{x}}]})", "\nLabels (acme/web)\n"},
          {"pr reviews", {"pr", "reviews", "1"}, "/api/v1/acme/web/pulls/1/reviews",
           R"({"reviews":[{"body":{x}}]})", "\nReviews on PR #1\n"},
          {"issue view", {"issue", "view", "1"}, "/api/v1/acme/web/issues/1",
           R"({"issue":{"number":1,"body":{x}}})", "\nIssue #1 \u2014 (untitled)\n"},
          {"repo view", {"repo", "view", "acme/web"}, "/api/v1/acme/web",
           R"({"slug":"web","description":{x}})", "\nacme/web\n"},
      });
}

TEST(MemoryLimit, MemoryThatRunsOutIsAnError) {
  FakeForge forge;
  forge.on("GET", "/api/v1/acme/web/releases", Reply::json(200, "[" + many("[]") + "]"));
  CliEnv env;
  env.write_config(forge.url(), "t0k", "acme/web");
  // Room for the program, not for the reply.
  const CliResult r = run_limited(env, 40 << 20, {"release", "list"});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(r.err, "Error: out of memory\n");
  EXPECT_EQ(r.out, "");
}

// Memory runs out at a different place for each limit, inside libcurl too
// (its handles, its copies of the URL and headers, its buffers): every run
// that ran out of memory says so in the one wording. Runs that the dynamic
// loader could not start (status 127) are not the program's.
TEST(MemoryLimit, MemoryThatRunsOutInsideTheHttpLibraryIsTheSameError) {
  FakeForge forge;
  forge.on("GET", "/api/v1/acme/web/issues",
           Reply::json(200, R"({"issues":[{"number":7,"title":"Bug","state":"open"}]})"));
  CliEnv env;
  env.write_config(forge.url(), "t0k", "acme/web");
  const std::vector<std::string> args = {"issue", "list", "acme/web"};
  const std::string listed = "\nIssues (acme/web) \u2014 open\n";

  // The least room (to 64 KiB) in which the command runs through; runs with a
  // little less run out at every step of the command.
  std::size_t low = 4 << 20;
  std::size_t high = 256 << 20;
  ASSERT_EQ(run_limited(env, high, args).status, 0);
  while (high - low > (64 << 10)) {
    const std::size_t mid = low + (high - low) / 2;
    (run_limited(env, mid, args).status == 0 ? high : low) = mid;
  }
  std::size_t out_of_memory = 0;
  for (std::size_t limit = high - (1 << 20); limit <= high + (128 << 10); limit += 8 << 10) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    const CliResult r = run_limited(env, limit, args);
    if (r.status == 127) continue;
    if (r.status == 0) {
      EXPECT_EQ(r.out.substr(0, listed.size()), listed);
      EXPECT_EQ(r.err, "");
      continue;
    }
    std::string lower = r.err;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("memory") == std::string::npos) continue;  // not a run that ran out of memory
    ++out_of_memory;
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.err, "Error: out of memory\n") << r;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_GT(out_of_memory, 0u);
}

// A reply announced over 64 MiB is refused from its head: reading it first
// would not fit in 64 MiB of address space.
TEST(MemoryLimit, AReplyAnnouncedOver64MiBIsNotRead) {
  FakeForge forge;
  forge.on("GET", "/api/v1/acme/web/labels",
           Reply::json(200, "[" + std::string(67108887 - 2, ' ') + "]"));
  CliEnv env;
  env.write_config(forge.url(), "t0k", "acme/web");
  const CliResult r = run_limited(env, 64 << 20, {"label", "list", "acme/web"});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(r.err, "Error: HTTP error: the server's reply is larger than 64 MiB\n");
  EXPECT_EQ(r.out, "");
}

// A header line of 50 MiB is refused as the server's, without holding it: the
// command needs no more room than it takes without it.
TEST(MemoryLimit, AHeaderLineOf50MiBIsNotHeld) {
  FakeForge forge;
  forge.on("GET", "/api/v1/acme/web/labels",
           Reply::raw_pieces({"HTTP/1.1 200 OK\r\nX-Big: ", std::string(std::size_t{50} << 20, 'h'), "\r\n\r\n"}));
  CliEnv env;
  env.write_config(forge.url(), "t0k", "acme/web");
  // Room for the program, not for the header.
  const CliResult r = run_limited(env, 40 << 20, {"label", "list", "acme/web"});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(r.err, "Error: HTTP error: the server sent a header line longer than 100 KiB\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace quarn
