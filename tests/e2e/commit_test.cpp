// `quarn commit list` run as a user would run it, against a fake forge on 127.0.0.1.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/e2e_case.hpp"

namespace quarn {
namespace {

using namespace test;
using namespace test::e2e;

// Column headings of the expected commit table; each row below fills them in this order.
const std::vector<std::string> kColumns = {"SHA", "MESSAGE", "AUTHOR", "DATE"};
const std::string kGet = "GET /api/v1/acme/web/commits";
// Every `list` case expects this target: with no `--ref-name` or `--limit`, ref is HEAD and
// per_page is 20.
const std::string kTarget = "/api/v1/acme/web/commits?ref=HEAD&per_page=20";
// The heading contains an em dash (U+2014), so the expected text must match those bytes exactly.
const std::string kHead = header("Commits (acme/web) \u2014 HEAD");

// Builds a case for the plain `commit list acme/web` run: the same route and default target, a 200
// JSON reply holding the given body, and output that always starts with kHead. err defaults to
// empty, so a case that passes none expects nothing on stderr.
Case list(std::string name, std::string reply, std::string out, std::string err = "") {
  return {.name = std::move(name),
          .args = {"commit", "list", "acme/web"},
          .route = kGet,
          .reply = Reply::json(200, std::move(reply)),
          .target = kTarget,
          .out = kHead + std::move(out),
          .err = std::move(err)};
}

TEST(CommitList, ShowsTheCommitsOfTheReply) {
  // Five entries test the row mapping: a full commit, one with a null author, one with no oid, one
  // with an empty oid, and an array entry whose fields are read by position (oid, message, author,
  // time).
  const std::string two =
      R"([{"oid":"0123456789abcdef0123456789abcdef01234567","message":"Fix login\r\n\nBody","author":{"name":"Ann"},"time":"2024-05-01T10:00:00+02:00"},)"
      R"({"oid":"abcde","message":"one line","author":null},)"
      R"({"message":"\nstarts with a line feed","author":{"email":"x@y"},"time":"2024-05-01"},)"
      R"({"oid":""},["f00dfeed1","a\nb",{"name":"Bo"},null]])";
  // A 40-character oid is cut to 8 characters. Only the first line of a message is kept ("Fix
  // login\r\n\nBody" gives "Fix login"), and a leading line feed leaves it empty.
  // "2024-05-01T10:00:00+02:00" shows as "2024-05-01 10:00:00", so the offset is dropped, not
  // applied. A missing oid shows "?", an empty one shows nothing, and an author with only an email
  // shows nothing.
  const std::string two_table =
      table(kColumns, {{"01234567", "Fix login", "Ann", "2024-05-01 10:00:00"},
                       {"abcde", "one line", "", ""},
                       {"?", "", "", "2024-05-01"},
                       {"", "", "", ""},
                       {"f00dfeed", "a", "Bo", ""}});
  // A commits member that is null, an object or text is an error and never falls back to data. A
  // single oid of the wrong type fails the whole list. Each failure still prints the heading and
  // kNone, plus the unreadable message.
  const std::vector<Case> cases = {
      list("the commits member", R"({"commits":)" + two + "}", two_table),
      list("a bare array", two, two_table),
      list("an empty list", R"({"commits":[]})", kNone),
      list("a null commits member is not passed over", R"({"commits":null,"data":)" + two + "}", kNone,
           unreadable("invalid type: null, expected a sequence")),
      list("a commits member that is an object", R"({"commits":{"oid":"a"}})", kNone,
           unreadable("invalid type: map, expected a sequence")),
      list("a commits member that is a text", R"({"commits":"none"})", kNone,
           unreadable("invalid type: string \"none\", expected a sequence")),
      list("the list only under data is not read", R"({"data":)" + two + "}", kNone,
           unreadable("invalid type: map, expected a sequence")),
      list("one oid that is a number empties the list", R"([{"oid":"abc"},{"oid":12}])", kNone,
           unreadable("invalid type: integer `12`, expected a string")),
      list("more commits than the limit are all shown",
           R"([{"oid":"1"},{"oid":"2"},{"oid":"3"}])",
           table(kColumns, {{"1", "", "", ""}, {"2", "", "", ""}, {"3", "", "", ""}})),
      {.name = "ref and limit form-encoded, the ref shown as typed",
       .args = {"commit", "list", "acme/web", "--ref-name", "feature/a b&c", "--limit", "0"},
       .route = kGet,
       .reply = Reply::json(200, "[]"),
       .target = "/api/v1/acme/web/commits?ref=feature%2Fa+b%26c&per_page=0",
       .out = header("Commits (acme/web) \u2014 feature/a b&c") + kNone},
      {.name = "the default repository",
       .args = {"commit", "list", "--limit", "3"},
       .route = kGet,
       .reply = Reply::json(200, "[]"),
       .target = "/api/v1/acme/web/commits?ref=HEAD&per_page=3",
       .out = kHead + kNone,
       .default_repo = "acme/web"},
      {.name = "a refusal prints nothing but the error",
       .args = {"commit", "list", "acme/web"},
       .route = kGet,
       .reply = Reply::text(500, "boom"),
       .target = kTarget,
       .err = "Error: API error (500): boom\n",
       .status = 1},
      {.name = "not logged in beats a bad repository",
       .args = {"commit", "list", "nope"},
       .err = kNotLoggedIn,
       .status = 1,
       .logged_in = false},
      {.name = "a negative limit",
       .args = {"commit", "list", "acme/web", "--limit", "-1"},
       .err = "error:",
       .status = 2,
       .err_is_part = true},
      {.name = "a limit that is not a number",
       .args = {"commit", "list", "acme/web", "--limit", "ten"},
       .err = "error:",
       .status = 2,
       .err_is_part = true},
  };
  run_cases(cases);
}

}  // namespace
}  // namespace quarn
