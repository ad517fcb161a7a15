// `quarn requirement ...` (all but seed) run as a user would run it: the built
// program with its own home folder against a fake forge on 127.0.0.1.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "support/e2e_case.hpp"

namespace quarn {
namespace {

using namespace test;
using namespace test::e2e;

// Collection path for acme/web's requirements. List uses it and create posts to it, while view and
// update add "/" and the id.
const std::string kListTarget = "/api/v1/acme/web/requirements";
// A route is the method and target joined by one space, the form each Case's route takes.
const std::string kList = "GET " + kListTarget;
// Column order of the list table, matched cell for cell by each expected row.
const std::vector<std::string> kListColumns = {"ID", "TITLE", "CATEGORY", "PRIORITY", "STATUS",
                                               "TESTS"};

// Example: count_line(3) is "\n3 requirements\n", a blank line then the count.
std::string count_line(std::size_t n) { return "\n" + std::to_string(n) + " requirements\n"; }

// List reads requirement_id, title, category, priority, status and test_count from each element. A
// missing or null field becomes an empty cell. An element that is an array is read by position in
// that order after the UUID, as the REQ-A-003 row shows.
TEST(RequirementList, ShowsTheRowsOfTheReply) {
  const std::string head = header("Requirements (acme/web)");
  // Filters go in the query as status then category, whatever order they were typed. They are
  // form-encoded: "in review" becomes "in+review" and "a&b" becomes "a%26b". A reply without
  // "requirements", or with one failing element such as a negative test_count, shows an empty
  // table and a count of 0 with a warning on standard error, and still succeeds. Control
  // characters from the server are shown in caret form, ESC as ^[ and CR as ^M.
  const std::vector<Case> cases = {
      {.name = "no filters: no query; the requirement id, not the UUID, and the count",
       .args = {"requirement", "list", "--repo", "acme/web"},
       .route = kList,
       .reply = Reply::json(200, R"({"requirements":[)"
                                 R"({"id":"u-1","requirement_id":"REQ-A-001","title":"Log in","category":"functional","priority":"high","status":"active","test_count":3},)"
                                 R"({"requirement_id":"REQ-A-002"},)"
                                 R"(["u-3","REQ-A-003","Arr",null,"low","draft",0]]})"),
       .target = kListTarget,
       .out = head +
              table(kListColumns, {{"REQ-A-001", "Log in", "functional", "high", "active", "3"},
                                   {"REQ-A-002", "", "", "", "", ""},
                                   {"REQ-A-003", "Arr", "", "low", "draft", "0"}}) +
              count_line(3)},
      {.name = "status then category, form-encoded as typed",
       .args = {"requirement", "list", "--category", "a&b", "--status", "in review", "--repo",
                "acme/web"},
       .route = kList,
       .reply = Reply::json(200, R"({"requirements":[{"requirement_id":"R"}]})"),
       .target = kListTarget + "?status=in+review&category=a%26b",
       .out = head + table(kListColumns, {{"R", "", "", "", "", ""}}) + count_line(1)},
      {.name = "only the category",
       .args = {"requirement", "list", "--category", "security", "--repo", "acme/web"},
       .route = kList,
       .reply = Reply::json(200, R"({"requirements":[]})"),
       .target = kListTarget + "?category=security",
       .out = head + kNone + count_line(0)},
      {.name = "no list in the reply warns",
       .args = {"requirement", "list", "--repo", "acme/web"},
       .route = kList,
       .reply = Reply::json(200, R"({})"),
       .target = kListTarget,
       .out = head + kNone + count_line(0),
       .err = unreadable("missing field `requirements`")},
      {.name = "one bad element empties the list, with a warning",
       .args = {"requirement", "list", "--repo", "acme/web"},
       .route = kList,
       .reply = Reply::json(200, R"({"requirements":[{"requirement_id":"R"},{"test_count":-1}]})"),
       .target = kListTarget,
       .out = head + kNone + count_line(0),
       .err = unreadable("invalid value: integer `-1`, expected u32")},
      {.name = "control characters of the server shown harmless",
       .args = {"requirement", "list", "--repo", "acme/web"},
       .route = kList,
       .reply = Reply::json(200, R"({"requirements":[{"requirement_id":"R\u001b[2J","title":"a\rb"}]})"),
       .target = kListTarget,
       .out = head + table(kListColumns, {{"R^[[2J", "a^Mb", "", "", "", ""}}) + count_line(1)},
      {.name = "the configured default repository",
       .args = {"requirement", "list"},
       .route = kList,
       .reply = Reply::json(200, R"({"requirements":[]})"),
       .target = kListTarget,
       .out = head + kNone + count_line(0),
       .default_repo = "acme/web"},
      {.name = "a reply outside 2xx",
       .args = {"requirement", "list", "--repo", "acme/web"},
       .route = kList,
       .reply = Reply::text(500, "boom"),
       .target = kListTarget,
       .err = "Error: API error (500): boom\n",
       .status = 1},
      {.name = "not logged in beats a bad repository",
       .args = {"requirement", "list", "--repo", "nope"},
       .err = kNotLoggedIn,
       .status = 1,
       .logged_in = false},
      {.name = "no repository anywhere",
       .args = {"requirement", "list"},
       .err = kNoRepository,
       .status = 1},
  };
  // In "not logged in beats a bad repository" the error is kNotLoggedIn rather than one about
  // "nope", and no route is set since no request is expected.
  run_cases(cases);
}

// View prints fixed detail lines with fallbacks. An absent string shows "-", an absent description
// "(none)", no parent "(top-level)", and absent children or test_links 0; otherwise those two show
// their lengths. An empty string counts as present, so description "" prints empty rather than
// "(none)". The UUID line appears only when "id" is a string, and the header uses "?" for an
// absent requirement_id or title.
TEST(RequirementView, ShowsEveryDetailWithItsFallback) {
  // The id is one path segment under the collection.
  const std::string target = "/api/v1/acme/web/requirements/REQ-ACCT-001";
  const std::string get = "GET " + target;
  const std::vector<Case> cases = {
      {.name = "every field",
       .args = {"requirement", "view", "REQ-ACCT-001", "--repo", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"id":"u-1","requirement_id":"REQ-ACCT-001","title":"Log in",)"
                                 R"("description":"","category":"functional","priority":"high",)"
                                 R"("status":"active","version":"3","parent_id":"u-0",)"
                                 R"("children":[{},{}],"test_links":[1,2,3],"extra":true})"),
       .target = target,
       .out = header("Requirement REQ-ACCT-001 \u2014 Log in") + detail("ID", "REQ-ACCT-001") +
              detail("Title", "Log in") + detail("Description", "") +
              detail("Category", "functional") + detail("Priority", "high") +
              detail("Status", "active") + detail("Version", "3") + detail("Parent", "u-0") +
              detail("Children", "2") + detail("Linked Tests", "3") + detail("UUID", "u-1")},
      {.name = "an empty reply: every fallback, no UUID",
       .args = {"requirement", "view", "REQ-ACCT-001", "--repo", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"id":null})"),
       .target = target,
       .out = header("Requirement ? \u2014 ?") + detail("ID", "-") + detail("Title", "-") +
              detail("Description", "(none)") + detail("Category", "-") +
              detail("Priority", "-") + detail("Status", "-") + detail("Version", "-") +
              detail("Parent", "(top-level)") + detail("Children", "0") +
              detail("Linked Tests", "0")},
      {.name = "a nested record is not read",
       .args = {"requirement", "view", "REQ-ACCT-001", "--repo", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"requirement":{"title":"Log in"}})"),
       .target = target,
       .out = header("Requirement ? \u2014 ?") + detail("ID", "-") + detail("Title", "-") +
              detail("Description", "(none)") + detail("Category", "-") +
              detail("Priority", "-") + detail("Status", "-") + detail("Version", "-") +
              detail("Parent", "(top-level)") + detail("Children", "0") +
              detail("Linked Tests", "0")},
      {.name = "server text shown harmless",
       .args = {"requirement", "view", "REQ-ACCT-001", "--repo", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"title":"x\u0007","id":"\u009b1m"})"),
       .target = target,
       .out = header("Requirement ? \u2014 x^G") + detail("ID", "-") + detail("Title", "x^G") +
              detail("Description", "(none)") + detail("Category", "-") +
              detail("Priority", "-") + detail("Status", "-") + detail("Version", "-") +
              detail("Parent", "(top-level)") + detail("Children", "0") +
              detail("Linked Tests", "0") + detail("UUID", "^[[1m")},
      {.name = "a version that is a number fails the reply",
       .args = {"requirement", "view", "REQ-ACCT-001", "--repo", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"version":2})"),
       .target = target,
       .err = "Error: HTTP error: error decoding response body: invalid type: integer `2`, "
              "expected a string at line 1 column 12\n",
       .status = 1},
      {.name = "a member given twice fails the reply",
       .args = {"requirement", "view", "REQ-ACCT-001", "--repo", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"title":"a","title":"b"})"),
       .target = target,
       .err = "Error: HTTP error: error decoding response body: duplicate field `title`",
       .status = 1,
       .err_is_part = true},
      {.name = "the id is one path segment",
       .args = {"requirement", "view", "a/b?c", "--repo", "acme/web"},
       .route = "GET /api/v1/acme/web/requirements/a%2Fb%3Fc",
       .reply = Reply::json(200, R"({"requirement_id":"a/b?c","title":"T"})"),
       .target = "/api/v1/acme/web/requirements/a%2Fb%3Fc",
       .out = header("Requirement a/b?c \u2014 T") + detail("ID", "a/b?c") + detail("Title", "T") +
              detail("Description", "(none)") + detail("Category", "-") +
              detail("Priority", "-") + detail("Status", "-") + detail("Version", "-") +
              detail("Parent", "(top-level)") + detail("Children", "0") +
              detail("Linked Tests", "0")},
      {.name = "not found",
       .args = {"requirement", "view", "REQ-ACCT-001", "--repo", "acme/web"},
       .route = get,
       .reply = Reply::json(404, R"({"error":"not found"})"),
       .target = target,
       .err = "Error: API error (404): {\"error\":\"not found\"}\n",
       .status = 1},
      {.name = "not logged in",
       .args = {"requirement", "view", "REQ-ACCT-001", "--repo", "acme/web"},
       .err = kNotLoggedIn,
       .status = 1,
       .logged_in = false},
  };
  run_cases(cases);
}

