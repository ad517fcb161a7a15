// `quarn release ...` run as a user would run it: the built program with its
// own home folder against a fake forge on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/e2e_case.hpp"
#include "support/files.hpp"
#include "support/syscall_stop.hpp"

namespace quarn {
namespace {

using namespace test;
using namespace test::e2e;

// Headings of the release table.
const std::vector<std::string> kReleaseColumns = {"TAG", "TITLE", "FLAGS", "CREATED"};
// Headings of the asset table, shared by `view` and `assets`.
const std::vector<std::string> kAssetColumns = {"FILENAME", "SIZE", "DOWNLOADS", "ID"};
const std::string kRepo[] = {"--repo", "acme/web"};

// Prepends the `release` subcommand and, unless with_repo is false, appends `--repo acme/web`. For
// example, release({"view", "v1"}) gives `release view v1 --repo acme/web`.
std::vector<std::string> release(std::vector<std::string> args, bool with_repo = true) {
  args.insert(args.begin(), "release");
  if (with_repo) args.insert(args.end(), std::begin(kRepo), std::end(kRepo));
  return args;
}

// The signals an interrupted download or save is shown with: those a user or
// the system sends most (Ctrl+C, SIGTERM, a closed terminal, Ctrl+\) and
// those of timers, limits and programs' own use.
const std::vector<int> kEndingSignals = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGALRM, SIGUSR1,
                                         SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF, SIGPWR};

// Lists the names in one folder, not its subfolders. They are sorted so comparisons do not depend
// on the order the system returns them. The tests use it to show that no temporary or copied file
// was left beside the expected ones.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// `releases` wins over `data`, which wins over a whole reply that is an array. An element may
// itself be an array read by position: ["v3",null,null,true,false,"2024-05-01",null] gives tag v3,
// flag "pre" and the short date as it stands. FLAGS lists "pre" and "draft" when they hold, and
// "2024-05-01T10:20:30.123Z" shows as "2024-05-01 10:20:30". Control characters from the server
// show in caret form, ESC as ^[ and CR as ^M. A null `releases`, or one bad element, empties the
// table with a warning.
TEST(ReleaseList, TableOrCompactJson) {
  const std::string get = "GET /api/v1/acme/web/releases";
  const std::string target = "/api/v1/acme/web/releases";
  const std::string head = header("Releases (acme/web)");
  const std::string two =
      R"([{"tag_name":"v2","title":"Two","prerelease":true,"draft":true,"inserted_at":"2024-05-01T10:20:30.123Z"},)"
      R"({"tag_name":"v1","prerelease":false,"draft":true}])";
  const std::string two_table = table(kReleaseColumns, {{"v2", "Two", "pre, draft", "2024-05-01 10:20:30"},
                                                        {"v1", "", "draft", ""}});
  const std::vector<Case> cases = {
      {.name = "own member wins over data",
       .args = {"release", "list", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"data":[],"releases":)" + two + "}"),
       .target = target,
       .out = head + two_table},
      {.name = "data member",
       .args = {"release", "list", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"data":)" + two + "}"),
       .target = target,
       .out = head + two_table},
      {.name = "bare array, array form, prerelease alone, short time stamp",
       .args = {"release", "list", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"([["v3",null,null,true,false,"2024-05-01",null],{}])"),
       .target = target,
       .out = head + table(kReleaseColumns, {{"v3", "", "pre", "2024-05-01"}, {"", "", "", ""}})},
      {.name = "server text made harmless in the table",
       .args = {"release", "list", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"([{"tag_name":"v\u001b[2J","title":"a\rb"}])"),
       .target = target,
       .out = head + table(kReleaseColumns, {{"v^[[2J", "a^Mb", "", ""}})},
      {.name = "releases null: empty table with a warning",
       .args = {"release", "list", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"releases":null,"data":[{"tag_name":"v1"}]})"),
       .target = target,
       .out = head + kNone,
       .err = unreadable("invalid type: null, expected a sequence")},
      {.name = "one bad element empties the table",
       .args = {"release", "list", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"([{"tag_name":"v1"},{"draft":"yes"}])"),
       .target = target,
       .out = head + kNone,
       .err = unreadable("invalid type: string \"yes\", expected a boolean")},
      {.name = "json: compact, keys sorted, whatever the shape",
       .args = {"release", "list", "acme/web", "--format", "json"},
       .route = get,
       .reply = Reply::json(200, R"({"releases": [ {"title": "T\u001b", "tag_name": "v1", "n": 1.50} ]})"),
       .target = target,
       .out = R"([{"n":1.5,"tag_name":"v1","title":"T\u001b"}])"
              "\n"},
      {.name = "json: DEL and C1 controls escaped, other characters as they are",
       .args = {"release", "list", "acme/web", "--format", "json"},
       .route = get,
       .reply = Reply::json(200, "[{\"title\":\"a\x7f\xc2\x9b" "2J\xc2\x80\xc2\x9f\xc2\xa0\xc3\xa9\\u009b\"}]"),
       .target = target,
       .out = R"([{"title":"a\u007f\u009b2J\u0080\u009f)" "\xc2\xa0\xc3\xa9" R"(\u009b"}])"
              "\n"},
      {.name = "json: null",
       .args = {"release", "list", "acme/web", "--format", "json"},
       .route = get,
       .reply = Reply::json(200, R"({"releases":null})"),
       .target = target,
       .out = "null\n"},
      {.name = "json: the whole reply",
       .args = {"release", "list", "acme/web", "--format", "json"},
       .route = get,
       .reply = Reply::json(200, R"({"z":1,"a":{"y":[],"b":{}}})"),
       .target = target,
       .out = R"({"a":{"b":{},"y":[]},"z":1})"
              "\n"},
      {.name = "the default repository",
       .args = {"release", "list"},
       .route = get,
       .reply = Reply::json(200, "[]"),
       .target = target,
       .out = head + kNone,
       .default_repo = "acme/web"},
      {.name = "a refusal",
       .args = {"release", "list", "acme/web"},
       .route = get,
       .reply = Reply::text(403, "forbidden"),
       .target = target,
       .err = "Error: API error (403): forbidden\n",
       .status = 1},
      {.name = "not logged in beats a bad repository",
       .args = {"release", "list", "nope"},
       .err = kNotLoggedIn,
       .status = 1,
       .logged_in = false},
      {.name = "a bad repository",
       .args = {"release", "list", "nope"},
       .err = "Error: config I/O error: invalid repo format 'nope' \u2014 expected 'org/repo'\n",
       .status = 1},
  };
  run_cases(cases);
}

