// `quarn board list` run as a user would run it, against a fake forge on 127.0.0.1.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/e2e_case.hpp"

namespace quarn {
namespace {

using namespace test;
using namespace test::e2e;

// The route pairs the method with the path, while the target repeats the path alone, so moving the
// endpoint means updating both constants.
const std::string kGet = "GET /api/v1/acme/web/board/columns";
const std::string kTarget = "/api/v1/acme/web/board/columns";
// The cases expect this message instead of the raw API error for every 404, whatever its body, and
// for 4xx replies whose text holds "Feature" with a capital F; 5xx replies and a lower-case
// "feature" keep the raw "API error" line and exit status 1.
const std::string kNotEnabled = "Board feature is not enabled for this repository.";

// Every case built here runs `board list acme/web` and expects one GET on the columns path; err
// defaults to empty and status to 0, so success cases give only the reply and the output.
Case board(std::string name, Reply reply, std::string out, std::string err = "", int status = 0) {
  return {.name = std::move(name),
          .args = {"board", "list", "acme/web"},
          .route = kGet,
          .reply = std::move(reply),
          .target = kTarget,
          .out = std::move(out),
          .err = std::move(err),
          .status = status};
}

TEST(BoardList, ShowsEachColumnWithItsIssues) {
  // The header count is the length of `issues` when it is an array, even when `issue_count` says
  // otherwise (2 issues with a count of 99 show "Done (2)"). Otherwise it is `issue_count` when
  // that is a non-negative integer, and 0 for 2.5, -1 or "3". The "N issue(s)" line appears only
  // for a count taken from `issue_count` that is above zero.
  const std::vector<Case> cases = {
      board("a column with its issues",
            Reply::json(200, R"({"columns":[{"name":"Todo","issues":[{"number":7,"title":"Fix login"}]},)"
                             R"({"name":"Done","issues":[{"number":8,"title":"A"},{"number":9,"title":"B"}],"issue_count":99}]})"),
            header("Todo (1)") + detail("#7", "Fix login") + header("Done (2)") + detail("#8", "A") +
                detail("#9", "B")),
      board("an empty issues array wins over the count",
            Reply::json(200, R"({"columns":[{"name":"Empty","issues":[],"issue_count":5}]})"),
            header("Empty (0)")),
      board("the count without issues",
            Reply::json(200, R"({"columns":[{"name":"Later","issue_count":5},{"name":"One","issue_count":1},)"
                             R"({"name":"Zero","issue_count":0},{"name":"Odd","issue_count":2.5},)"
                             R"({"name":"Below","issue_count":-1},{"name":"Text","issue_count":"3","issues":{}}]})"),
            header("Later (5)") + detail("  ", "5 issue(s)") + header("One (1)") +
                detail("  ", "1 issue(s)") + header("Zero (0)") + header("Odd (0)") +
                header("Below (0)") + header("Text (0)")),
      board("absent and unreadable members",
            Reply::json(200, R"({"columns":[{"name":5,"issues":[{"title":"no number"},{"number":-2,"title":"n"},)"
                             R"({"number":2.5},{"number":"3","title":7},"not an object",null]},17]})"),
            header("? (6)") + detail("#0", "no number") + detail("#0", "n") + detail("#0", "?") +
                detail("#0", "?") + detail("#0", "?") + detail("#0", "?") + header("? (0)")),
      board("a large count", Reply::json(200, R"({"columns":[{"name":"Big","issue_count":18446744073709551615}]})"),
            header("Big (18446744073709551615)") + detail("  ", "18446744073709551615 issue(s)")),
      board("an empty columns array", Reply::json(200, R"({"columns":[]})"),
            info("No board columns found.")),
      board("no columns member", Reply::json(200, R"({"data":[]})"), info("No board columns found."),
            unreadable("missing field `columns`")),
      board("columns as an object", Reply::json(200, R"({"columns":{"name":"Todo"}})"),
            info("No board columns found."), unreadable("invalid type: map, expected a sequence")),
      board("a 404 reply: no board", Reply::text(404, "Not Found"), "", error_line(kNotEnabled)),
      board("a 404 reply without a body", Reply::empty(404), "", error_line(kNotEnabled)),
      board("a refusal naming the Feature", Reply::json(403, R"({"error":"Feature disabled"})"), "",
            error_line(kNotEnabled)),
      board("a refusal naming the feature in lower case only",
            Reply::json(403, R"({"error":"feature disabled"})"), "",
            "Error: API error (403): {\"error\":\"feature disabled\"}\n", 1),
      board("a server failure whose text holds 404", Reply::text(500, "upstream 404"), "",
            "Error: API error (500): upstream 404\n", 1),
      board("a server failure whose text names a Feature",
            Reply::text(500, "FeatureFlags: lookup failed"), "",
            "Error: API error (500): FeatureFlags: lookup failed\n", 1),
      board("an unavailable server naming the Feature", Reply::text(503, "Feature service down"),
            "", "Error: API error (503): Feature service down\n", 1),
      board("a 4xx refusal naming a Feature", Reply::text(409, "FeatureFlags locked"), "",
            error_line(kNotEnabled)),
      {.name = "a 2xx reply that is not JSON fails, whatever words it holds",
       .args = {"board", "list", "acme/web"},
       .route = kGet,
       .reply = Reply::text(200, "404 Feature"),
       .target = kTarget,
       .err = "Error: HTTP error: error decoding response body: ",
       .status = 1,
       .err_is_part = true},
      {.name = "not logged in beats a bad repository",
       .args = {"board", "list", "nope"},
       .err = kNotLoggedIn,
       .status = 1,
       .logged_in = false},
      {.name = "the default repository",
       .args = {"board", "list"},
       .route = kGet,
       .reply = Reply::json(200, R"({"columns":[]})"),
       .target = kTarget,
       .out = info("No board columns found."),
       .default_repo = "acme/web"},
      {.name = "the repository only as a positional argument",
       .args = {"board", "list", "--repo", "acme/web"},
       .err = "error:",
       .status = 2,
       .err_is_part = true},
  };
  run_cases(cases);
}

// A port on 127.0.0.1 whose number holds "404" and that refuses every
// connection for as long as the socket bound to it stays open: bound, it
// cannot be taken by anyone else, and it never listens.
struct RefusingPort {
  // Stays -1 when socket() fails or no matching port could be bound; the test asserts on this
  // before using port.
  int fd = -1;
  std::uint16_t port = 0;
  // The search begins at 4040, the first number holding "404", and keeps the first port that
  // binds; 4040 to 4049 come next in order, while 4050 is skipped by the text check.
  RefusingPort() {
    // p is unsigned, not a 16-bit type, so the bound 65535 can be exceeded and the loop ends
    // instead of wrapping to 0.
    for (unsigned p = 4040; p <= 65535 && fd < 0; ++p) {
      if (std::to_string(p).find("404") == std::string::npos) continue;
      const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // A failing socket() ends the whole search, not just this port, leaving fd at -1.
      if (s < 0) return;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(p));
      // A failed bind, such as on a port already in use, closes that socket and moves on to the
      // next number.
      if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        fd = s;
        port = static_cast<std::uint16_t>(p);
      } else {
        ::close(s);
      }
    }
  }
  // Closing frees the port for others, so the object must outlive the CLI run that relies on the
  // refusal.
  ~RefusingPort() {
    if (fd >= 0) ::close(fd);
  }
  // Copying is forbidden so that two objects never close the same descriptor.
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
};