// Create and update send a JSON object holding only the flags given, keys in byte order. An empty
// string is sent as given, and update with no flags sends "{}".
TEST(RequirementCreateUpdate, SendOnlyTheGivenFields) {
  const std::string post = "POST " + kListTarget;
  // Update addresses one requirement by id, with PUT.
  const std::string put_target = "/api/v1/acme/web/requirements/REQ-ACCT-001";
  const std::string put = "PUT " + put_target;
  // Create prints the reply's requirement_id and title when present and falls back to the typed
  // ones, with a UUID line only if the reply has an id. Update falls back to the typed id and "?"
  // for the title. Unlike view, a 2xx reply with a member of the wrong type only warns here, and
  // the typed values stand. A refusal prints the server's body and exits 1. The id ".." is refused
  // as a path value before any request, so that case has no route.
  const std::vector<Case> cases = {
      {.name = "create: the two required fields; an empty reply shows the typed ones",
       .args = {"requirement", "create", "--requirement-id", "REQ-X-001", "--title", "Do it",
                "--repo", "acme/web"},
       .route = post,
       .reply = Reply::json(201, "{}"),
       .target = kListTarget,
       .body = R"({"requirement_id":"REQ-X-001","title":"Do it"})",
       .out = ok("Created requirement 'REQ-X-001' \u2014 Do it")},
      {.name = "create: every field, keys in byte order; the reply's values and UUID",
       .args = {"requirement", "create", "--title", "T", "--requirement-id", "R", "--status", "S",
                "--priority", "P", "--parent-id", "U", "--category", "C", "--description", "",
                "--repo", "acme/web"},
       .route = post,
       .reply = Reply::json(201, R"({"id":"u-9","requirement_id":"R2","title":"T\u001b2"})"),
       .target = kListTarget,
       .body = R"({"category":"C","description":"","parent_id":"U","priority":"P","requirement_id":"R","status":"S","title":"T"})",
       .out = ok("Created requirement 'R2' \u2014 T^[2") + detail("UUID", "u-9")},
      {.name = "create: a refusal",
       .args = {"requirement", "create", "--requirement-id", "R", "--title", "T", "--repo",
                "acme/web"},
       .route = post,
       .reply = Reply::json(422, R"({"errors":{"requirement_id":["has already been taken"]}})"),
       .target = kListTarget,
       .body = R"({"requirement_id":"R","title":"T"})",
       .err = "Error: API error (422): {\"errors\":{\"requirement_id\":[\"has already been "
              "taken\"]}}\n",
       .status = 1},
      {.name = "create: a 2xx reply that is not a requirement warns; the typed values stand",
       .args = {"requirement", "create", "--requirement-id", "R", "--title", "T", "--repo",
                "acme/web"},
       .route = post,
       .reply = Reply::json(201, R"({"version":1.5})"),
       .target = kListTarget,
       .body = R"({"requirement_id":"R","title":"T"})",
       .out = ok("Created requirement 'R' \u2014 T"),
       .err = unread_reply("invalid type: floating point `1.5`, expected a string at line 1 column 14")},
      {.name = "update: only the status; an empty reply shows the typed id and ?",
       .args = {"requirement", "update", "REQ-ACCT-001", "--status", "x", "--repo", "acme/web"},
       .route = put,
       .reply = Reply::json(200, "{}"),
       .target = put_target,
       .body = R"({"status":"x"})",
       .out = ok("Updated requirement 'REQ-ACCT-001' \u2014 ?")},
      {.name = "update: nothing given sends the empty object",
       .args = {"requirement", "update", "REQ-ACCT-001", "--repo", "acme/web"},
       .route = put,
       .reply = Reply::json(200, R"({"requirement_id":"REQ-ACCT-001","title":"Log in","id":"u"})"),
       .target = put_target,
       .body = "{}",
       .out = ok("Updated requirement 'REQ-ACCT-001' \u2014 Log in")},
      {.name = "update: every field",
       .args = {"requirement", "update", "REQ-ACCT-001", "--title", "T", "--description", "D",
                "--category", "C", "--priority", "P", "--status", "S", "--repo", "acme/web"},
       .route = put,
       .reply = Reply::json(200, R"({"requirement_id":"R\u0000"})"),
       .target = put_target,
       .body = R"({"category":"C","description":"D","priority":"P","status":"S","title":"T"})",
       .out = ok("Updated requirement 'R^@' \u2014 ?")},
      {.name = "update: a refusal",
       .args = {"requirement", "update", "REQ-ACCT-001", "--title", "T", "--repo", "acme/web"},
       .route = put,
       .reply = Reply::text(403, "no"),
       .target = put_target,
       .body = R"({"title":"T"})",
       .err = "Error: API error (403): no\n",
       .status = 1},
      {.name = "update: an id that would climb out of the path is refused",
       .args = {"requirement", "update", "..", "--title", "T", "--repo", "acme/web"},
       .err = "Error: invalid value '..' in request path\n",
       .status = 1},
  };
  run_cases(cases);
  // The requirement is written once the server said 2xx, whatever its reply.
  run_cases(with_unreadable_replies(
      {.name = "create: an unreadable reply",
       .args = {"requirement", "create", "--requirement-id", "R", "--title", "T", "--repo",
                "acme/web"},
       .route = post,
       .target = kListTarget,
       .body = R"({"requirement_id":"R","title":"T"})",
       .out = ok("Created requirement 'R' \u2014 T")}));
  // The same holds for update: an unreadable 2xx reply still prints the typed id and "?" for the
  // title.
  run_cases(with_unreadable_replies(
      {.name = "update: an unreadable reply",
       .args = {"requirement", "update", "REQ-ACCT-001", "--status", "x", "--repo", "acme/web"},
       .route = put,
       .target = put_target,
       .body = R"({"status":"x"})",
       .out = ok("Updated requirement 'REQ-ACCT-001' \u2014 ?")}));
}