// View reads `release`, then `data`, then the whole reply, which may also be an array read by
// position. The header uses the reply's tag_name and falls back to the typed tag. Optional lines
// appear only when they hold something, so false flags, an empty body, an author without a name
// and an empty asset list add nothing. Unlike list, a null `release` or a field of the wrong kind,
// such as a negative size, fails with status 1. The tag "v1#2/x" is sent as the single segment
// v1%232%2Fx.
TEST(ReleaseView, ShowsOneRelease) {
  const std::string get = "GET /api/v1/acme/web/releases/v1";
  const std::string target = "/api/v1/acme/web/releases/v1";
  const std::string full =
      R"({"tag_name":"v1.0","title":"First","body":"Notes\nmore\u001b]0;x\u0007","prerelease":true,"draft":true,)"
      R"("inserted_at":"2024-05-01T10:20:30Z","author":{"username":"ann"},"short_id":"r1",)"
      R"("assets":[{"filename":"app.tgz","size_bytes":1536,"download_count":3,"short_id":"a1","id":"long"},{}]})";
  // 1536 bytes show as "1.5 KB" (1536 / 1024). An empty asset shows "0 B" and 0 downloads, and the
  // ID column shows short_id, not id. The body keeps its line break and shows ESC and BEL in caret
  // form, and a blank line separates it from the Assets header.
  const std::string full_out =
      header("Release v1.0") + detail("Title", "First") + detail("ID", "r1") +
      detail("Prerelease", "yes") + detail("Draft", "yes") + detail("Author", "ann") +
      detail("Created", "2024-05-01 10:20:30") + "\nNotes\nmore^[]0;x^G\n" + "\n" + header("Assets") +
      table(kAssetColumns, {{"app.tgz", "1.5 KB", "3", "a1"}, {"", "0 B", "0", ""}});
  const std::vector<Case> cases = {
      {.name = "every line",
       .args = release({"view", "v1"}),
       .route = get,
       .reply = Reply::json(200, R"({"release":)" + full + "}"),
       .target = target,
       .out = full_out},
      {.name = "data member; the typed tag without tag_name; no optional lines",
       .args = release({"view", "v1"}),
       .route = get,
       .reply = Reply::json(200, R"({"data":{"author":{},"body":"","assets":[],"prerelease":false}})"),
       .target = target,
       .out = header("Release v1")},
      {.name = "a bare array is read by position",
       .args = release({"view", "v1"}),
       .route = get,
       .reply = Reply::json(200, R"(["v1.1","T",null,null,null,null,["bo"]])"),
       .target = target,
       .out = header("Release v1.1") + detail("Title", "T") + detail("Author", "bo")},
      {.name = "release null fails with the decode message",
       .args = release({"view", "v1"}),
       .route = get,
       .reply = Reply::json(200, R"({"release":null,"data":{"tag_name":"v1"}})"),
       .target = target,
       .err = "Error: invalid type: null, expected struct Release\n",
       .status = 1},
      {.name = "a field of the wrong kind fails",
       .args = release({"view", "v1"}),
       .route = get,
       .reply = Reply::json(200, R"({"tag_name":"v1","assets":[{"size_bytes":-1}]})"),
       .target = target,
       .err = "Error: invalid value: integer `-1`, expected u64\n",
       .status = 1},
      {.name = "the tag is one path segment",
       .args = release({"view", "v1#2/x"}),
       .route = "GET /api/v1/acme/web/releases/v1%232%2Fx",
       .reply = Reply::json(200, "{}"),
       .target = "/api/v1/acme/web/releases/v1%232%2Fx",
       .out = header("Release v1#2/x")},
      {.name = "not found",
       .args = release({"view", "v1"}),
       .route = get,
       .reply = Reply::json(404, R"({"error":"not found"})"),
       .target = target,
       .err = "Error: API error (404): {\"error\":\"not found\"}\n",
       .status = 1},
      {.name = "not logged in",
       .args = release({"view", "v1"}),
       .err = kNotLoggedIn,
       .status = 1,
       .logged_in = false},
  };
  run_cases(cases);
}

// Create always sends all five fields, with the title defaulting to the tag and the flags to
// false. The link uses the typed tag, not the tag_name "other" from the reply. Trailing slashes of
// the server URL are dropped before the link is built, and the tag is percent-encoded there too:
// "v1#2 b" becomes v1%232%20b. An empty 201 counts as success. In the last case, the configured
// URL carries a suffix the expected link lacks, while QUARN_SERVER_URL holds {url} with one
// trailing slash, so the request and link follow the environment.
TEST(ReleaseCreate, PostsAllFiveFieldsAndLinks) {
  const std::string post = "POST /api/v1/acme/web/releases";
  const std::string target = "/api/v1/acme/web/releases";
  const std::string link = "\n  {url}/acme/web/releases/v1\n";
  const std::vector<Case> cases = {
      {.name = "only the tag",
       .args = release({"create", "--tag", "v1"}),
       .route = post,
       .reply = Reply::json(201, R"({"release":{"tag_name":"other"}})"),
       .target = target,
       .body = R"({"body":"","draft":false,"prerelease":false,"tag_name":"v1","title":"v1"})",
       .out = ok("Created release v1") + link},
      {.name = "every option",
       .args = release({"create", "--tag", "v1", "--title", "One \"1\"", "--body", "line\nline",
                        "--prerelease", "--draft"}),
       .route = post,
       .target = target,
       .body = R"({"body":"line\nline","draft":true,"prerelease":true,"tag_name":"v1","title":"One \"1\""})",
       .out = ok("Created release v1") + link},
      {.name = "a server URL with trailing slashes links without a double slash",
       .args = release({"create", "--tag", "v1"}),
       .route = post,
       .target = target,
       .body = R"({"body":"","draft":false,"prerelease":false,"tag_name":"v1","title":"v1"})",
       .out = ok("Created release v1") + link,
       .url_suffix = "//"},
      {.name = "a tag that needs encoding is encoded in the link too",
       .args = release({"create", "--tag", "v1#2 b"}),
       .route = post,
       .target = target,
       .body = R"({"body":"","draft":false,"prerelease":false,"tag_name":"v1#2 b","title":"v1#2 b"})",
       .out = ok("Created release v1#2 b") + "\n  {url}/acme/web/releases/v1%232%20b\n"},
      {.name = "a 2xx reply that is not JSON is success",
       .args = release({"create", "--tag", "v1"}),
       .route = post,
       .reply = Reply::empty(201),
       .target = target,
       .body = R"({"body":"","draft":false,"prerelease":false,"tag_name":"v1","title":"v1"})",
       .out = ok("Created release v1") + link},
      {.name = "a refusal",
       .args = release({"create", "--tag", "v1"}),
       .route = post,
       .reply = Reply::text(422, "tag exists"),
       .target = target,
       .body = R"({"body":"","draft":false,"prerelease":false,"tag_name":"v1","title":"v1"})",
       .err = "Error: API error (422): tag exists\n",
       .status = 1},
      {.name = "the server URL from the environment",
       .args = release({"create", "--tag", "v1"}),
       .route = post,
       .target = target,
       .body = R"({"body":"","draft":false,"prerelease":false,"tag_name":"v1","title":"v1"})",
       .out = ok("Created release v1") + link,
       .url_suffix = "/not-this",
       .env = {{"QUARN_SERVER_URL", "{url}/"}}},
  };
  run_cases(cases);
}

