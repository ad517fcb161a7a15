// Replies that would exhaust memory or hold a command up: bodies past 64 MiB,
// huge error pages, header lines past what the HTTP library holds, 2xx heads
// whose body stalls, and a health endpoint that never answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/e2e_case.hpp"

namespace quarn {
namespace {

using namespace test;
using namespace test::e2e;

// The exact stderr line for a body that was read past the limit; the cases compare stderr to it in
// full, so any change to the command's wording must be made here too.
const std::string kTooLarge = "Error: HTTP error: the server's reply is larger than 64 MiB\n";

// A chunked body that never ends: the same 1 MiB piece over and over.
Reply endless(int status, std::string content_type) {
  // One chunk of 1 << 20 = 1,048,576 spaces, so 64 MiB is 64 such chunks; the spaces are why the
  // endless error cases below expect 16,384 blanks as the shown text.
  Reply r = Reply::chunked(status, std::move(content_type), {std::string(1 << 20, ' ')});
  r.repeat = true;
  return r;
}

// A 2xx head, a little of the body, then nothing more while the connection stays open.
Reply stalled(int status) {
  // The partial body "{\"name\":" is not valid JSON, so a command that still succeeds on this
  // reply can only have judged it by its head.
  Reply r = Reply::chunked(status, "application/json", {"{\"name\":"});
  r.keep_open = true;
  return r;
}

// A parsed JSON list and a read as text (repo view) must both end with the same limit message and
// exit status 1 rather than keep reading.
TEST(ReplyLimits, BodiesThatAreReadStopAt64MiB) {
  const std::string get = "GET /api/v1/acme/web/labels";
  const std::string target = "/api/v1/acme/web/labels";
  const std::vector<Case> cases = {
      {.name = "an endless 2xx reply",
       .args = {"label", "list", "acme/web"},
       .route = get,
       .reply = endless(200, "application/json"),
       .target = target,
       .err = kTooLarge,
       .status = 1},
      {.name = "an endless reply read as text",
       .args = {"repo", "view", "acme/web"},
       .route = "GET /api/v1/acme/web",
       .reply = endless(200, "application/json"),
       .target = "/api/v1/acme/web",
       .err = kTooLarge,
       .status = 1},
  };
  run_cases(cases);
}

// A head that announces more than 64 MiB: a little of the body, then the
// connection stays open. Only a client that refuses the reply from its head
// ends at once.
Reply announced_over_64MiB(int status) {
  // Built on stalled so the connection stays open after the head; with only "[]" of body sent, a
  // client that waited for the announced length would hang, so only a refusal from the head lets
  // the case finish.
  Reply r = stalled(status);
  r.chunks = {"[]"};
  // 67,108,887 is 64 MiB (67,108,864) plus 23 bytes, just past the limit.
  r.headers.emplace_back("Content-Length", "67108887");
  return r;
}

// A head whose Content-Length passes 64 MiB is refused before its body is read: a list fails with
// exit 1, while a change still counts as done.
TEST(ReplyLimits, AReplyAnnouncedOver64MiBIsRefusedFromItsHead) {
  const std::string get = "GET /api/v1/acme/web/labels";
  const std::string target = "/api/v1/acme/web/labels";
  const std::string post = "POST /api/v1/acme/web/issues";
  // In the second case stdout names issue #0, since no number was read from the refused reply, and
  // the refusal is reported on stderr through unread_reply.
  const std::vector<Case> cases = {
      {.name = "a 2xx reply that is read",
       .args = {"label", "list", "acme/web"},
       .route = get,
       .reply = announced_over_64MiB(200),
       .target = target,
       .err = kTooLarge,
       .status = 1},
      {.name = "the 2xx reply of a change: done, its reply unread",
       .args = {"issue", "create", "--title", "T", "--repo", "acme/web"},
       .route = post,
       .reply = announced_over_64MiB(201),
       .target = "/api/v1/acme/web/issues",
       .body = R"({"body":"","title":"T"})",
       .out = ok("Created issue #0: T"),
       .err = unread_reply("the server's reply is larger than 64 MiB")},
  };
  run_cases(cases);
}

// An error reply keeps its status and shows its first 16 KiB whatever its
// size, read in bounded memory: with the count of the bytes that followed,
// from the head's Content-Length where it gave one, else "more bytes" where
// reading stopped (past 64 MiB) before the end. Every kind of request reads
// its error replies so.
TEST(ReplyLimits, AnErrorReplyKeepsItsStatusWhateverItsSize) {
  const std::string get = "GET /api/v1/acme/web/labels";
  const std::string target = "/api/v1/acme/web/labels";
  const std::vector<std::string> label_list = {"label", "list", "acme/web"};
  // 70 << 20 = 73,400,320 bytes, well past the 64 MiB read limit.
  const std::size_t k70MiB = std::size_t{70} << 20;
  const std::string x(16384, 'x');
  const std::string blank(16384, ' ');
  // `more` carries its own trailing space when a count is given, so an empty `more` gives "(more
  // bytes)" with no count.
  const auto api_error = [](int status, const std::string& shown, const std::string& more) {
    return "Error: API error (" + std::to_string(status) + "): " + shown + "\u2026 (" + more + "more bytes)\n";
  };
  // This reply sends 70,000 bytes of body but its head claims 67,108,887, so the expected count
  // 67,092,503 is 67,108,887 − 16,384: taken from the head, not from the bytes that arrived.
  Reply announced = announced_over_64MiB(500);
  announced.chunks = {std::string(70000, 'x')};
  // In the first case the count 73,383,936 is 73,400,320 less the 16,384 shown; the chunked cases
  // give no length, so reading stops past 64 MiB and the count is left out.
  const std::vector<Case> cases = {
      {.name = "70 MiB with its length",
       .args = label_list,
       .route = get,
       .reply = Reply::text(503, std::string(k70MiB, 'x')),
       .target = target,
       .err = api_error(503, x, std::to_string(k70MiB - 16384) + " "),
       .status = 1},
      {.name = "70 MiB chunked",
       .args = label_list,
       .route = get,
       .reply = Reply::chunked(503, "text/plain", std::vector<std::string>(70, std::string(1 << 20, 'x'))),
       .target = target,
       .err = api_error(503, x, ""),
       .status = 1},
      {.name = "endless, chunked",
       .args = label_list,
       .route = get,
       .reply = endless(503, "text/html"),
       .target = target,
       .err = api_error(503, blank, ""),
       .status = 1},
      {.name = "announced over 64 MiB, then held open",
       .args = label_list,
       .route = get,
       .reply = announced,
       .target = target,
       .err = api_error(500, x, "67092503 "),
       .status = 1},
      {.name = "a read as text",
       .args = {"repo", "view", "acme/web"},
       .route = "GET /api/v1/acme/web",
       .reply = endless(503, "text/html"),
       .target = "/api/v1/acme/web",
       .err = api_error(503, blank, ""),
       .status = 1},
      {.name = "a change",
       .args = {"issue", "create", "--title", "T", "--repo", "acme/web"},
       .route = "POST /api/v1/acme/web/issues",
       .reply = endless(503, "text/html"),
       .target = "/api/v1/acme/web/issues",
       .body = R"({"body":"","title":"T"})",
       .err = api_error(503, blank, ""),
       .status = 1},
      {.name = "a request whose 2xx body is not read",
       .args = {"issue", "close", "5", "--repo", "acme/web"},
       .route = "PATCH /api/v1/acme/web/issues/5",
       .reply = endless(503, "text/html"),
       .target = "/api/v1/acme/web/issues/5",
       .body = R"({"state":"closed"})",
       .err = api_error(503, blank, ""),
       .status = 1},
      {.name = "a download",
       .args = {"release", "download", "v1", "app.tgz", "--repo", "acme/web"},
       .route = "GET /api/v1/acme/web/releases/v1/assets",
       .reply = Reply::json(200, R"({"assets":[{"filename":"app.tgz","short_id":"s1"}]})"),
       .target = "/api/v1/acme/web/releases/v1/assets",
       .err = api_error(503, blank, ""),
       .status = 1,
       .more_routes = {{"GET /api/v1/acme/web/releases/v1/assets/s1/download", endless(503, "text/html")}},
       .more_targets = {"/api/v1/acme/web/releases/v1/assets/s1/download"}},
  };
  // The download case meets its error only on the second route: the asset list names app.tgz with
  // short_id s1, and that asset's download route answers with the endless 503.
  run_cases(cases);
}

// An error text whose end never comes is read for 30 s, then shown.
TEST(ReplyLimits, AnErrorTextThatStallsIsShownAfter30s) {
  // The head says 503 and "busy" arrives, then the connection stays open, so the body's end never
  // comes.
  Reply held = Reply::chunked(503, "text/plain", {"busy"});
  held.keep_open = true;
  FakeForge forge;
  forge.on("GET", "/api/v1/acme/web/labels", held);
  CliEnv env;
  env.write_config(forge.url(), "t0k", std::nullopt);
  // The 60 s run limit leaves room above the command's own 30 s read limit, so the run ends on the
  // command's limit rather than the runner's.
  const CliResult r = env.run({"label", "list", "acme/web"}, RunOptions().with_timeout(std::chrono::seconds(60)));
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(r.out, "");
  // Only "busy" is shown and, with no length in the head and no end reached, the count is left
  // out.
  EXPECT_EQ(r.err, "Error: API error (503): busy\u2026 (more bytes)\n");
}

TEST(ReplyLimits, ErrorTextsShowTheirFirst16KiB) {
  const std::string get = "GET /api/v1/acme/web/labels";
  const std::string target = "/api/v1/acme/web/labels";
  // 16,383 bytes of 'a' leave one byte below the 16 KiB (16,384) limit; "é" takes two bytes in
  // UTF-8, so it straddles the limit and the cut comes before it, leaving its 2 bytes plus the 100
  // 'b's as the 102 that follow.
  const std::string a(16383, 'a');
  const std::vector<Case> cases = {
      {.name = "cut before a character that straddles the limit",
       .args = {"label", "list", "acme/web"},
       .route = get,
       .reply = Reply::text(502, a + "\u00e9" + std::string(100, 'b')),
       .target = target,
       .err = "Error: API error (502): " + a + "\u2026 (102 more bytes)\n",
       .status = 1},
      {.name = "exactly 16 KiB is shown whole",
       .args = {"label", "list", "acme/web"},
       .route = get,
       .reply = Reply::text(502, a + "z"),
       .target = target,
       .err = "Error: API error (502): " + a + "z\n",
       .status = 1},
      // The count is of the bytes the server sent, not of the replacement
      // characters that would show them.
      {.name = "invalid bytes count as the bytes sent",
       .args = {"label", "list", "acme/web"},
       .route = get,
       .reply = Reply::text(500, std::string(16384, 'x') + "\xff\xff"),
       .target = target,
       .err = "Error: API error (500): " + std::string(16384, 'x') + "\u2026 (2 more bytes)\n",
       .status = 1},
  };
  // The second case is 16,383 + 1 = 16,384 bytes, exactly the limit, so it is shown with neither
  // ellipsis nor count.
  run_cases(cases);
}

// A create or close that needs only the 2xx status must succeed on a body that stalls, never ends
// or is cut short; only the non-2xx reply has its body read, its two chunks joined to "name
// taken".
TEST(ReplyLimits, StatusOnlyRequestsAreDecidedByTheHead) {
  const std::string post = "POST /api/v1/acme/web/labels";
  const std::string target = "/api/v1/acme/web/labels";
  const std::string body = R"({"color":"#6b7280","name":"bug"})";
  const std::vector<std::string> args = {"label", "create", "--name", "bug", "--repo", "acme/web"};
  const std::string created = ok("Created label 'bug'");
  const std::vector<Case> cases = {
      {.name = "a body that stalls after the head",
       .args = args,
       .route = post,
       .reply = stalled(201),
       .target = target,
       .body = body,
       .out = created},
      {.name = "a body that never ends",
       .args = args,
       .route = post,
       .reply = endless(201, "application/json"),
       .target = target,
       .body = body,
       .out = created},
      {.name = "a body cut short",
       .args = args,
       .route = post,
       .reply = Reply::truncated(201, "application/json", R"({"name":"bug"})", 3),
       .target = target,
       .body = body,
       .out = created},
      {.name = "a closing issue whose reply stalls",
       .args = {"issue", "close", "5", "--repo", "acme/web"},
       .route = "PATCH /api/v1/acme/web/issues/5",
       .reply = stalled(200),
       .target = "/api/v1/acme/web/issues/5",
       .body = R"({"state":"closed"})",
       .out = ok("Closed issue #5")},
      {.name = "an error reply is still read whole",
       .args = args,
       .route = post,
       .reply = Reply::chunked(422, "text/plain", {"name ", "taken"}),
       .target = target,
       .body = body,
       .err = "Error: API error (422): name taken\n",
       .status = 1},
  };
  run_cases(cases);
}

// A head with a line of 50 MiB, far more than the HTTP library holds: the
// command says the server's header is too long (not that memory ran out),
// whatever the request and whichever line of the head it is. A line of 90 KiB
// is no fault.
// `before` is what of the head comes before the long part.
Reply head_with_a_line_of_50MiB(const std::string& before) {
  // The 'h' run (50 << 20 = 52,428,800 bytes) continues whatever line `before` left open, and
  // "\r\n\r\n" ends that line and the head.
  return Reply::raw_pieces({before, std::string(std::size_t{50} << 20, 'h'), "\r\n\r\n"});
}

TEST(ReplyLimits, AHeaderLineTooLongForTheHttpLibraryIsTheServers) {
  // The message names 100 KiB; the last case's line of 90 << 10 = 92,160 bytes stays under 102,400
  // and must be read normally.
  const std::string too_long = "Error: HTTP error: the server sent a header line longer than 100 KiB\n";
  const std::string get = "GET /api/v1/acme/web/labels";
  const std::string target = "/api/v1/acme/web/labels";
  const std::vector<std::string> label_list = {"label", "list", "acme/web"};
  const std::vector<Case> cases = {
      {.name = "a header of a list's reply",
       .args = label_list,
       .route = get,
       .reply = head_with_a_line_of_50MiB("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Big: "),
       .target = target,
       .err = too_long,
       .status = 1},
      {.name = "the status line",
       .args = label_list,
       .route = get,
       .reply = head_with_a_line_of_50MiB("HTTP/1.1 200 "),
       .target = target,
       .err = too_long,
       .status = 1},
      {.name = "a header of an interim reply",
       .args = label_list,
       .route = get,
       .reply = head_with_a_line_of_50MiB("HTTP/1.1 102 Processing\r\nX-Big: "),
       .target = target,
       .err = too_long,
       .status = 1},
      {.name = "a header of a change's reply",
       .args = {"issue", "create", "--title", "T", "--repo", "acme/web"},
       .route = "POST /api/v1/acme/web/issues",
       .reply = head_with_a_line_of_50MiB("HTTP/1.1 201 Created\r\nX-Big: "),
       .target = "/api/v1/acme/web/issues",
       .body = R"({"body":"","title":"T"})",
       .err = too_long,
       .status = 1},
      {.name = "a header of a download's reply",
       .args = {"release", "download", "v1", "app.tgz", "--repo", "acme/web"},
       .route = "GET /api/v1/acme/web/releases/v1/assets",
       .reply = Reply::json(200, R"({"assets":[{"filename":"app.tgz","short_id":"s1"}]})"),
       .target = "/api/v1/acme/web/releases/v1/assets",
       .err = too_long,
       .status = 1,
       .more_routes = {{"GET /api/v1/acme/web/releases/v1/assets/s1/download",
                        head_with_a_line_of_50MiB("HTTP/1.1 200 OK\r\nX-Big: ")}},
       .more_targets = {"/api/v1/acme/web/releases/v1/assets/s1/download"}},
      {.name = "a header line of 90 KiB is read as any other",
       .args = {"label", "create", "--name", "bug", "--repo", "acme/web"},
       .route = "POST /api/v1/acme/web/labels",
       .reply = Reply::raw_pieces({"HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nX-Big: " +
                                   std::string(90 << 10, 'h') + "\r\nContent-Length: 14\r\n\r\n{\"name\":\"bug\"}"}),
       .target = "/api/v1/acme/web/labels",
       .body = R"({"color":"#6b7280","name":"bug"})",
       .out = ok("Created label 'bug'")},
  };
  // In the last case Content-Length 14 is the exact size of {"name":"bug"}, so the body is
  // complete after the long header and the create succeeds.
  run_cases(cases);
}

// A listening socket that never accepts: connections complete, nothing answers.
class SilentServer {
 public:
  SilentServer() {
    // SOCK_CLOEXEC keeps the socket from being inherited by the CLI process the test starts.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so sin_port is 0 and bind lets the kernel choose a free port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The kernel completes connections into the backlog of 8 without accept ever being called, so
    // a client connects yet gets no reply; getsockname then reads back the port chosen for port 0.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    // sin_port is in network byte order; ntohs turns it into the number used in url().
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  // Copying is deleted so only one object owns the descriptor and closes it.
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(ReplyLimits, ASilentHealthEndpointDoesNotHoldUpTheLogin) {
  // Lives until the end of the test, so the port stays open and silent for the whole login.
  SilentServer server;
  CliEnv env;
  // Without its limit the probe would wait past the runner's own time-out.
  const CliResult r = env.run({"auth", "login", "--url", server.url(), "--token", "tok"});
  EXPECT_EQ(r.status, 0) << r;
  // warn's output is taken without its last character, so the check is a prefix match that leaves
  // room for whatever reason text follows.
  const std::string start = warn("Could not reach server: ");
  EXPECT_TRUE(r.err.starts_with(start.substr(0, start.size() - 1))) << r.err;
  EXPECT_TRUE(r.err.ends_with(" \u2014 saving anyway\n")) << r.err;
  EXPECT_EQ(r.out, ok("Logged in to " + server.url()) +
                       info("Config saved to " + env.config_path().string()));
  // The token given on the command line must reach the saved config even though the server was
  // never reached.
  EXPECT_NE(env.read_config().value_or("").find("\"token\": \"tok\""), std::string::npos);
}

}  // namespace
}  // namespace quarn