// The matrix sits under the requirements collection path.
const std::string kMatrixTarget = "/api/v1/acme/web/requirements/matrix";
const std::string kMatrix = "GET " + kMatrixTarget;

// Matrix rows follow reply order. An entry without a requirement, or whose requirement_id or title
// is not a string, shows "-". A coverage_status that is not a string shows "unknown", and a string
// one is shown as sent, control characters in caret form. TESTS is the length of the tests array,
// 0 when it is absent or an object. A reply without "matrix" warns and shows an empty table, still
// succeeding.
TEST(RequirementMatrix, ShowsEachEntryWithItsFallbacks) {
  const std::string head = header("Traceability Matrix (acme/web)");
  const std::vector<std::string> columns = {"ID", "TITLE", "COVERAGE", "TESTS"};
  const std::vector<Case> cases = {
      {.name = "entries in reply order, coverage shown as sent",
       .args = {"requirement", "matrix", "--repo", "acme/web"},
       .route = kMatrix,
       .reply = Reply::json(200, R"({"matrix":[)"
                                 R"({"requirement":{"requirement_id":"R1","title":"One"},"coverage_status":"covered","tests":[{},{}]},)"
                                 R"({"coverage_status":"Weird\u001b"},)"
                                 R"({"requirement":{"requirement_id":5,"title":null},"coverage_status":3,"tests":{}}]})"),
       .target = kMatrixTarget,
       .out = head +
              table(columns, {{"R1", "One", "covered", "2"},
                              {"-", "-", "Weird^[", "0"},
                              {"-", "-", "unknown", "0"}}) +
              "\n3 requirements in matrix\n"},
      {.name = "an empty array",
       .args = {"requirement", "matrix", "--repo", "acme/web"},
       .route = kMatrix,
       .reply = Reply::json(200, R"({"matrix":[]})"),
       .target = kMatrixTarget,
       .out = head + kNone + "\n0 requirements in matrix\n"},
      {.name = "no matrix in the reply warns",
       .args = {"requirement", "matrix", "--repo", "acme/web"},
       .route = kMatrix,
       .reply = Reply::json(200, R"({})"),
       .target = kMatrixTarget,
       .out = head + kNone + "\n0 requirements in matrix\n",
       .err = unreadable("missing field `matrix`")},
      {.name = "a reply outside 2xx",
       .args = {"requirement", "matrix", "--repo", "acme/web"},
       .route = kMatrix,
       .reply = Reply::text(502, "gateway"),
       .target = kMatrixTarget,
       .err = "Error: API error (502): gateway\n",
       .status = 1},
  };
  run_cases(cases);
}