// Update sends only the fields given, so `--draft false` alone gives {"draft":false}, and `--body
// ""` is sent as an empty string rather than left out. With no field given, it warns and sends
// nothing, though a missing login is still reported first. Tags become one percent-encoded
// segment: "release/1.0" gives release%2F1.0, and "v1#2" gives v1%232 rather than being cut at the
// #. Publish posts {}, delete asks for no confirmation, and both accept any 2xx.
TEST(ReleaseUpdatePublishDelete, SendTheirRequests) {
  const std::string put = "PUT /api/v1/acme/web/releases/v1";
  const std::string target = "/api/v1/acme/web/releases/v1";
  const std::vector<Case> cases = {
      {.name = "update: only --draft false",
       .args = release({"update", "v1", "--draft", "false"}),
       .route = put,
       .target = target,
       .body = R"({"draft":false})",
       .out = ok("Updated release v1")},
      {.name = "update: every field, an empty body included",
       .args = release({"update", "v1", "--title", "T", "--body", "", "--draft", "true",
                        "--prerelease", "false"}),
       .route = put,
       .reply = Reply::empty(204),
       .target = target,
       .body = R"({"body":"","draft":true,"prerelease":false,"title":"T"})",
       .out = ok("Updated release v1")},
      {.name = "update: nothing to change sends nothing",
       .args = release({"update", "v1"}),
       .err = warn("No fields to update. Use --title, --body, --draft, or --prerelease.")},
      {.name = "update: nothing to change, but not logged in",
       .args = release({"update", "v1"}),
       .err = kNotLoggedIn,
       .status = 1,
       .logged_in = false},
      {.name = "update: a tag with a slash stays one segment",
       .args = release({"update", "release/1.0", "--title", "T"}),
       .route = "PUT /api/v1/acme/web/releases/release%2F1.0",
       .target = "/api/v1/acme/web/releases/release%2F1.0",
       .body = R"({"title":"T"})",
       .out = ok("Updated release release/1.0")},
      {.name = "update: a refusal",
       .args = release({"update", "v1", "--title", "T"}),
       .route = put,
       .reply = Reply::text(404, "no such release"),
       .target = target,
       .body = R"({"title":"T"})",
       .err = "Error: API error (404): no such release\n",
       .status = 1},
      {.name = "publish: the empty object, any 2xx",
       .args = release({"publish", "v1"}),
       .route = "POST /api/v1/acme/web/releases/v1/publish",
       .reply = Reply::text(200, "published"),
       .target = "/api/v1/acme/web/releases/v1/publish",
       .body = "{}",
       .out = ok("Published release v1")},
      {.name = "publish: a refusal",
       .args = release({"publish", "v1"}),
       .route = "POST /api/v1/acme/web/releases/v1/publish",
       .reply = Reply::text(409, "not a draft"),
       .target = "/api/v1/acme/web/releases/v1/publish",
       .body = "{}",
       .err = "Error: API error (409): not a draft\n",
       .status = 1},
      {.name = "delete: no prompt, any 2xx",
       .args = release({"delete", "v1"}),
       .route = "DELETE /api/v1/acme/web/releases/v1",
       .reply = Reply::empty(204),
       .target = target,
       .out = ok("Deleted release v1")},
      {.name = "delete: v1#2 never reaches release v1",
       .args = release({"delete", "v1#2"}),
       .route = "DELETE /api/v1/acme/web/releases/v1%232",
       .reply = Reply::empty(204),
       .target = "/api/v1/acme/web/releases/v1%232",
       .out = ok("Deleted release v1#2")},
      {.name = "delete: a refusal",
       .args = release({"delete", "v1"}),
       .route = "DELETE /api/v1/acme/web/releases/v1",
       .reply = Reply::text(404, "gone"),
       .target = target,
       .err = "Error: API error (404): gone\n",
       .status = 1},
  };
  run_cases(cases);
}

