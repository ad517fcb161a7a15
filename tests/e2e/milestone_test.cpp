// `quarn milestone list` and `view` run as a user would run them, against a
// fake forge on 127.0.0.1.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/e2e_case.hpp"

namespace quarn {
namespace {

using namespace test;
using namespace test::e2e;

// Headings of the milestone table. Every expected row in the list cases gives its five cells in
// this order, with an empty string for a blank cell.
const std::vector<std::string> kColumns = {"ID", "TITLE", "STATE", "PROGRESS", "DUE"};

// Builds a `milestone list acme/web` case whose fake forge answers the GET with status 200 and
// `reply` as JSON. The expected standard output is the milestones header followed by `out`, so
// callers pass only the table or the no-milestones line. `err` stays empty unless the reply is
// expected to be unreadable.
Case list(std::string name, std::string reply, std::string out, std::string err = "") {
  return {.name = std::move(name),
          .args = {"milestone", "list", "acme/web"},
          .route = "GET /api/v1/acme/web/milestones",
          .reply = Reply::json(200, std::move(reply)),
          .target = "/api/v1/acme/web/milestones",
          .out = header("Milestones (acme/web)") + std::move(out),
          .err = std::move(err)};
}

// From the first case: percent 99.9 shows as 99% and 250.5 as 250%, so the fraction is cut, not
// rounded, and nothing caps the value at 100. A value of -3 shows 0%. An empty progress object
// shows 0%, while a null or absent progress leaves the cell blank. A missing state shows "?", and
// other missing fields stay blank. The decode cases expect the whole table to be emptied, with the
// reason on standard error, by one bad element, a count beyond the u32 range, or a count written
// with a fraction.
TEST(MilestoneList, ShowsTheMilestonesWithTheirProgress) {
  // The line every empty or unreadable list expects under the header.
  const std::string none = info("No milestones found.");
  // Besides the reply cases, the last three show three rules. The login check comes before the
  // repository is parsed. A refused request prints only the error, with status 1. `list` takes the
  // repository only as a positional argument, so `--repo` is a usage error with status 2, and its
  // standard error need only begin with "error:".
  const std::vector<Case> cases = {
      list("rows with every kind of progress",
           R"({"milestones":[)"
           R"({"short_id":"m1","title":"Beta","state":"open","due_date":"2024-05-01T10:00:00Z","progress":{"percent":99.9}},)"
           R"({"short_id":"m2","title":"Neg","state":"closed","progress":{"percent":-3}},)"
           R"({"short_id":"m3","progress":{"percent":250.5,"open":1,"closed":2}},)"
           R"({"short_id":"m4","progress":{"percent":40}},)"
           R"({"short_id":"m5","progress":{}},)"
           R"({"short_id":"m6","progress":null},)"
           R"({"title":"Bare"}]})",
           table(kColumns, {{"m1", "Beta", "open", "99%", "2024-05-01T10:00:00Z"},
                            {"m2", "Neg", "closed", "0%", ""},
                            {"m3", "", "?", "250%", ""},
                            {"m4", "", "?", "40%", ""},
                            {"m5", "", "?", "0%", ""},
                            {"m6", "", "?", "", ""},
                            {"", "Bare", "?", "", ""}})),
      list("an empty list", R"({"milestones":[]})", none),
      list("a bare array is not read", R"([{"short_id":"m1"}])", none,
           unreadable("missing field `milestones`")),
      list("the list only under data is not read", R"({"data":[{"short_id":"m1"}]})", none,
           unreadable("missing field `milestones`")),
      list("one title that is a number empties the list",
           R"({"milestones":[{"short_id":"m1"},{"title":5}]})", none,
           unreadable("invalid type: integer `5`, expected a string")),
      list("an open count out of range empties the list",
           R"({"milestones":[{"progress":{"open":4294967296}}]})", none,
           unreadable("invalid value: integer `4294967296`, expected u32")),
      list("a closed count written with a fraction empties the list",
           R"({"milestones":[{"progress":{"closed":3.0}}]})", none,
           unreadable("invalid type: floating point `3.0`, expected u32")),
      {.name = "not logged in beats a bad repository",
       .args = {"milestone", "list", "nope"},
       .err = kNotLoggedIn,
       .status = 1,
       .logged_in = false},
      {.name = "a refusal prints nothing but the error",
       .args = {"milestone", "list", "acme/web"},
       .route = "GET /api/v1/acme/web/milestones",
       .reply = Reply::text(404, "no repo"),
       .target = "/api/v1/acme/web/milestones",
       .err = "Error: API error (404): no repo\n",
       .status = 1},
      {.name = "the repository only as a positional argument",
       .args = {"milestone", "list", "--repo", "acme/web"},
       .err = "error:",
       .status = 2,
       .err_is_part = true},
  };
  run_cases(cases);
}

// Builds a `milestone view` case. The typed `id`, 42 unless given, goes into both the arguments
// and the expected path. The repository comes from `--repo`, and the reply is JSON with status
// 200.
Case view(std::string name, std::string reply, std::string out, std::string id = "42") {
  return {.name = std::move(name),
          .args = {"milestone", "view", id, "--repo", "acme/web"},
          .route = "GET /api/v1/acme/web/milestones/" + id,
          .reply = Reply::json(200, std::move(reply)),
          .target = "/api/v1/acme/web/milestones/" + id,
          .out = std::move(out)};
}

TEST(MilestoneView, ShowsOneMilestone) {
  // Expected output when only short_id and title can be read. The header names the short_id, and
  // the state, absent from the reply, shows as "?".
  const std::string short_only = header("Milestone m7") + detail("Title", "Beta") + detail("State", "?");
  // Expected output when no record can be read. The header falls back to the typed id 42, and both
  // Title and State show "?".
  const std::string nothing = header("Milestone 42") + detail("Title", "?") + detail("State", "?");
  // The record is read from the `milestone` member when that decodes, and otherwise from the whole
  // reply. When neither decodes, or the reply is not an object, the view still prints the fallback
  // lines instead of failing. Progress prints its percent with both counts, and a missing count
  // shows 0: percent 40 and open 3 give "40% (3 open, 0 closed)". An empty description adds no
  // section. The id "a/b?c" is percent-encoded into the single path segment a%2Fb%3Fc, while the
  // header shows it as typed.
  const std::vector<Case> cases = {
      view("the record under its member", R"({"milestone":{"short_id":"m7","title":"Beta"}})", short_only),
      view("the record as the whole reply", R"({"short_id":"m7","title":"Beta"})", short_only),
      view("every line",
           R"({"milestone":{"short_id":"m7","title":"Beta","state":"closed","due_date":"2024-05-01T10:00:00Z",)"
           R"("progress":{"percent":40,"open":3},"description":"Line one\nLine two"}})",
           header("Milestone m7") + detail("Title", "Beta") + detail("State", "closed") +
               detail("Due", "2024-05-01T10:00:00Z") + detail("Progress", "40% (3 open, 0 closed)") +
               header("Description") + "Line one\nLine two\n"),
      view("a progress without anything", R"({"short_id":"m7","progress":{}})",
           header("Milestone m7") + detail("Title", "?") + detail("State", "?") +
               detail("Progress", "0% (0 open, 0 closed)")),
      view("an empty description shows no section", R"({"short_id":"m7","description":""})",
           header("Milestone m7") + detail("Title", "?") + detail("State", "?")),
      view("a reply that is an empty array", R"([])", nothing),
      view("a member that is a number", R"({"milestone":5})", nothing),
      view("a member that does not decode, nothing else", R"({"milestone":{"progress":{"open":-1}}})",
           nothing),
      view("a member that does not decode, the record beside it",
           R"({"milestone":{"title":7},"short_id":"m9","title":"Outer"})",
           header("Milestone m9") + detail("Title", "Outer") + detail("State", "?")),
      view("a whole reply that does not decode", R"({"title":7,"state":"open"})", nothing),
      view("a string reply", R"("m7")", nothing),
      {.name = "the id one path segment",
       .args = {"milestone", "view", "a/b?c", "--repo", "acme/web"},
       .route = "GET /api/v1/acme/web/milestones/a%2Fb%3Fc",
       .reply = Reply::json(200, "{}"),
       .target = "/api/v1/acme/web/milestones/a%2Fb%3Fc",
       .out = header("Milestone a/b?c") + detail("Title", "?") + detail("State", "?")},
      {.name = "the default repository",
       .args = {"milestone", "view", "42"},
       .route = "GET /api/v1/acme/web/milestones/42",
       .reply = Reply::json(200, "{}"),
       .target = "/api/v1/acme/web/milestones/42",
       .out = nothing,
       .default_repo = "acme/web"},
      {.name = "a refusal",
       .args = {"milestone", "view", "42", "--repo", "acme/web"},
       .route = "GET /api/v1/acme/web/milestones/42",
       .reply = Reply::text(404, ""),
       .target = "/api/v1/acme/web/milestones/42",
       .err = "Error: API error (404): \n",
       .status = 1},
      {.name = "not logged in beats a bad repository",
       .args = {"milestone", "view", "42", "--repo", "nope"},
       .err = kNotLoggedIn,
       .status = 1,
       .logged_in = false},
      {.name = "no id",
       .args = {"milestone", "view", "--repo", "acme/web"},
       .err = "error:",
       .status = 2,
       .err_is_part = true},
  };
  run_cases(cases);
}

// The expected line is built with output::render_detail and output::render_status with colour on.
// The test therefore follows whatever those functions produce rather than fixed escape sequences.
// with_colour and CLICOLOR_FORCE=1 together ask for colour.
TEST(MilestoneView, StateIsColouredWhenColoursAreOn) {
  FakeForge forge;
  CliEnv env;
  // Logs in against the fake forge with token t0k and no default repository, so the repository
  // must come from `--repo`.
  env.write_config(forge.url(), "t0k", std::nullopt);
  forge.on("GET", "/api/v1/acme/web/milestones/42", Reply::json(200, R"({"state":"open"})"));
  const CliResult r = env.run({"milestone", "view", "42", "--repo", "acme/web"},
                              RunOptions().with_colour().set("CLICOLOR_FORCE", "1"));
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find(output::render_detail("State", output::render_status("open", true), true)),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace quarn