// The report of the gate up to its verdict.
std::string summary(std::uint64_t covered, std::uint64_t partial, std::uint64_t uncovered,
                    std::uint64_t no_tests, std::uint64_t total) {
  // Example: summary(1, 1, 0, 1, 4) gives Covered 1, Partial 1, Uncovered 0, No tests 1 and Total
  // 4, each with its symbol. A blank line follows, before the listing or verdict.
  return header("Requirement Coverage Status") + "  Covered:    " + std::to_string(covered) +
         " \u2713\n  Partial:    " + std::to_string(partial) + " \u25d0\n  Uncovered:  " +
         std::to_string(uncovered) + " \u2717\n  No tests:   " + std::to_string(no_tests) +
         " \u25cb\n  Total:      " + std::to_string(total) + "\n\n";
}

std::string entry(const std::string& id, const std::string& title, const std::string& status) {
  return R"({"requirement":{"requirement_id":")" + id + R"(","title":")" + title +
         R"("},"coverage_status":")" + status + R"("})";
}

std::string matrix_of(const std::vector<std::string>& entries) {
  std::string text = R"({"matrix":[)";
  // Commas go only between entries: two entries give {"matrix":[e1,e2]}.
  for (std::size_t i = 0; i < entries.size(); ++i) text += (i ? "," : "") + entries[i];
  return text + "]}";
}