TEST(ReleaseAssets, ListAndDelete) {
  const std::string get = "GET /api/v1/acme/web/releases/v1/assets";
  const std::string target = "/api/v1/acme/web/releases/v1/assets";
  const std::string head = header("Assets for v1 (acme/web)");
  const std::string two =
      R"([{"filename":"app.tgz","size_bytes":1048576,"download_count":12,"short_id":"a1","id":"long"},)"
      R"(["long2",null,"b\u001bin"]])";
  const std::string two_table =
      table(kAssetColumns, {{"app.tgz", "1.0 MB", "12", "a1"}, {"b^[in", "0 B", "0", ""}});
  const std::vector<Case> cases = {
      {.name = "own member",
       .args = release({"assets", "v1"}),
       .route = get,
       .reply = Reply::json(200, R"({"assets":)" + two + "}"),
       .target = target,
       .out = head + two_table},
      {.name = "data member",
       .args = release({"assets", "v1"}),
       .route = get,
       .reply = Reply::json(200, R"({"data":)" + two + "}"),
       .target = target,
       .out = head + two_table},
      {.name = "no assets",
       .args = release({"assets", "v1"}),
       .route = get,
       .reply = Reply::json(200, R"({"assets":[]})"),
       .target = target,
       .out = head + kNone},
      {.name = "assets null is not passed over for data",
       .args = release({"assets", "v1"}),
       .route = get,
       .reply = Reply::json(200, R"({"assets":null,"data":)" + two + "}"),
       .target = target,
       .out = head + kNone,
       .err = unreadable("invalid type: null, expected a sequence")},
      {.name = "a bare array is not read",
       .args = release({"assets", "v1"}),
       .route = get,
       .reply = Reply::json(200, two),
       .target = target,
       .out = head + kNone,
       .err = unreadable("missing field `assets`")},
      {.name = "delete-asset: the typed ID, unchecked",
       .args = release({"delete-asset", "v1", "made up"}),
       .route = "DELETE /api/v1/acme/web/releases/v1/assets/made%20up",
       .reply = Reply::text(200, "ok"),
       .target = "/api/v1/acme/web/releases/v1/assets/made%20up",
       .out = ok("Deleted asset made up from release v1")},
      {.name = "delete-asset: a tag with # never deletes the release",
       .args = release({"delete-asset", "v1#2", "a1"}),
       .route = "DELETE /api/v1/acme/web/releases/v1%232/assets/a1",
       .reply = Reply::empty(204),
       .target = "/api/v1/acme/web/releases/v1%232/assets/a1",
       .out = ok("Deleted asset a1 from release v1#2")},
      {.name = "delete-asset: a refusal",
       .args = release({"delete-asset", "v1", "a1"}),
       .route = "DELETE /api/v1/acme/web/releases/v1/assets/a1",
       .reply = Reply::text(404, "no asset"),
       .target = "/api/v1/acme/web/releases/v1/assets/a1",
       .err = "Error: API error (404): no asset\n",
       .status = 1},
  };
  run_cases(cases);
}

TEST(ReleaseChangelog, ThreeShapes) {
  const std::string get = "GET /api/v1/acme/web/releases/changelog";
  // The tags go into the query form-encoded, one value each: "v1 a" becomes v1+a, and "v2&b=c"
  // becomes v2%26b%3Dc, so neither adds a parameter of its own.
  const std::string target = "/api/v1/acme/web/releases/changelog?base=v1&head=v2";
  const std::vector<std::string> args = release({"changelog", "v1", "v2"});
  const std::string title = "Changelog: v1..v2";
  const std::vector<Case> cases = {
      {.name = "text in changelog",
       .args = args,
       .route = get,
       .reply = Reply::json(200, R"({"changelog":"- fix\n- \u001b[1mfeat","body":"no"})"),
       .target = target,
       .out = header(title) + "\n- fix\n- ^[[1mfeat\n"},
      {.name = "a number in changelog passes to body",
       .args = args,
       .route = get,
       .reply = Reply::json(200, R"({"changelog":5,"body":"B"})"),
       .target = target,
       .out = header(title) + "\nB\n"},
      {.name = "text in data",
       .args = args,
       .route = get,
       .reply = Reply::json(200, R"({"data":"D","commits":[]})"),
       .target = target,
       .out = header(title) + "\nD\n"},
      {.name = "commits",
       .args = args,
       .route = get,
       .reply = Reply::json(
           200,
           R"({"commits":[{"sha":"0123456789abcdef0123456789abcdef01234567","message":"Fix it\r\nbody"},)"
           R"({"id":"abc","message":""},{"sha":null,"id":"abcdef0"},7,{"sha":"é€€","message":"a\u0007b"}]})"),
       .target = target,
       .out = header(title + " (5 commits)") + "  0123456  Fix it\n" + "  abc  \n" +
              "  ???????  \n" + "  ???????  \n" + "  é€  a^Gb\n"},
      {.name = "one commit",
       .args = args,
       .route = get,
       .reply = Reply::json(200, R"({"commits":[{"sha":"abc","message":"one"}]})"),
       .target = target,
       .out = header(title + " (1 commits)") + "  abc  one\n"},
      {.name = "no commits",
       .args = args,
       .route = get,
       .reply = Reply::json(200, R"({"commits":[]})"),
       .target = target,
       .out = header(title + " (0 commits)")},
      {.name = "commits as text: pretty JSON",
       .args = args,
       .route = get,
       .reply = Reply::json(200, R"({"commits":"none","z":[],"a":{}})"),
       .target = target,
       .out = "{\n  \"a\": {},\n  \"commits\": \"none\",\n  \"z\": []\n}\n"},
      {.name = "pretty JSON with DEL and C1 escaped",
       .args = args,
       .route = get,
       .reply = Reply::json(200, "{\"commits\":{\"\xc2\x9b\":\"\x7f\"}}"),
       .target = target,
       .out = "{\n  \"commits\": {\n    \"\\u009b\": \"\\u007f\"\n  }\n}\n"},
      {.name = "an array: pretty JSON",
       .args = args,
       .route = get,
       .reply = Reply::json(200, R"(["a",{"k":1}])"),
       .target = target,
       .out = "[\n  \"a\",\n  {\n    \"k\": 1\n  }\n]\n"},
      {.name = "tags form-encoded as one query value each",
       .args = release({"changelog", "v1 a", "v2&b=c"}),
       .route = get,
       .reply = Reply::json(200, R"({"changelog":"x"})"),
       .target = "/api/v1/acme/web/releases/changelog?base=v1+a&head=v2%26b%3Dc",
       .out = header("Changelog: v1 a..v2&b=c") + "\nx\n"},
      {.name = "a failure",
       .args = args,
       .route = get,
       .reply = Reply::text(500, "boom"),
       .target = target,
       .err = "Error: API error (500): boom\n",
       .status = 1},
  };
  run_cases(cases);
}

// ---- Upload and download ---------------------------------------------------------

struct TransferCase {
  std::string name{};
  std::vector<std::string> args{};
  std::vector<std::pair<std::string, Reply>> routes{};  // "METHOD path" and its reply
  std::vector<std::string> targets{};                   // every request expected, in order
  std::string out{};
  std::string err{};
  int status = 0;
  bool err_is_part = false;  // `err` need only begin standard error
  // Runs before the command to write the files it reads, or those it must leave alone. Relative
  // paths in the arguments name files under the home folder in these cases.
  std::function<void(const CliEnv&)> prepare{};
  // Runs last, with the requests the forge received, for checks the shared ones do not cover, such
  // as the uploaded part or the file written.
  std::function<void(const CliEnv&, const std::vector<Request>&)> check{};
  // When false, no config is written, and the command is expected to fail before any request.
  bool logged_in = true;
};

// Each case gets its own forge and home folder, and each route is split at its first space into
// method and path. TMPDIR points at an empty folder made after `prepare`, and the case fails if
// the command leaves anything there. The forge must receive exactly the listed targets, in order.
// A case with no targets therefore expects that nothing is sent.
void run_transfer_cases(const std::vector<TransferCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeForge forge;
    CliEnv env;
    // Logs in with token t0k, which every request must then carry as "Bearer t0k".
    if (c.logged_in) env.write_config(forge.url(), "t0k", std::nullopt);
    for (const auto& [route, reply] : c.routes) {
      const std::size_t blank = route.find(' ');
      forge.on(route.substr(0, blank), route.substr(blank + 1), reply);
    }
    if (c.prepare) c.prepare(env);
    // Nothing may be made in the temporary directory.
    fs::create_directories(env.home() / "tmp");
    RunOptions opts;
    opts.set("TMPDIR", (env.home() / "tmp").string());

    const CliResult r = env.run(c.args, opts);
    EXPECT_EQ(r.status, c.status) << r;
    EXPECT_EQ(r.out, c.out);
    if (c.err_is_part) {
      // rfind with position 0 can match only at the start, so this checks that standard error
      // begins with `err`.
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_TRUE(fs::is_empty(env.home() / "tmp"));

    const auto reqs = forge.requests();
    // The counts must match before the pairwise comparison can index both lists.
    ASSERT_EQ(reqs.size(), c.targets.size());
    for (std::size_t i = 0; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].target, c.targets[i]);
      EXPECT_EQ(reqs[i].header("Authorization"), "Bearer t0k");
    }
    if (c.check) c.check(env, reqs);
  }
}

