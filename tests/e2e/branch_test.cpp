// `quarn branch list` run as a user would run it, against a fake forge on 127.0.0.1.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/e2e_case.hpp"

namespace quarn {
namespace {

using namespace test;
using namespace test::e2e;

const std::vector<std::string> kColumns = {"NAME", "SHA"};
const std::string kHead = header("Branches (acme/web)");

// Builds a case for `branch list acme/web` whose request and expected target are fixed, so each
// row varies only the reply body, the rows shown after kHead, and standard error.
Case list(std::string name, std::string reply, std::string out, std::string err = "") {
  return {.name = std::move(name),
          .args = {"branch", "list", "acme/web"},
          .route = "GET /api/v1/acme/web/branches",
          .reply = Reply::json(200, std::move(reply)),
          .target = "/api/v1/acme/web/branches",
          .out = kHead + std::move(out),
          .err = std::move(err)};
}

TEST(BranchList, ShowsTheBranchesOfTheReply) {
  // Five records in shapes the command accepts: a name with a sha, a target in place of sha, a
  // target without a name, a null target, and a two-element array read as name then sha.
  const std::string list_json =
      R"([{"name":"main","sha":"0123456789abcdef0123456789abcdef01234567"},)"
      R"({"name":"dev","target":"abcde"},{"target":"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},)"
      R"({"name":"none","target":null},["arr","12345678901"]])";
  // SHAs are cut to 8 characters, not bytes: the 40-digit sha gives "01234567", ten "é" give
  // eight, and "12345678901" gives "12345678". "abcde" is shorter and kept whole; a missing name
  // or a null target shows as empty.
  const std::string rows =
      table(kColumns, {{"main", "01234567"},
                       {"dev", "abcde"},
                       {"", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
                       {"none", ""},
                       {"arr", "12345678"}});
  // In each failing case no rows are shown, even when earlier records are valid: stdout is kHead
  // plus kNone, and the decode error goes to standard error. The last case sets no route, and the
  // not-logged-in error wins over the invalid repository "nope".
  const std::vector<Case> cases = {
      list("the branches member", R"({"branches":)" + list_json + "}", rows),
      list("the data member when branches is missing", R"({"data":)" + list_json + "}", rows),
      list("a bare array", list_json, rows),
      list("an empty list", R"({"branches":[]})", kNone),
      list("a null branches member is not passed over for data",
           R"({"branches":null,"data":)" + list_json + "}", kNone,
           unreadable("invalid type: null, expected a sequence")),
      list("a target that is a number empties the list",
           R"({"branches":[{"name":"main"},{"name":"x","target":5}]})", kNone,
           unreadable("invalid type: integer `5`, expected a string")),
      list("sha and target together empty the list",
           R"({"branches":[{"name":"main","sha":"a","target":"b"}]})", kNone,
           unreadable("duplicate field `target`")),
      list("a record array of the wrong length", R"([["main"]])", kNone,
           unreadable("invalid length 1, expected struct Branch with 2 elements")),
      list("an object reply without a list", R"({"name":"main"})", kNone,
           unreadable("invalid type: map, expected a sequence")),
      {.name = "outside a working copy, the default repository",
       .args = {"branch", "list"},
       .route = "GET /api/v1/acme/web/branches",
       .reply = Reply::json(200, "[]"),
       .target = "/api/v1/acme/web/branches",
       .out = kHead + kNone,
       .default_repo = "acme/web"},
      {.name = "a refusal",
       .args = {"branch", "list", "acme/web"},
       .route = "GET /api/v1/acme/web/branches",
       .reply = Reply::text(404, "no repo"),
       .target = "/api/v1/acme/web/branches",
       .err = "Error: API error (404): no repo\n",
       .status = 1},
      {.name = "not logged in beats a bad repository",
       .args = {"branch", "list", "nope"},
       .err = kNotLoggedIn,
       .status = 1,
       .logged_in = false},
  };
  run_cases(cases);
}

}  // namespace
}  // namespace quarn