// Status counts only the exact lowercase words covered, partial, uncovered and no_tests. Anything
// else, such as "Covered" or a status that is not a string, counts only in the total. Without
// --strict the gate fails only when something is uncovered, and then lists only those entries.
// With --strict, partial and no_tests entries fail it too and are listed, while the closing error
// still gives the uncovered count, here 0.
TEST(RequirementStatus, GatesOnCoverage) {
  const std::string passed = ok("Requirement coverage check passed");
  const std::string failed = error_line("Requirement coverage check FAILED");
  // Traced: covered 1, partial 1, no_tests 1, and "Covered" counted only in the total of 4.
  const std::string mixed = matrix_of({entry("R1", "One", "covered"), entry("R2", "Two", "partial"),
                                       entry("R3", "Three", "no_tests"),
                                       entry("R4", "Four", "Covered")});
  // Expected for any 2xx JSON reply with no top-level "matrix" array: a nested one, an object,
  // null or a bare array.
  const std::string unreadable_matrix =
      "Error: unexpected matrix reply: no \"matrix\" array\n";
  // An entry without its requirement is listed as "?" for both id and title. An empty matrix only
  // warns, with or without --strict, and prints no summary. A reply that is not JSON fails while
  // decoding, and only the start of that message is checked.
  const std::vector<Case> cases = {
      {.name = "partial and untested pass without --strict; the capitalised word counts nowhere",
       .args = {"requirement", "status", "--repo", "acme/web"},
       .route = kMatrix,
       .reply = Reply::json(200, mixed),
       .target = kMatrixTarget,
       .out = summary(1, 1, 0, 1, 4) + passed},
      {.name = "the same fails with --strict, listing the partial and untested ones",
       .args = {"requirement", "status", "--strict", "--repo", "acme/web"},
       .route = kMatrix,
       .reply = Reply::json(200, mixed),
       .target = kMatrixTarget,
       .out = summary(1, 1, 0, 1, 4) + "\n" + detail("R2", "Two \u2014 partial") +
              detail("R3", "Three \u2014 no_tests"),
       .err = failed + "Error: 0 uncovered requirement(s)\n",
       .status = 1},
      {.name = "--strict over two partial entries",
       .args = {"requirement", "status", "--repo", "acme/web", "--strict"},
       .route = kMatrix,
       .reply = Reply::json(200, matrix_of({entry("A", "a", "partial"), entry("B", "b", "partial")})),
       .target = kMatrixTarget,
       .out = summary(0, 2, 0, 0, 2) + "\n" + detail("A", "a \u2014 partial") +
              detail("B", "b \u2014 partial"),
       .err = failed + "Error: 0 uncovered requirement(s)\n",
       .status = 1},
      {.name = "uncovered fails without --strict and lists only the uncovered",
       .args = {"requirement", "status", "--repo", "acme/web"},
       .route = kMatrix,
       .reply = Reply::json(200, matrix_of({entry("A", "a", "partial"), entry("B", "b", "uncovered"),
                                            entry("C", "c", "no_tests"),
                                            entry("D", "d", "uncovered")})),
       .target = kMatrixTarget,
       .out = summary(0, 1, 2, 1, 4) + "\n" + detail("B", "b \u2014 uncovered") +
              detail("D", "d \u2014 uncovered"),
       .err = failed + "Error: 2 uncovered requirement(s)\n",
       .status = 1},
      {.name = "an uncovered entry without its requirement",
       .args = {"requirement", "status", "--repo", "acme/web"},
       .route = kMatrix,
       .reply = Reply::json(200, R"({"matrix":[{"coverage_status":"uncovered"}]})"),
       .target = kMatrixTarget,
       .out = summary(0, 0, 1, 0, 1) + "\n" + detail("?", "? \u2014 uncovered"),
       .err = failed + "Error: 1 uncovered requirement(s)\n",
       .status = 1},
      {.name = "a status that is not text counts only in the total and is never listed",
       .args = {"requirement", "status", "--strict", "--repo", "acme/web"},
       .route = kMatrix,
       .reply = Reply::json(200, R"({"matrix":[{"coverage_status":["uncovered"]},)" +
                                     entry("C", "c", "covered") + "]}"),
       .target = kMatrixTarget,
       .out = summary(1, 0, 0, 0, 2) + passed},
      {.name = "all covered, with --strict",
       .args = {"requirement", "status", "--strict", "--repo", "acme/web"},
       .route = kMatrix,
       .reply = Reply::json(200, matrix_of({entry("A", "a", "covered")})),
       .target = kMatrixTarget,
       .out = summary(1, 0, 0, 0, 1) + passed},
      {.name = "server text in the listing shown harmless",
       .args = {"requirement", "status", "--repo", "acme/web"},
       .route = kMatrix,
       .reply = Reply::json(200, matrix_of({entry("A\\u001b[1m", "a\\u0007", "uncovered")})),
       .target = kMatrixTarget,
       .out = summary(0, 0, 1, 0, 1) + "\n" + detail("A^[[1m", "a^G \u2014 uncovered"),
       .err = failed + "Error: 1 uncovered requirement(s)\n",
       .status = 1},
      {.name = "an empty matrix only warns",
       .args = {"requirement", "status", "--repo", "acme/web"},
       .route = kMatrix,
       .reply = Reply::json(200, R"({"matrix":[]})"),
       .target = kMatrixTarget,
       .err = warn("No requirements found. Create requirements first.")},
      {.name = "an empty matrix only warns, also with --strict",
       .args = {"requirement", "status", "--strict", "--repo", "acme/web"},
       .route = kMatrix,
       .reply = Reply::json(200, R"({"matrix":[]})"),
       .target = kMatrixTarget,
       .err = warn("No requirements found. Create requirements first.")},
      {.name = "a reply without a matrix never passes",
       .args = {"requirement", "status", "--repo", "acme/web"},
       .route = kMatrix,
       .reply = Reply::json(200, R"({"data":{"matrix":[]}})"),
       .target = kMatrixTarget,
       .err = unreadable_matrix,
       .status = 1},
      {.name = "a matrix that is not an array never passes",
       .args = {"requirement", "status", "--repo", "acme/web"},
       .route = kMatrix,
       .reply = Reply::json(200, R"({"matrix":{"entries":[]}})"),
       .target = kMatrixTarget,
       .err = unreadable_matrix,
       .status = 1},
      {.name = "a null matrix never passes",
       .args = {"requirement", "status", "--repo", "acme/web"},
       .route = kMatrix,
       .reply = Reply::json(200, R"({"matrix":null})"),
       .target = kMatrixTarget,
       .err = unreadable_matrix,
       .status = 1},
      {.name = "a bare array never passes",
       .args = {"requirement", "status", "--repo", "acme/web"},
       .route = kMatrix,
       .reply = Reply::json(200, "[]"),
       .target = kMatrixTarget,
       .err = unreadable_matrix,
       .status = 1},
      {.name = "a reply that is not JSON never passes",
       .args = {"requirement", "status", "--repo", "acme/web"},
       .route = kMatrix,
       .reply = Reply::text(200, "<html>ok</html>"),
       .target = kMatrixTarget,
       .err = "Error: HTTP error: error decoding response body: ",
       .status = 1,
       .err_is_part = true},
      {.name = "a reply outside 2xx",
       .args = {"requirement", "status", "--repo", "acme/web"},
       .route = kMatrix,
       .reply = Reply::text(500, "down"),
       .target = kMatrixTarget,
       .err = "Error: API error (500): down\n",
       .status = 1},
      {.name = "not logged in",
       .args = {"requirement", "status", "--repo", "acme/web"},
       .err = kNotLoggedIn,
       .status = 1,
       .logged_in = false},
  };
  run_cases(cases);
}