// The one file part of an upload: its name, file name and bytes.
std::function<void(const CliEnv&, const std::vector<Request>&)> sent_part(std::string filename,
                                                                          std::string bytes) {
  // The returned check expects exactly one POST with a multipart form body. Its only part must be
  // named "file", carry the given file name and application/octet-stream, and hold the bytes
  // unchanged.
  return [filename, bytes](const CliEnv&, const std::vector<Request>& reqs) {
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].header("Content-Type")->rfind("multipart/form-data; boundary=", 0), 0u);
    const auto parts = reqs[0].form_parts();
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].name, "file");
    EXPECT_EQ(parts[0].filename, filename);
    EXPECT_EQ(parts[0].content_type, "application/octet-stream");
    EXPECT_EQ(parts[0].content, bytes);
  };
}

// A chunked text that never ends: the same 1 MiB piece over and over.
Reply endless_text(int status) {
  Reply r = Reply::chunked(status, "text/html", {std::string(1 << 20, ' ')});
  // With the body never ending, the refusal case expects the error text cut at 16384 bytes and
  // marked "… (more bytes)".
  r.repeat = true;
  return r;
}

// The part takes the file's base name, "app.tar.gz". The success line shows the name and size from
// the reply: 1536 as "1.5 KB", and 70011 (11 + 70000 bytes) as "68.4 KB". `--name` changes only
// the part's file name; no file is made or renamed, even for a name with "../". An empty reply or
// a null `asset` gives "(unknown) (0 B)", and a negative size gives 0 B. A missing file or a
// dangling link fails before any request, while a folder passes that check and fails when read.
TEST(ReleaseUpload, SendsTheFileAsItIs) {
  const std::string route = "POST /api/v1/acme/web/releases/v1/assets";
  const std::string target = "/api/v1/acme/web/releases/v1/assets";
  // Bytes with a NUL and a CR LF pair, plus more than 64 KiB of filler, so any change to the
  // content or a size cut short would show in the comparison.
  const std::string bytes = std::string("\x1f\x8b\0binary\r\n", 11) + std::string(70000, 'z');
  // Writes the file that the relative argument dist/app.tar.gz names from the home folder.
  auto with_file = [bytes](const CliEnv& env) { write_file(env.home() / "dist" / "app.tar.gz", bytes); };
  const std::vector<TransferCase> cases = {
      {.name = "the part is named after the file; the server's name and size are shown",
       .args = release({"upload", "v1", "dist/app.tar.gz"}),
       .routes = {{route, Reply::json(201, R"({"asset":{"filename":"srv.tgz","size_bytes":1536}})")}},
       .targets = {target},
       .out = ok("Uploaded srv.tgz (1.5 KB)"),
       .prepare = with_file,
       .check = sent_part("app.tar.gz", bytes)},
      {.name = "--name only names the part; no copy is made",
       .args = release({"upload", "v1", "dist/app.tar.gz", "--name", "app-linux.tar.gz"}),
       .routes = {{route, Reply::json(201, R"({"data":{"filename":"app-linux.tar.gz","size_bytes":70011}})")}},
       .targets = {target},
       .out = ok("Uploaded app-linux.tar.gz (68.4 KB)"),
       .prepare = with_file,
       .check =
           [bytes](const CliEnv& env, const std::vector<Request>& reqs) {
             sent_part("app-linux.tar.gz", bytes)(env, reqs);
             EXPECT_EQ(names_in(env.home() / "dist"), std::vector<std::string>{"app.tar.gz"});
           }},
      {.name = "a name with slashes is sent as it is and touches no file",
       .args = release({"upload", "v1", "dist/app.tar.gz", "--name", "../../dist/app.tar.gz"}),
       .routes = {{route, Reply::json(201, "{}")}},
       .targets = {target},
       .out = ok("Uploaded (unknown) (0 B)"),
       .prepare = with_file,
       .check =
           [bytes](const CliEnv& env, const std::vector<Request>& reqs) {
             ASSERT_EQ(reqs.size(), 1u);
             EXPECT_EQ(reqs[0].form_parts().at(0).content, bytes);
             EXPECT_EQ(read_file(env.home() / "dist" / "app.tar.gz"), bytes);
           }},
      {.name = "asset null wins over data",
       .args = release({"upload", "v1", "dist/app.tar.gz"}),
       .routes = {{route, Reply::json(201, R"({"asset":null,"data":{"filename":"x","size_bytes":5}})")}},
       .targets = {target},
       .out = ok("Uploaded (unknown) (0 B)"),
       .prepare = with_file},
      {.name = "a name that is no text, a negative size, control characters",
       .args = release({"upload", "v1", "dist/app.tar.gz"}),
       .routes = {{route, Reply::json(201, R"({"asset":{"filename":"a\u001b[8mb","size_bytes":-5}})")}},
       .targets = {target},
       .out = ok("Uploaded a^[[8mb (0 B)"),
       .prepare = with_file},
      {.name = "a missing file",
       .args = release({"upload", "v1", "dist/nope.bin"}),
       .err = "Error: File not found: dist/nope.bin\n",
       .status = 1},
      {.name = "a dangling link",
       .args = release({"upload", "v1", "link.bin"}),
       .err = "Error: File not found: link.bin\n",
       .status = 1,
       .prepare = [](const CliEnv& env) { fs::create_symlink("gone.bin", env.home() / "link.bin"); }},
      {.name = "a folder passes the check and cannot be read",
       .args = release({"upload", "v1", "dist", "--name", "x"}),
       .err = "Error: API error (0): Failed to read file: Is a directory (os error 21)\n",
       .status = 1,
       .prepare = with_file},
      {.name = "not logged in beats a missing file",
       .args = release({"upload", "v1", "dist/nope.bin"}),
       .err = kNotLoggedIn,
       .status = 1,
       .logged_in = false},
      {.name = "a refusal",
       .args = release({"upload", "v1", "dist/app.tar.gz"}),
       .routes = {{route, Reply::text(413, "too large")}},
       .targets = {target},
       .err = "Error: API error (413): too large\n",
       .status = 1,
       .prepare = with_file},
      {.name = "a refusal whose text never ends",
       .args = release({"upload", "v1", "dist/app.tar.gz"}),
       .routes = {{route, endless_text(503)}},
       .targets = {target},
       .err = "Error: API error (503): " + std::string(16384, ' ') + "\u2026 (more bytes)\n",
       .status = 1,
       .prepare = with_file},
  };
  run_transfer_cases(cases);
  // The asset is attached once the server said 2xx: an unreadable reply warns
  // and the success line shows what is unknown.
  for (const UnreadableReply& unreadable : unreadable_replies()) {
    // Each unreadable reply runs as its own case and expects its own warning on standard error.
    run_transfer_cases({{.name = "an unreadable reply: " + unreadable.name,
                         .args = release({"upload", "v1", "dist/app.tar.gz"}),
                         .routes = {{route, unreadable.reply}},
                         .targets = {target},
                         .out = ok("Uploaded (unknown) (0 B)"),
                         .err = unreadable.warning,
                         .prepare = with_file}});
  }
}

// A file that changes while it is sent: the server reads the body slowly and
// the file grows or shrinks once the first piece has arrived. The request
// announces the size the file had when it was opened and sends exactly that
// many bytes, or fails at once.
TEST(ReleaseUpload, AFileThatChangesWhileItIsSent) {
  const std::string path = "/api/v1/acme/web/releases/v1/assets";
  // Four MiB in a pattern of 23 letters, 'a' + i % 23. Content that was shifted, repeated or mixed
  // with other bytes then differs from the original.
  const std::string bytes = [] {
    std::string b(4 << 20, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + i % 23);
    return b;
  }();
  // Were it sent past the body's end, the server would take this for requests of their own.
  std::string appended;
  while (appended.size() < 100000) appended += "GET /smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Row {
    std::string name;
    std::function<void(const fs::path&)> change;
    std::string out;
    std::string err;
    int status;
  };
  // Bytes appended after the file was opened must not be sent. The upload still succeeds, showing
  // the 4.0 MB the reply reports (4194304 / 1048576). A file shrunk to 1 MiB fails with status 1
  // and names the path, instead of sending less than was announced.
  const std::vector<Row> rows = {
      {"bytes appended are left out",
       [&](const fs::path& file) { std::ofstream(file, std::ios::binary | std::ios::app) << appended; },
       ok("Uploaded app.tar.gz (4.0 MB)"), "", 0},
      {"a file cut short fails the upload at once",
       [](const fs::path& file) { fs::resize_file(file, 1 << 20); }, "",
       "Error: API error (0): Failed to read file: dist/app.tar.gz changed while it was sent\n", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeForge forge;
    CliEnv env;
    env.write_config(forge.url(), "t0k", std::nullopt);
    const fs::path file = env.home() / "dist" / "app.tar.gz";
    write_file(file, bytes);
    forge.on("POST", path, Reply::json(201, R"({"asset":{"filename":"app.tar.gz","size_bytes":4194304}})"));
    std::atomic<bool> changed{false};
    // The exchange lets only the first call change the file. The 1 ms pause per call keeps the
    // rest of the body from arriving before the change, so the change happens while most of the
    // file is still unsent.
    forge.pace_body("POST", path, [&](std::size_t) {
      if (!changed.exchange(true)) row.change(file);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });

    const CliResult r = env.run(release({"upload", "v1", "dist/app.tar.gz"}));
    EXPECT_EQ(r.status, row.status) << r;
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, row.err);
    // The change must have happened, or the case would show nothing.
    EXPECT_TRUE(changed);
    if (row.status != 0) continue;
    // One request, whose body is as long as announced, ends with the closing
    // boundary and holds the file as it was.
    const auto reqs = forge.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Content-Length must equal the bytes received, so the body is neither longer than announced,
    // which would let the appended text reach the server, nor shorter.
    EXPECT_EQ(reqs[0].header("Content-Length"), std::to_string(reqs[0].body.size()));
    const std::string type = reqs[0].header("Content-Type").value_or("");
    // The boundary is the text after "boundary=", which is nine characters long.
    const std::string boundary = type.substr(type.find("boundary=") + 9);
    const bool closed = reqs[0].body.ends_with("\r\n--" + boundary + "--\r\n");
    EXPECT_TRUE(closed);
    // Without the closing boundary, the parts cannot be split reliably, so the content check is
    // skipped.
    if (!closed) continue;
    const auto parts = reqs[0].form_parts();
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_TRUE(parts[0].content == bytes) << parts[0].content.size() << " bytes sent";
  }
}

