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
  std::string target = request.substr(request.find(' ') + 1);
  return {.name = std::move(name),
          .args = std::move(args),
          .route = request.substr(0, request.find('?')),
          .reply = Reply::json(200, std::move(reply)),
          .target = std::move(target),
          .out = std::move(out)};
}

TEST(ServerText, ControlCharactersComeOutInCaretForm) {
  const std::vector<Case> cases = {
      shows("label names and descriptions", {"label", "list", "acme/web"},
            "GET /api/v1/acme/web/labels",
            R"({"labels":[{"name":"\u001b[2Jbug\r","color":"#f00","description":"a\r\nb\u007f"}]})",
            header("Labels (acme/web)") +
                table({"NAME", "COLOR", "DESCRIPTION"}, {{"^[[2Jbug^M", "#f00", "a\r\nb^?"}})),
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
  run_cases(cases);
}

}  // namespace
}  // namespace quarn
