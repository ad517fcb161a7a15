// `quarn agent ...` run as a user would run it: the built program with its own
// home folder against a fake forge on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "output/output.hpp"
#include "support/e2e_case.hpp"

namespace quarn {
namespace {

using namespace test;
using namespace test::e2e;

const std::string kAgents = "/api/v1/acme/web/agents";

TEST(AgentList, ShowsTheAgentsOfTheReply) {
  const std::string get = "GET " + kAgents;
  const std::string head = header("Agents (acme/web)");
  const std::vector<std::string> columns = {"NAME", "DESCRIPTION", "TRIGGER"};
  const std::vector<Case> cases = {
      {.name = "own member; missing and non-text members take their fallbacks",
       .args = {"agent", "list", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"agents":[{"name":"reviewer","description":"Reviews PRs","trigger":"pr_opened"},)"
                                 R"({"description":7,"trigger":null},{"name":"fix\u001b[0m"}]})"),
       .target = kAgents,
       .out = head + table(columns, {{"reviewer", "Reviews PRs", "pr_opened"},
                                     {"?", "", ""},
                                     {"fix^[[0m", "", ""}})},
      {.name = "an empty list",
       .args = {"agent", "list", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"agents":[]})"),
       .target = kAgents,
       .out = head + kNone},
      {.name = "the list under data",
       .args = {"agent", "list", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"data":[{"name":"a"}]})"),
       .target = kAgents,
       .out = head + table(columns, {{"a", "", ""}})},
      {.name = "a bare array",
       .args = {"agent", "list", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"([{"name":"a"}])"),
       .target = kAgents,
       .out = head + table(columns, {{"a", "", ""}})},
      {.name = "a present member that is not a list hides data, with a warning",
       .args = {"agent", "list", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"agents":null,"data":[{"name":"a"}]})"),
       .target = kAgents,
       .out = head + kNone,
       .err = unreadable("invalid type: null, expected a sequence")},
      {.name = "the default repository",
       .args = {"agent", "list"},
       .route = get,
       .reply = Reply::json(200, R"({"agents":[]})"),
       .target = kAgents,
       .out = head + kNone,
       .default_repo = "acme/web"},
      {.name = "a 2xx reply that is not JSON",
       .args = {"agent", "list", "acme/web"},
       .route = get,
       .reply = Reply::text(200, "agents"),
       .target = kAgents,
       .err = "Error: HTTP error: error decoding response body: ",
       .status = 1,
       .err_is_part = true},
      {.name = "not logged in",
       .args = {"agent", "list", "acme/web"},
       .err = kNotLoggedIn,
       .status = 1,
       .logged_in = false},
      {.name = "no repository anywhere",
       .args = {"agent", "list"},
       .err = kNoRepository,
       .status = 1},
  };
  run_cases(cases);
}

TEST(AgentView, ShowsTheTextMembersOnly) {
  const std::string target = kAgents + "/reviewer";
  const std::string get = "GET " + target;
  const std::vector<Case> cases = {
      {.name = "under data, without a name: the typed name",
       .args = {"agent", "view", "reviewer", "--repo", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"data":{"description":"D"}})"),
       .target = target,
       .out = header("Agent: reviewer") + detail("Description", "D")},
      {.name = "the agent member with a name and a model",
       .args = {"agent", "view", "reviewer", "--repo", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"agent":{"name":"Rev\u0007","model":"m-1","trigger":5},"data":{"description":"D"}})"),
       .target = target,
       .out = header("Agent: Rev^G") + detail("Model", "m-1")},
      {.name = "the whole reply, every detail in order",
       .args = {"agent", "view", "reviewer", "--repo", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"model":"M","trigger":"T","description":"D","name":"N"})"),
       .target = target,
       .out = header("Agent: N") + detail("Description", "D") + detail("Trigger", "T") +
              detail("Model", "M")},
      {.name = "the name is one path segment",
       .args = {"agent", "view", "a/b c", "--repo", "acme/web"},
       .route = "GET " + kAgents + "/a%2Fb%20c",
       .reply = Reply::json(200, "[]"),
       .target = kAgents + "/a%2Fb%20c",
       .out = header("Agent: a/b c")},
      {.name = "not found",
       .args = {"agent", "view", "reviewer", "--repo", "acme/web"},
       .route = get,
       .reply = Reply::text(404, "no agent"),
       .target = target,
       .err = "Error: API error (404): no agent\n",
       .status = 1},
  };
  run_cases(cases);
}