// `quarn requirement status | head -n 3` under `set -o pipefail`: the reader
// goes away in the middle of the listing, and the pipeline fails with the
// death by SIGPIPE: nothing is printed after that, the closing error neither.
TEST(RequirementStatus, AFailingGateFailsThePipelineWhenTheReaderGoesAway) {
  // 3000 long uncovered entries make the listing far longer than the three lines head reads, so
  // the program is still writing when the reader goes away.
  std::vector<std::string> entries;
  for (int i = 0; i < 3000; ++i) {
    const std::string id = "REQ-" + std::to_string(i);
    entries.push_back(entry(id, "Requirement " + id + " that no test covers yet", "uncovered"));
  }
  FakeForge forge;
  // A fixed reply instead of a handler, since this forge only serves the matrix.
  forge.on("GET", kMatrixTarget, Reply::json(200, matrix_of(entries)));
  CliEnv env;
  env.write_config(forge.url(), "t0k", std::nullopt);
  // The command's standard output goes through head -n 3, so r.out is what head passed on.
  const CliResult r = env.run_piped({"requirement", "status", "--repo", "acme/web"}, "head -n 3");
  // A shell reports death by a signal as 128 plus its number. The exit status therefore shows the
  // program died of SIGPIPE rather than exiting with 1.
  EXPECT_EQ(r.status, 128 + SIGPIPE) << r;
  // Only three lines get through: the header's leading blank line, the title and the Covered line.
  EXPECT_EQ(r.out, "\nRequirement Coverage Status\n  Covered:    0 \u2713\n");
  // The FAILED line reaches standard error, but the closing "Error: N uncovered requirement(s)"
  // line never does, since the program dies first.
  EXPECT_EQ(r.err, error_line("Requirement coverage check FAILED"));
}

}  // namespace
}  // namespace quarn