// A server that cannot be reached is an error, even when the text of the
// failure happens to hold "404" (as the port 4040 in "Failed to connect to
// 127.0.0.1 port 4040").
TEST(BoardList, AnUnreachableServerIsAnErrorWhateverItsText) {
  const RefusingPort refusing;
  // ASSERT stops the test here, so a port of 0 never reaches the config.
  ASSERT_GE(refusing.fd, 0) << "no port holding 404 could be bound on 127.0.0.1";
  const std::string port = std::to_string(refusing.port);

  CliEnv env;
  // The base URL points at the bound but non-listening port, so the connection is refused before
  // any HTTP exchange.
  env.write_config("http://127.0.0.1:" + port, "t0k", std::nullopt);
  const CliResult r = env.run({"board", "list", "acme/web"});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(r.out, "");
  // rfind from position 0 tests only that err starts with this prefix.
  EXPECT_EQ(r.err.rfind("Error: HTTP error: ", 0), 0u) << r.err;
  // The port number appearing in the error proves the failure text really holds "404", the
  // condition this test exists for.
  EXPECT_NE(r.err.find(port), std::string::npos) << r.err;
  // A "404" inside a connection failure must not be mistaken for a missing board.
  EXPECT_EQ(r.err.find(kNotEnabled), std::string::npos) << r.err;
}

}  // namespace
}  // namespace quarn