// The asset list is read first, and the first asset whose filename matches exactly, case included,
// is fetched by short_id, or by id when it has none; "i/1" goes out as i%2F1. The file is written
// under the asset name in the working folder, or at `--output`, replacing what was there. An
// `--output` naming a folder is not joined with the name: it fails, and the folder stays empty. A
// refused download leaves the old file as it was. An asset with neither ID fails after the list
// request alone.
TEST(ReleaseDownload, FindsTheAssetByNameAndWritesIt) {
  const std::string list_route = "GET /api/v1/acme/web/releases/v1/assets";
  const std::string list_target = "/api/v1/acme/web/releases/v1/assets";
  const std::string two_named_alike =
      R"({"assets":[{"id":"x"},{"filename":"app.tgz","short_id":"s1","id":"i1"},)"
      R"({"filename":"app.tgz","short_id":"s2"}]})";
  // A binary body of more than 100000 bytes, starting with NUL, that must be written unchanged.
  const std::string bytes = std::string("\0\x01payload", 9) + std::string(100000, 'p');
  // Builds a check that compares the whole file at a path under the home folder with the expected
  // text.
  auto file_is = [](std::string rel, std::string expected) {
    return [rel, expected](const CliEnv& env, const std::vector<Request>&) {
      EXPECT_EQ(read_file(env.home() / rel), expected);
    };
  };
  std::vector<TransferCase> cases = {
      {.name = "the first of two assets of that name, by short_id, into the working folder",
       .args = release({"download", "v1", "app.tgz"}),
       .routes = {{list_route, Reply::json(200, two_named_alike)},
                  {"GET /api/v1/acme/web/releases/v1/assets/s1/download",
                   Reply::text(200, bytes).with_header("Content-Type", "application/octet-stream")}},
       .targets = {list_target, "/api/v1/acme/web/releases/v1/assets/s1/download"},
       .out = ok("Downloaded app.tgz to app.tgz"),
       .check = file_is("app.tgz", bytes)},
      {.name = "by id when there is no short_id; --output replaces an existing file",
       .args = release({"download", "v1", "app.tgz", "--output", "out/x.bin"}),
       .routes = {{list_route, Reply::json(200, R"({"data":[{"filename":"app.tgz","id":"i/1"}]})")},
                  {"GET /api/v1/acme/web/releases/v1/assets/i%2F1/download", Reply::text(200, "new")}},
       .targets = {list_target, "/api/v1/acme/web/releases/v1/assets/i%2F1/download"},
       .out = ok("Downloaded app.tgz to out/x.bin"),
       .prepare = [](const CliEnv& env) { write_file(env.home() / "out" / "x.bin", "old old old"); },
       .check = file_is("out/x.bin", "new")},
      {.name = "a name that differs in case is not found",
       .args = release({"download", "v1", "App.tgz"}),
       .routes = {{list_route, Reply::json(200, two_named_alike)}},
       .targets = {list_target},
       .err = "Error: Asset 'App.tgz' not found in release v1\n",
       .status = 1},
      {.name = "assets null is not passed over for data",
       .args = release({"download", "v1", "app.tgz"}),
       .routes = {{list_route, Reply::json(200, R"({"assets":null,"data":[{"filename":"app.tgz","id":"i"}]})")}},
       .targets = {list_target},
       .err = unreadable("invalid type: null, expected a sequence") +
              "Error: Asset 'app.tgz' not found in release v1\n",
       .status = 1},
      {.name = "an asset without any ID",
       .args = release({"download", "v1", "app.tgz"}),
       .routes = {{list_route, Reply::json(200, R"({"assets":[{"filename":"app.tgz"}]})")}},
       .targets = {list_target},
       .err = "Error: Asset has no ID\n",
       .status = 1},
      {.name = "--output naming a folder is not joined with the name",
       .args = release({"download", "v1", "app.tgz", "--output", "out"}),
       .routes = {{list_route, Reply::json(200, two_named_alike)},
                  {"GET /api/v1/acme/web/releases/v1/assets/s1/download", Reply::text(200, "new")}},
       .targets = {list_target, "/api/v1/acme/web/releases/v1/assets/s1/download"},
       .err = "Error: API error (0): Failed to write file: out: Is a directory (os error 21)\n",
       .status = 1,
       .prepare = [](const CliEnv& env) { fs::create_directories(env.home() / "out"); },
       .check = [](const CliEnv& env, const std::vector<Request>&) {
         EXPECT_TRUE(fs::is_empty(env.home() / "out"));
       }},
      {.name = "a refused download leaves the existing file alone",
       .args = release({"download", "v1", "app.tgz"}),
       .routes = {{list_route, Reply::json(200, two_named_alike)},
                  {"GET /api/v1/acme/web/releases/v1/assets/s1/download", Reply::text(404, "gone")}},
       .targets = {list_target, "/api/v1/acme/web/releases/v1/assets/s1/download"},
       .err = "Error: API error (404): gone\n",
       .status = 1,
       .prepare = [](const CliEnv& env) { write_file(env.home() / "app.tgz", "old"); },
       .check = file_is("app.tgz", "old")},
      {.name = "not logged in",
       .args = release({"download", "v1", "app.tgz"}),
       .err = kNotLoggedIn,
       .status = 1,
       .logged_in = false},
  };
  // Only root may give the link another owner with lchown, so this case runs only as root.
  // mine.bin keeping its text shows that the download did not write through the link.
  if (::geteuid() == 0) {
    // Another user's link (nobody's) in a folder anyone may write to with the
    // sticky bit, to a file of ours: the error names it, and nothing is written.
    cases.push_back(
        {.name = "another user's link in a shared folder",
         .args = release({"download", "v1", "app.tgz", "--output", "shared/app.tgz"}),
         .routes = {{list_route, Reply::json(200, two_named_alike)},
                    {"GET /api/v1/acme/web/releases/v1/assets/s1/download", Reply::text(200, "new")}},
         .targets = {list_target, "/api/v1/acme/web/releases/v1/assets/s1/download"},
         .err = "Error: API error (0): Failed to write file: shared/app.tgz is a symbolic link of another "
                "user in a shared folder; it is not followed\n",
         .status = 1,
         .prepare = [](const CliEnv& env) {
           const fs::path shared = env.home() / "shared";
           fs::create_directories(shared);
           fs::permissions(shared, fs::perms(01777));
           write_file(env.home() / "mine.bin", "mine");
           fs::create_symlink(env.home() / "mine.bin", shared / "app.tgz");
           ASSERT_EQ(::lchown((shared / "app.tgz").c_str(), 65534, 65534), 0);
         },
         .check = file_is("mine.bin", "mine")});
  }
  run_transfer_cases(cases);
}

