// Text a server sends never drives the terminal: escape sequences, lone carriage
// returns and other controls in names, titles, bodies and error texts come out
// in caret notation in every group, while CRLF line breaks and our own colours
// stay as they are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/e2e_case.hpp"

namespace quarn {
namespace {

using namespace test;
using namespace test::e2e;

// One GET answered with the JSON reply; `request` is "GET {target}".
Case shows(std::string name, std::vector<std::string> args, const std::string& request,
           std::string reply, std::string out) {
  // The target is everything after the first space, query string included, and is what the case
  // expects the request target to be. The route stops at the '?', so the scripted route carries no
  // query. Example: "GET /api/v1/acme/web/commits?ref=HEAD&per_page=20" gives the route "GET
  // /api/v1/acme/web/commits" and the target "/api/v1/acme/web/commits?ref=HEAD&per_page=20". With
  // no '?', find returns npos and the route is the whole request.
  std::string target = request.substr(request.find(' ') + 1);
  // Only the name, args, route, reply, target and out are set, so each case built here answers 200
  // with the JSON reply. Every other field, such as the expected standard error and exit status,
  // stays at the Case default.
  return {.name = std::move(name),
          .args = std::move(args),
          .route = request.substr(0, request.find('?')),
          .reply = Reply::json(200, std::move(reply)),
          .target = std::move(target),
          .out = std::move(out)};
}

TEST(ServerText, ControlCharactersComeOutInCaretForm) {
  // The milestone reply carries no state, and its State line shows "?". An empty AUTHOR, LABELS or
  // DATE cell means the reply left that field out. The last three cases are built by hand because
  // they need an error text, an exit status or environment settings that the shows helper does not
  // set.
  const std::vector<Case> cases = {
      shows("label names and descriptions", {"label", "list", "acme/web"},
            "GET /api/v1/acme/web/labels",
            R"({"labels":[{"name":"\u001b[2Jbug\r","color":"#f00","description":"a\r\nb\u007f"}]})",
            header("Labels (acme/web)") +
                table({"NAME", "COLOR", "DESCRIPTION"}, {{"^[[2Jbug^M", "#f00", "a^M^Jb^?"}})),
      shows("issue title, author, labels, time and body; CRLF kept",
            {"issue", "view", "7", "--repo", "acme/web"}, "GET /api/v1/acme/web/issues/7",
            R"({"number":7,"title":"T\u001b]0;x\u0007","state":"open","author":{"username":"\u009b31mann"},)"
            R"("labels":[{"name":"b\u0000"}],"inserted_at":"2024\u001b",)"
            R"("body":"a\u001b[2Jb\rc\r\nd\ne"})",
            header("Issue #7 \u2014 T^[]0;x^G") + detail("State", "open") +
                detail("Author", "^[[31mann") + detail("Labels", "b^@") +
                detail("Created", "2024^[") + "\na^[[2Jb^Mc\r\nd\ne\n"),
      shows("issue list cells and state", {"issue", "list", "acme/web"},
            "GET /api/v1/acme/web/issues?state=open&per_page=30",
            R"({"issues":[{"number":1,"title":"\u001b[1A","state":"\u001bopen"}]})",
            header("Issues (acme/web) \u2014 open") +
                table({"#", "TITLE", "STATE", "AUTHOR", "LABELS"}, {{"#1", "^[[1A", "^[open", "", ""}})),
      shows("issue comments", {"issue", "comments", "4", "--repo", "acme/web"},
            "GET /api/v1/acme/web/issues/4/comments",
            R"({"comments":[{"author":{"email":"a\u001b@x"},"inserted_at":"\r","body":"x\ry"}]})",
            header("Comments on issue #4") + "\n  a^[@x \u2014 ^M\n  x^My\n"),
      shows("pull request view", {"pr", "view", "7", "--repo", "acme/web"},
            "GET /api/v1/acme/web/pulls/7",
            R"({"number":7,"title":"P","state":"open","base_branch":"m\u001b","head_branch":"f\r",)"
            R"("ci_status":"\u009b","body":"\u001b]8;;http://x\u001b\\link"})",
            header("PR #7 \u2014 P") + detail("State", "open") +
                detail("Branches", "m^[ \u2190 f^M") + detail("CI", "^[[") +
                "\n^[]8;;http://x^[\\link\n"),
      shows("pull request reviews", {"pr", "reviews", "5", "--repo", "acme/web"},
            "GET /api/v1/acme/web/pulls/5/reviews",
            R"({"reviews":[{"state":"approved","author":{"email":"\u0007"},"body":"ok\u001b[8m\nmore"}]})",
            header("Reviews on PR #5") +
                table({"STATE", "AUTHOR", "BODY", "DATE"}, {{"approved", "^G", "ok^[[8m", ""}})),
      shows("commit lines", {"commit", "list", "acme/web"},
            "GET /api/v1/acme/web/commits?ref=HEAD&per_page=20",
            R"({"commits":[{"oid":"\u001b[2Jabcd","message":"fix\r\u001b[Kok","author":{"name":"\u0008Ann"}}]})",
            header("Commits (acme/web) \u2014 HEAD") +
                table({"SHA", "MESSAGE", "AUTHOR", "DATE"}, {{"^[[2Jabcd", "fix^M^[[Kok", "^HAnn", ""}})),
      shows("branch names", {"branch", "list", "acme/web"}, "GET /api/v1/acme/web/branches",
            R"({"branches":[{"name":"main\u001b[0m","target":"\u001babc"}]})",
            header("Branches (acme/web)") + table({"NAME", "SHA"}, {{"main^[[0m", "^[abc"}})),
      shows("milestone description", {"milestone", "view", "m7", "--repo", "acme/web"},
            "GET /api/v1/acme/web/milestones/m7",
            R"({"short_id":"m\u001b","title":"\r","description":"one\r\ntwo\u001b"})",
            header("Milestone m^[") + detail("Title", "^M") + detail("State", "?") +
                header("Description") + "one\r\ntwo^[\n"),
      shows("board columns", {"board", "list", "acme/web"}, "GET /api/v1/acme/web/board/columns",
            R"({"columns":[{"name":"To\u001bdo","issues":[{"number":7,"title":"\u001b[2J"}]}]})",
            header("To^[do (1)") + detail("#7", "^[[2J")),
      shows("ssh keys", {"ssh-key", "list"}, "GET /api/v1/user/ssh-keys",
            R"({"ssh_keys":[{"id":"1","name":"k\u001b","fingerprint":"\u009b"}]})",
            header("SSH Keys") + table({"ID", "NAME", "FINGERPRINT", "LAST USED", "ADDED"},
                                       {{"1", "k^[", "^[[", "never", ""}})),
      shows("repository details", {"repo", "view", "acme/web"}, "GET /api/v1/acme/web",
            R"({"slug":"w\u001b","description":"\u001b[2J"})",
            header("acme/w^[") + detail("Description", "^[[2J")),
      {.name = "an unreadable list quotes its controls escaped",
       .args = {"issue", "list", "acme/web"},
       .route = "GET /api/v1/acme/web/issues",
       .reply = Reply::json(200, R"({"issues":[{"number":"\u001b[2J\u009b\r"}]})"),
       .target = "/api/v1/acme/web/issues?state=open&per_page=30",
       .out = header("Issues (acme/web) \u2014 open") + kNone,
       .err = unreadable(R"(invalid type: string "\u{1b}[2J\u{9b}\r", expected u32)")},
      {.name = "the server's error text",
       .args = {"label", "list", "acme/web"},
       .route = "GET /api/v1/acme/web/labels",
       .reply = Reply::text(500, "\x1b[2Jgone\r"),
       .target = "/api/v1/acme/web/labels",
       .err = "Error: API error (500): ^[[2Jgone^M\n",
       .status = 1},
      {.name = "our own colours stay",
       .args = {"issue", "view", "7", "--repo", "acme/web"},
       .route = "GET /api/v1/acme/web/issues/7",
       .reply = Reply::json(200, R"({"title":"\u001b[31m","state":"closed"})"),
       .target = "/api/v1/acme/web/issues/7",
       .out = output::render_header("Issue #7 \u2014 ^[[31m", true) +
              output::render_detail("State", output::render_status("closed", true), true),
       .env = {{"NO_COLOR", std::nullopt}, {"CLICOLOR_FORCE", "1"}}},
  };
  // The fifteen cases run in order, each against the route and reply it scripts itself.
  run_cases(cases);
}

// An error's text is shown whole, whatever bytes it holds: a NUL is shown as
// the other controls are, never taken for the text's end, and a long text keeps
// the count of the bytes cut away.
TEST(ServerText, ErrorTextsAreShownWhole) {
  // The length argument is needed because building from a const char* alone stops at the first NUL
  // and would give an empty string.
  const std::string nul("\0", 1);
  // The 20000 bytes push the reply past the cut. The reply is 6 + 1 + 5 + 20000 + 1 + 3 = 20016
  // bytes. The first 16384 bytes are kept, which is the 12 bytes "before", NUL and "after" plus
  // 16372 x's. That leaves 20016 - 16384 = 3632 bytes cut away. The count is in bytes of the
  // reply, not of the shown text: the NUL counts as one byte though it prints as "^@".
  const std::string tail(20000, 'x');
  // Each refusal is a plain-text 500 reply, and the command must exit with status 1. `sent` is the
  // exact request body expected; it is left empty for the GET cases.
  const auto refused = [](std::string name, std::vector<std::string> args, std::string route,
                          std::string target, std::string reply, std::string err, std::string sent = "") {
    // Standard output is not set, so the refusal must reach standard error alone.
    return Case{.name = std::move(name),
                .args = std::move(args),
                .route = std::move(route),
                .reply = Reply::text(500, std::move(reply)),
                .target = std::move(target),
                .body = std::move(sent),
                .err = std::move(err),
                .status = 1};
  };
  // The second case puts one NUL before the cut and one after it, so only the first shows. The
  // third case starts its text with a NUL followed by an ESC sequence, and runs on a POST whose
  // JSON body must match byte for byte.
  const std::vector<Case> cases = {
      refused("a NUL in a short text", {"label", "list", "acme/web"}, "GET /api/v1/acme/web/labels",
              "/api/v1/acme/web/labels", "before" + nul + "after",
              "Error: API error (500): before^@after\n"),
      refused("NULs in a long text, before and after its cut", {"issue", "view", "7", "--repo", "acme/web"},
              "GET /api/v1/acme/web/issues/7", "/api/v1/acme/web/issues/7",
              "before" + nul + "after" + tail + nul + "end",
              "Error: API error (500): before^@after" + std::string(16384 - 12, 'x') +
                  "\u2026 (3632 more bytes)\n"),
      refused("a NUL in a change's refusal", {"label", "create", "--name", "x", "--repo", "acme/web"},
              "POST /api/v1/acme/web/labels", "/api/v1/acme/web/labels", nul + "\x1b[8mgone",
              "Error: API error (500): ^@^[[8mgone\n", R"({"color":"#6b7280","name":"x"})"),
  };
  // Each refusal expects exactly the error line on standard error and nothing more.
  run_cases(cases);
}

// A value shown in a table cell, on a detail line or in a title is one line:
// its line feeds (and a CRLF) come out in caret form, so a server cannot
// forge a row or a line of its own; texts of many lines keep theirs.
TEST(ServerText, OneLineValuesStayOnTheirLine) {
  // A raw line feed in the runner's name would print something that looks like a second table row
  // for another runner. Written as ^J, it stays inside one cell. The "Last seen" value loses its
  // trailing Z but keeps ^J. Bodies, release notes, comment texts and agent message contents keep
  // their line feeds as real line breaks.
  const std::vector<Case> cases = {
      shows("a runner name forging a second row", {"runner", "list", "--repo", "acme/web"},
            "GET /api/v1/runners/repos/acme/web",
            R"({"runners":[{"id":"11111111","name":"evil\n  22222222  trusted-ci  online  gpu",)"
            R"("status":"online","labels":"a\r\nb"}]})",
            header("Runners") +
                table({"ID", "NAME", "STATUS", "LABELS", "OS", "ARCH"},
                      {{"11111111", "evil^J  22222222  trusted-ci  online  gpu", "online",
                        "a^M^Jb", "", ""}})),
      shows("runner details", {"runner", "view", "r1"}, "GET /api/v1/runners/r1",
            R"({"runner":{"name":"r\n1","id":"i\nd","status":"on\nline","os":"l\r\nx",)"
            R"("last_heartbeat_at":"2024-05-01\n10:20:30Z"}})",
            header("Runner: r^J1") + detail("ID", "i^Jd") + detail("Status", "on^Jline") +
                detail("OS", "l^M^Jx") + detail("Last seen", "2024-05-01^J10:20:30")),
      shows("issue title, labels and times on one line, the body on many",
            {"issue", "view", "7", "--repo", "acme/web"}, "GET /api/v1/acme/web/issues/7",
            R"({"number":7,"title":"T\n1","state":"open\n","author":{"username":"a\nb"},)"
            R"("labels":[{"name":"x\ny"}],"inserted_at":"2024\r\n","body":"b\nc\r\nd"})",
            header("Issue #7 \u2014 T^J1") + detail("State", "open^J") + detail("Author", "a^Jb") +
                detail("Labels", "x^Jy") + detail("Created", "2024^M^J") + "\nb\nc\r\nd\n"),
      shows("issue comments: author and time on the comment's line, its body on many",
            {"issue", "comments", "4", "--repo", "acme/web"}, "GET /api/v1/acme/web/issues/4/comments",
            R"({"comments":[{"author":{"email":"a\n  b"},"inserted_at":"t\n","body":"x\ny"}]})",
            header("Comments on issue #4") + "\n  a^J  b \u2014 t^J\n  x\ny\n"),
      shows("pull request list cells", {"pr", "list", "acme/web"},
            "GET /api/v1/acme/web/pulls?state=open&per_page=30",
            R"({"pull_requests":[{"number":2,"title":"a\nb","state":"open","author":{"username":"u\n"},)"
            R"("base_branch":"m\n","head_branch":"f"}]})",
            header("Pull requests (acme/web) \u2014 open") +
                table({"#", "TITLE", "STATE", "AUTHOR", "BRANCHES"},
                      {{"#2", "a^Jb", "open", "u^J", "m^J \u2190 f"}})),
      shows("release details and assets, the notes on many lines",
            {"release", "view", "v1", "--repo", "acme/web"}, "GET /api/v1/acme/web/releases/v1",
            R"({"release":{"tag_name":"v\n1","title":"t\n","short_id":"i\n","body":"n\no",)"
            R"("assets":[{"filename":"f\n.tgz","size_bytes":1,"download_count":0,"short_id":"a\n"}]}})",
            header("Release v^J1") + detail("Title", "t^J") + detail("ID", "i^J") + "\nn\no\n\n" +
                header("Assets") +
                table({"FILENAME", "SIZE", "DOWNLOADS", "ID"}, {{"f^J.tgz", "1 B", "0", "a^J"}})),
      shows("ci run details and job cells", {"ci", "view", "r1", "--repo", "acme/web"},
            "GET /api/v1/acme/web/ci/runs/r1",
            R"({"ci_run":{"short_id":"r\n1","status":"passed","branch":"b\n","commit_sha":"c\n",)"
            R"("jobs":[{"short_id":"j\n","name":"n\r\n","status":"s\n"}]}})",
            header("CI Run r^J1") + detail("Status", "passed") + detail("Branch", "b^J") +
                detail("Commit", "c^J") + header("Jobs") +
                table({"ID", "NAME", "STATUS", "DURATION"}, {{"j^J", "n^M^J", "s^J", ""}})),
      shows("agent details, the transcript on many lines", {"agent", "session", "s1", "--repo", "acme/web"},
            "GET /api/v1/acme/web/agents/sessions/s1",
            R"({"session":{"status":"run\nning","agent_name":"a\nb",)"
            R"("messages":[{"role":"us\ner","content":"one\ntwo"}]}})",
            header("Session s1") + detail("Status", "run^Jning") + detail("Agent", "a^Jb") +
                header("Messages") + "  [us^Jer] one\ntwo\n"),
  };
  // Runs the eight one-line cases the same way as the groups above.
  run_cases(cases);
}

}  // namespace
}  // namespace quarn