TEST(AgentTrigger, SendsThePromptAndShowsTheSession) {
  const std::string target = kAgents + "/bot/trigger";
  const std::string post = "POST " + target;
  const auto triggered = [](const std::string& session) {
    return ok("Triggered agent bot") + detail("Session", session);
  };
  const std::vector<Case> cases = {
      {.name = "no prompt: the empty object; the session's id",
       .args = {"agent", "trigger", "bot", "--repo", "acme/web"},
       .route = post,
       .reply = Reply::json(201, R"({"session":{"id":"3f2a9c1e-0000-4000-8000-000000000001"}})"),
       .target = target,
       .body = "{}",
       .out = triggered("3f2a9c1e-0000-4000-8000-000000000001")},
      {.name = "an empty prompt is sent",
       .args = {"agent", "trigger", "bot", "--prompt", "", "--repo", "acme/web"},
       .route = post,
       .reply = Reply::json(201, R"({"data":{"session_id":"s-2"}})"),
       .target = target,
       .body = R"({"prompt":""})",
       .out = triggered("s-2")},
      {.name = "the prompt as typed; the id at the top level",
       .args = {"agent", "trigger", "--prompt", "Fix \"it\"\n", "bot", "--repo", "acme/web"},
       .route = post,
       .reply = Reply::json(201, R"({"session_id":"s-3"})"),
       .target = target,
       .body = R"({"prompt":"Fix \"it\"\n"})",
       .out = triggered("s-3")},
      {.name = "a present id that is not a text ends the search",
       .args = {"agent", "trigger", "bot", "--repo", "acme/web"},
       .route = post,
       .reply = Reply::json(201, R"({"session":{"id":42},"session_id":"s-4"})"),
       .target = target,
       .body = "{}",
       .out = triggered("?")},
      {.name = "no id at all",
       .args = {"agent", "trigger", "bot", "--repo", "acme/web"},
       .route = post,
       .reply = Reply::json(201, "{}"),
       .target = target,
       .body = "{}",
       .out = triggered("?")},
      {.name = "the server's id shown harmless",
       .args = {"agent", "trigger", "bot", "--repo", "acme/web"},
       .route = post,
       .reply = Reply::json(201, R"({"session_id":"s\u001b]0;x\u0007"})"),
       .target = target,
       .body = "{}",
       .out = triggered("s^[]0;x^G")},
      {.name = "a refusal",
       .args = {"agent", "trigger", "bot", "--repo", "acme/web"},
       .route = post,
       .reply = Reply::text(409, "busy"),
       .target = target,
       .body = "{}",
       .err = "Error: API error (409): busy\n",
       .status = 1},
  };
  run_cases(cases);
  // The agent runs once the server said 2xx: an unreadable reply warns, the
  // session stays unknown, and nothing invites a second run.
  run_cases(with_unreadable_replies({.name = "an unreadable reply",
                                     .args = {"agent", "trigger", "bot", "--repo", "acme/web"},
                                     .route = post,
                                     .target = target,
                                     .body = "{}",
                                     .out = triggered("?")}));
}

// A 2xx head whose body never comes: after 30 s without a byte the reply is
// given up as unreadable, and the run the server started is reported.
TEST(AgentTrigger, AStalledReplyIsGivenUpAfterThirtySeconds) {
  FakeForge forge;
  Reply stalled = Reply::chunked(201, "application/json", {});
  stalled.keep_open = true;
  forge.on("POST", kAgents + "/bot/trigger", stalled);
  CliEnv env;
  env.write_config(forge.url(), "t0k", std::nullopt);
  const CliResult r = env.run({"agent", "trigger", "bot", "--repo", "acme/web"},
                              RunOptions().with_timeout(std::chrono::seconds(90)));
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, ok("Triggered agent bot") + detail("Session", "?"));
  EXPECT_EQ(r.err, unread_reply("no data for 30 s"));
  EXPECT_EQ(forge.request_count(), 1u);
}

TEST(AgentSessions, ListsTheSessionsOfAnAgent) {
  const std::string target = kAgents + "/bot/sessions";
  const std::string get = "GET " + target;
  const std::string head = header("Sessions for agent bot");
  const std::vector<std::string> columns = {"ID", "STATUS", "STARTED"};
  const std::vector<Case> cases = {
      {.name = "ids cut to eight characters, times shortened",
       .args = {"agent", "sessions", "bot", "--repo", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"sessions":[)"
                                 R"({"id":"3f2a9c1e-0000-4000-8000-000000000001","status":"running","inserted_at":"2026-01-02T03:04:05.678Z"},)"
                                 R"({"id":"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9","inserted_at":7},)"
                                 R"({"id":5,"status":"weird\u001b"}]})"),
       .target = target,
       .out = head + table(columns, {{"3f2a9c1e", "running", "2026-01-02 03:04:05"},
                                     {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "?", ""},
                                     {"?", "weird^[", ""}})},
      {.name = "the status coloured",
       .args = {"agent", "sessions", "bot", "--repo", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"data":[{"id":"s1","status":"running"}]})"),
       .target = target,
       .out = output::render_header("Sessions for agent bot", true) +
              output::render_table(columns, {{"s1", output::render_status("running", true), ""}},
                                   true),
       .env = {{"CLICOLOR_FORCE", "1"}}},
      {.name = "a bare array",
       .args = {"agent", "sessions", "bot", "--repo", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"([{"id":"s1"}])"),
       .target = target,
       .out = head + table(columns, {{"s1", "?", ""}})},
      {.name = "a reply without a list warns",
       .args = {"agent", "sessions", "bot", "--repo", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"count":0})"),
       .target = target,
       .out = head + kNone,
       .err = unreadable("invalid type: map, expected a sequence")},
      {.name = "a reply outside 2xx",
       .args = {"agent", "sessions", "bot", "--repo", "acme/web"},
       .route = get,
       .reply = Reply::text(500, "down"),
       .target = target,
       .err = "Error: API error (500): down\n",
       .status = 1},
  };
  run_cases(cases);
}