// Starts quarn, sends the signal once it is ready and returns how it ended:
// the exit status, or 128 + the signal. Ready is when `ready` holds (it is
// polled), or, given `at`, the moment quarn makes the system call `at` takes
// (quarn runs under ptrace until then); -1 where ptrace is not allowed.
int interrupted_status(const CliEnv& env, const std::vector<std::string>& args, const fs::path& cwd, int sig,
                       const std::function<bool()>& ready,
                       const std::function<bool(pid_t, const SyscallEvent&)>& at = {}) {
  RunOptions opts;
  opts.in(cwd);
  // The environment, argument and pointer arrays are all built before fork, so the child only
  // makes system calls between fork and exec. argv and envp point into argv_text and env_text,
  // which must stay alive until the exec.
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env.environment(opts)) env_text.push_back(k + "=" + v);
  std::vector<std::string> argv_text = {QUARN_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string dir = cwd.string();

  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child starts with the default action for the signals that end it,
    // whatever ours are, and writes no core file for SIGQUIT.
    for (const int s : kEndingSignals) ::signal(s, SIG_DFL);
    const struct rlimit no_core {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Exit code 126 means the folder could not be entered, and 127 means exec failed. A test
    // expecting 128 + signal then reports a mismatch.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    if (at) SyscallStop::traceme_then_exec(argv.data(), envp.data());
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  EXPECT_GT(pid, 0);
  if (at) {
    SyscallStop stop = SyscallStop::after_exec(pid);
    if (!stop.held()) return -1;
    // Runs quarn until `at` accepts one of its system call events, then sends the signal at that
    // moment.
    EXPECT_TRUE(stop.run_until([&](const SyscallEvent& e) { return at(pid, e); }));
    ::kill(pid, sig);
  } else {
    // Polls `ready` every 10 ms for up to 3000 tries, about 30 seconds. If quarn never became
    // ready, it records a failure and sends the signal anyway.
    for (int i = 0; i < 3000 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ready());
    ::kill(pid, sig);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  // A quarn ended by SIGTERM (15 on Linux) gives 128 + 15 = 143; otherwise the exit status is
  // returned. A clean exit after catching the signal therefore cannot pass as ending by it.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// Every signal that ends quarn in the middle of a download or of a save takes
// the temporary file along, leaves the old file whole, and quarn ends by
// that very signal. The download is held by a body that never ends, the save
// (of `auth login`) at the moment its new file, token and all, is written and
// about to be put on disk.
TEST(Interrupted, ADownloadOrASaveLeavesNoTemporaryFileAndTheOldFileWhole) {
  enum class What { Download, Save };
  struct Case {
    What what;
    int sig;
  };
  // Every signal of kEndingSignals is paired with both a download and a save, giving 22 cases from
  // its 11 signals.
  std::vector<Case> cases;
  for (const int sig : kEndingSignals) {
    for (const What what : {What::Download, What::Save}) cases.push_back({what, sig});
  }
  // Set when a save cannot be traced. The remaining cases still run, and the test is marked
  // skipped at the end.
  bool no_ptrace = false;
  for (const Case& c : cases) {
    SCOPED_TRACE((c.what == What::Download ? "download, signal " : "save, signal ") + std::to_string(c.sig));
    FakeForge forge;
    CliEnv env;
    env.write_config(forge.url(), "t0k", std::nullopt);
    int status = 0;
    if (c.what == What::Download) {
      forge.on("GET", "/api/v1/acme/web/releases/v1/assets",
               Reply::json(200, R"({"assets":[{"filename":"app.tgz","short_id":"s1"}]})"));
      // The body never ends.
      Reply endless = Reply::chunked(200, "application/octet-stream", {std::string(200000, 'n')});
      endless.keep_open = true;
      forge.on("GET", "/api/v1/acme/web/releases/v1/assets/s1/download", endless);
      const fs::path dir = env.home() / "work";
      // An old file of the same name, which must survive the interruption whole.
      write_file(dir / "app.tgz", "old");

      // Some of the body has reached a temporary file beside the destination.
      auto temporary_has_data = [&] {
        // Any file other than app.tgz that holds data counts as the temporary file. Errors are
        // collected rather than thrown, because a file may appear or vanish while the folder is
        // read.
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
          const auto size = fs::file_size(it->path(), ec);
          if (!ec && it->path().filename() != "app.tgz" && size > 0) return true;
        }
        return false;
      };
      status = interrupted_status(env, release({"download", "v1", "app.tgz"}), dir, c.sig, temporary_has_data);
      // Only the old file may remain: the temporary one must be gone and the old one untouched.
      EXPECT_EQ(names_in(dir), std::vector<std::string>{"app.tgz"});
      EXPECT_EQ(read_file(dir / "app.tgz"), "old");
    } else {
      forge.on("GET", "/health", Reply::text(200, "ok"));
      const fs::path folder = env.config_path().parent_path();
      // The config as written before the run, with token t0k, which must be unchanged afterwards.
      const std::string old_text = read_file(env.config_path());
      // The new file, holding the new token, is written and about to be put on disk.
      auto new_file_written = [&](pid_t pid, const SyscallEvent& e) {
        // Ready on entry to fsync of a descriptor whose path begins with the config's folder and
        // ".config.json.", a file beside config.json. The signal therefore arrives while the new
        // file exists next to the old one.
        return e.entering && e.number == SYS_fsync &&
               descriptor_path(pid, e.args[0]).starts_with((folder / ".config.json.").string());
      };
      status = interrupted_status(env, {"auth", "login", "--url", forge.url(), "--token", "new-t0k-0123456789"},
                                  env.home(), c.sig, {}, new_file_written);
      // -1 means ptrace was refused. This save is neither checked nor compared against a status.
      if (status == -1) {
        no_ptrace = true;
        continue;
      }
      EXPECT_EQ(names_in(folder), std::vector<std::string>{"config.json"});
      EXPECT_EQ(read_file(env.config_path()), old_text);
    }
    // Both kinds must end by the very signal sent, not by a normal exit.
    EXPECT_EQ(status, 128 + c.sig);
  }
  // The skip comes only after every case has run, so the downloads are still checked where ptrace
  // is refused.
  if (no_ptrace) GTEST_SKIP() << "the saves were not shown: ptrace is not allowed here";
}

}  // namespace
}  // namespace quarn