TEST(AgentSession, ShowsTheSessionAndItsTranscript) {
  const std::string target = kAgents + "/sessions/abc";
  const std::string get = "GET " + target;
  const std::vector<Case> cases = {
      {.name = "status, agent and the transcript",
       .args = {"agent", "session", "abc", "--repo", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"session":{"status":"waiting","agent_name":"bot","messages":[)"
                                 R"({"role":"user","content":"Fix it"},{"content":"hi"},{"role":"assistant"},)"
                                 R"({"role":"tool","content":"\u001b[2Jgone\r\nok"}]}})"),
       .target = target,
       .out = header("Session abc") + detail("Status", "waiting") + detail("Agent", "bot") +
              header("Messages") + "  [user] Fix it\n  [?] hi\n  [assistant] \n" +
              "  [tool] ^[[2Jgone\r\nok\n"},
      {.name = "no messages: no transcript",
       .args = {"agent", "session", "abc", "--repo", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"data":{"status":5,"agent_name":"bot"}})"),
       .target = target,
       .out = header("Session abc") + detail("Agent", "bot")},
      {.name = "an empty transcript: its header only",
       .args = {"agent", "session", "abc", "--repo", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"messages":[]})"),
       .target = target,
       .out = header("Session abc") + header("Messages")},
      {.name = "messages that are not a list: no transcript",
       .args = {"agent", "session", "abc", "--repo", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"messages":"none"})"),
       .target = target,
       .out = header("Session abc")},
      {.name = "the header cuts the typed id to eight bytes",
       .args = {"agent", "session", "0123456789", "--repo", "acme/web"},
       .route = "GET " + kAgents + "/sessions/0123456789",
       .reply = Reply::json(200, "{}"),
       .target = kAgents + "/sessions/0123456789",
       .out = header("Session 01234567")},
      {.name = "never inside a character",
       .args = {"agent", "session", "abcdefg\u00e9h", "--repo", "acme/web"},
       .route = "GET " + kAgents + "/sessions/abcdefg%C3%A9h",
       .reply = Reply::json(200, "{}"),
       .target = kAgents + "/sessions/abcdefg%C3%A9h",
       .out = header("Session abcdefg")},
      {.name = "not logged in",
       .args = {"agent", "session", "abc", "--repo", "acme/web"},
       .err = kNotLoggedIn,
       .status = 1,
       .logged_in = false},
  };
  run_cases(cases);
}

TEST(AgentApproveReject, PostAndReportTheShortId) {
  const std::vector<Case> cases = {
      {.name = "approve: any 2xx reply",
       .args = {"agent", "approve", "0123456789", "--repo", "acme/web"},
       .route = "POST " + kAgents + "/sessions/0123456789/approve",
       .reply = Reply::text(200, "not json"),
       .target = kAgents + "/sessions/0123456789/approve",
       .body = "{}",
       .out = ok("Approved action for session 01234567")},
      {.name = "reject: an empty reply",
       .args = {"agent", "reject", "abc", "--repo", "acme/web"},
       .route = "POST " + kAgents + "/sessions/abc/reject",
       .reply = Reply::empty(204),
       .target = kAgents + "/sessions/abc/reject",
       .body = "{}",
       .out = ok("Rejected action for session abc")},
      {.name = "the id is one path segment",
       .args = {"agent", "approve", "../x", "--repo", "acme/web"},
       .route = "POST " + kAgents + "/sessions/..%2Fx/approve",
       .reply = Reply::empty(204),
       .target = kAgents + "/sessions/..%2Fx/approve",
       .body = "{}",
       .out = ok("Approved action for session ../x")},
      {.name = "reject: a refusal",
       .args = {"agent", "reject", "abc", "--repo", "acme/web"},
       .route = "POST " + kAgents + "/sessions/abc/reject",
       .reply = Reply::text(409, "nothing pending"),
       .target = kAgents + "/sessions/abc/reject",
       .body = "{}",
       .err = "Error: API error (409): nothing pending\n",
       .status = 1},
      {.name = "approve: not logged in",
       .args = {"agent", "approve", "abc", "--repo", "acme/web"},
       .err = kNotLoggedIn,
       .status = 1,
       .logged_in = false},
  };
  run_cases(cases);
}

}  // namespace
}  // namespace quarn
