// `quarn repo view`, `create`, `clone` and `set-default` run as a user would run
// them: the built program with its own home folder, against a fake forge on
// 127.0.0.1, with a fake git first on PATH, and once with the real git cloning
// over an emulated SSH connection.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/cli.hpp"
#include "support/e2e_case.hpp"
#include "support/fake_forge.hpp"
#include "support/files.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test::CliEnv;
using test::CliResult;
using test::FakeForge;
using test::Reply;
using test::RunOptions;
using test::read_file;
using namespace test::e2e;

// Masks to the permission bits plus setuid, setgid and sticky; EXPECT rather than ASSERT lets a
// failed stat fall through and return 0 from the zeroed struct, so the caller's comparison fails
// too.
unsigned file_mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A full record: id is never shown, and inserted_at carries microseconds and a Z that the view
// drops, printing "2024-05-06 07:08:09".
const std::string kFullRepo =
    R"({"name":"Widgets","slug":"widgets","description":"Small parts","default_branch":"main",)"
    R"("visibility":"public","fork_count":3,"inserted_at":"2024-05-06T07:08:09.123456Z","id":7})";

// Labels are right-aligned to the 14 characters of "Default branch". Across the cases name is
// never shown, an empty description is left out while an empty default branch is shown, fork
// counts of -1 and 0 are shown, and in the array form null entries are skipped.
TEST(RepoView, ShowsTheRepository) {
  const std::string get = "GET /api/v1/acme/widgets";
  const std::string target = "/api/v1/acme/widgets";
  // The header is "org/slug" using the reply's slug when present, even an empty one, else the
  // repository asked for; a record under "data" yields only the header. REPO splits at its first
  // slash and each part is percent-encoded alone, so space, "?", "/" and "#" become %20, %3F, %2F
  // and %23 instead of shaping the URL.
  const std::vector<Case> cases = {
      {.name = "every field",
       .args = {"repo", "view", "acme/widgets"},
       .route = get,
       .reply = Reply::json(200, kFullRepo),
       .target = target,
       .out = "\nacme/widgets\n"
              "   Description  Small parts\n"
              "Default branch  main\n"
              "    Visibility  public\n"
              "         Forks  3\n"
              "       Created  2024-05-06 07:08:09\n"},
      {.name = "the header takes the reply's slug",
       .args = {"repo", "view", "acme/widgets"},
       .route = get,
       .reply = Reply::json(200, R"({"slug":"Widgets-2","fork_count":-1})"),
       .target = target,
       .out = "\nacme/Widgets-2\n         Forks  -1\n"},
      {.name = "no slug: the name asked for",
       .args = {"repo", "view", "acme/widgets"},
       .route = get,
       .reply = Reply::json(200, R"({"name":"x","description":"","default_branch":""})"),
       .target = target,
       .out = "\nacme/widgets\nDefault branch  \n"},
      {.name = "empty slug",
       .args = {"repo", "view", "acme/widgets"},
       .route = get,
       .reply = Reply::json(200, R"({"slug":"","fork_count":0})"),
       .target = target,
       .out = "\nacme/\n         Forks  0\n"},
      {.name = "a record wrapped in data is not unwrapped",
       .args = {"repo", "view", "acme/widgets"},
       .route = get,
       .reply = Reply::json(200, R"({"data":)" + kFullRepo + "}"),
       .target = target,
       .out = "\nacme/widgets\n"},
      {.name = "array form",
       .args = {"repo", "view", "acme/widgets"},
       .route = get,
       .reply = Reply::json(200, R"(["n","s","d",null,"private",null,"2024"])"),
       .target = target,
       .out = "\nacme/s\n   Description  d\n    Visibility  private\n       Created  2024\n"},
      {.name = "the default repository",
       .args = {"repo", "view"},
       .route = get,
       .reply = Reply::json(200, R"({})"),
       .target = target,
       .out = "\nacme/widgets\n",
       .default_repo = "acme/widgets"},
      {.name = "each part one path segment",
       .args = {"repo", "view", "ac me/wid?gets/x#y"},
       .route = "GET /api/v1/ac%20me/wid%3Fgets%2Fx%23y",
       .reply = Reply::json(200, R"({})"),
       .target = "/api/v1/ac%20me/wid%3Fgets%2Fx%23y",
       .out = "\nac me/wid?gets/x#y\n"},
      {.name = "fork count with a fraction",
       .args = {"repo", "view", "acme/widgets"},
       .route = get,
       .reply = Reply::json(200, R"({"slug":"w","fork_count":2.5})"),
       .target = target,
       .err = "Error: HTTP error: error decoding response body: invalid type: floating point "
              "`2.5`, expected i64 at line 1 column 28\n",
       .status = 1},
      {.name = "a member given twice",
       .args = {"repo", "view", "acme/widgets"},
       .route = get,
       .reply = Reply::json(200, R"({"slug":"w","visibility":"public","slug":"evil"})"),
       .target = target,
       .err = "Error: HTTP error: error decoding response body: duplicate field `slug` at line 1 "
              "column 40\n",
       .status = 1},
      {.name = "a text member of another kind",
       .args = {"repo", "view", "acme/widgets"},
       .route = get,
       .reply = Reply::json(200, R"({"description":["x"]})"),
       .target = target,
       .err = "Error: HTTP error: error decoding response body: invalid type: sequence, expected "
              "a string at line 1 column 16\n",
       .status = 1},
      {.name = "reply outside 2xx",
       .args = {"repo", "view", "acme/widgets"},
       .route = get,
       .reply = Reply::text(404, "no such repository"),
       .target = target,
       .err = "Error: API error (404): no such repository\n",
       .status = 1},
      {.name = "malformed REPO",
       .args = {"repo", "view", "acme"},
       .err = "Error: config I/O error: invalid repo format 'acme' \u2014 expected 'org/repo'\n",
       .status = 1},
      {.name = "nothing names a repository",
       .args = {"repo", "view"},
       .err = kNoRepository,
       .status = 1},
      {.name = "not logged in beats a malformed REPO",
       .args = {"repo", "view", "acme"},
       .err = kNotLoggedIn,
       .status = 1,
       .logged_in = false,
       .default_repo = "acme/widgets"},
  };
  // A fractional fork count, a key given twice and a description of the wrong type each fail
  // decoding with exit 1 rather than being coerced; the last case shows a missing login is
  // reported before REPO's form is checked.
  run_cases(cases);
}

// The working copy's remote names acme/widgets while the config's default is other/default; the
// single request going to acme/widgets shows the remote wins.
TEST(RepoView, FindsTheRepositoryFromTheGitRemote) {
  FakeForge forge;
  CliEnv env;
  env.write_config(forge.url(), "t0k", "other/default");
  forge.on("GET", "/api/v1/acme/widgets", Reply::json(200, R"({"visibility":"private"})"));
  // The remote is in SSH scp form, "git@host:org/repo.git", from which org and repository are
  // taken.
  const fs::path wc = env.make_git_repo("wc", "git@forge.example.com:acme/widgets.git");

  const CliResult r = env.run({"repo", "view"}, RunOptions().in(wc));
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "\nacme/widgets\n    Visibility  private\n");
  // ASSERT so requests()[0] below is read only when a request exists.
  ASSERT_EQ(forge.request_count(), 1u);
  EXPECT_EQ(forge.requests()[0].target, "/api/v1/acme/widgets");
}

// The body's keys come in alphabetical order, with description "" and visibility "private" sent
// when not given. The name shown is the reply's top-level slug when it is text; with no top-level
// slug, data.slug is used; a top-level slug that is not text, or no slug at all, gives --name.
TEST(RepoCreate, PostsAndLinks) {
  const std::string post = "POST /api/v1/acme/repos";
  const std::string target = "/api/v1/acme/repos";
  const std::string plain_body = R"({"description":"","name":"w","visibility":"private"})";
  // The organization is printed as typed but percent-encoded in the path and link; an empty one
  // leaves an empty segment, and ".." is refused with no route set, so no request may be made.
  // QUARN_SERVER_URL wins over the configured URL and its "/ignored" suffix, and trailing slashes
  // are not doubled in the link.
  const std::vector<Case> cases = {
      {.name = "defaults always sent",
       .args = {"repo", "create", "--name", "w", "--org", "acme"},
       .route = post,
       .reply = Reply::json(201, R"({"slug":"w","id":1})"),
       .target = target,
       .body = plain_body,
       .out = "\u2713 Created repository acme/w\n\n  {url}/acme/w\n"},
      {.name = "every option, passed on as typed",
       .args = {"repo", "create", "--visibility", "public", "--description", "A \"thing\"\n",
                "--org", "acme", "--name", "Wid\u00e9"},
       .route = post,
       .reply = Reply::json(201, R"({"data":{"slug":"wide"}})"),
       .target = target,
       .body = R"({"description":"A \"thing\"\n","name":"Wid)"
               "\u00e9"
               R"(","visibility":"public"})",
       .out = "\u2713 Created repository acme/wide\n\n  {url}/acme/wide\n"},
      {.name = "a slug that is not text gives the name, data not consulted",
       .args = {"repo", "create", "--name", "w", "--org", "acme"},
       .route = post,
       .reply = Reply::json(201, R"({"slug":null,"data":{"slug":"s"}})"),
       .target = target,
       .body = plain_body,
       .out = "\u2713 Created repository acme/w\n\n  {url}/acme/w\n"},
      {.name = "no slug anywhere",
       .args = {"repo", "create", "--name", "w", "--org", "acme"},
       .route = post,
       .reply = Reply::json(200, R"({"ok":true})"),
       .target = target,
       .body = plain_body,
       .out = "\u2713 Created repository acme/w\n\n  {url}/acme/w\n"},
      {.name = "a 2xx reply that is not JSON: created, the name stands for the slug",
       .args = {"repo", "create", "--name", "w", "--org", "acme"},
       .route = post,
       .reply = Reply::text(201, "Created"),
       .target = target,
       .body = plain_body,
       .out = "\u2713 Created repository acme/w\n\n  {url}/acme/w\n",
       .err = warn("Could not read the server's reply: expected value at line 1 column 1")},
      {.name = "organization from the default repository",
       .args = {"repo", "create", "--name", "w"},
       .route = post,
       .reply = Reply::json(201, R"({"slug":"w"})"),
       .target = target,
       .body = plain_body,
       .out = "\u2713 Created repository acme/w\n\n  {url}/acme/w\n",
       .default_repo = "acme/other"},
      {.name = "an empty organization is an empty segment",
       .args = {"repo", "create", "--name", "w", "--org", ""},
       .route = "POST /api/v1//repos",
       .reply = Reply::json(201, R"({"slug":"w"})"),
       .target = "/api/v1//repos",
       .body = plain_body,
       .out = "\u2713 Created repository /w\n\n  {url}//w\n"},
      {.name = "the organization is one encoded segment",
       .args = {"repo", "create", "--name", "w", "--org", "a/b?c"},
       .route = "POST /api/v1/a%2Fb%3Fc/repos",
       .reply = Reply::json(201, R"({"slug":"w"})"),
       .target = "/api/v1/a%2Fb%3Fc/repos",
       .body = plain_body,
       .out = "\u2713 Created repository a/b?c/w\n\n  {url}/a%2Fb%3Fc/w\n"},
      {.name = "a dot segment is refused before any request",
       .args = {"repo", "create", "--name", "w", "--org", ".."},
       .err = "Error: invalid value '..' in request path\n",
       .status = 1},
      {.name = "trailing slashes of the server URL are not doubled in the link",
       .args = {"repo", "create", "--name", "w", "--org", "acme"},
       .route = post,
       .reply = Reply::json(201, R"({"slug":"w"})"),
       .target = target,
       .body = plain_body,
       .out = "\u2713 Created repository acme/w\n\n  {url}/acme/w\n",
       .url_suffix = "//"},
      {.name = "the link uses the server URL the request went to",
       .args = {"repo", "create", "--name", "w", "--org", "acme"},
       .route = post,
       .reply = Reply::json(201, R"({"slug":"w"})"),
       .target = target,
       .body = plain_body,
       .out = "\u2713 Created repository acme/w\n\n  {url}/acme/w\n",
       .url_suffix = "/ignored",
       .env = {{"QUARN_SERVER_URL", "{url}/"}}},
      {.name = "refused by the server",
       .args = {"repo", "create", "--name", "w", "--org", "acme"},
       .route = post,
       .reply = Reply::json(422, R"({"error":"name taken"})"),
       .target = target,
       .body = plain_body,
       .err = "Error: API error (422): {\"error\":\"name taken\"}\n",
       .status = 1},
      {.name = "not logged in is reported before the repository lookup",
       .args = {"repo", "create", "--name", "w"},
       .err = kNotLoggedIn,
       .status = 1,
       .logged_in = false},
      {.name = "no organization anywhere",
       .args = {"repo", "create", "--name", "w"},
       .err = kNoRepository,
       .status = 1},
  };
  // The last two cases fix the order of checks: a missing login is reported before the
  // organization is looked up, and with a login but no --org or default repository the
  // no-repository error follows.
  run_cases(cases);
}

// A fake git that writes its arguments (one per line) and working folder to
// files in HOME, echoes a line from its standard input, then ends as
// FAKE_GIT says.
constexpr const char* kFakeGit = R"(
printf '%s\n' "$@" > "$HOME/git-argv"
pwd > "$HOME/git-cwd"
if read -r line; then echo "git read: $line"; fi
echo "git progress" >&2
case "$FAKE_GIT" in
  fail) echo "fatal: repository not found" >&2; exit 128 ;;
  kill) kill -KILL $$ ;;
esac
echo "git done"
)";

// One clone run: the command line, the configured server URL, environment changes, the expected
// git arguments and the expected output.
struct CloneCase {
  std::string name{};
  std::vector<std::string> args{};
  std::optional<std::string> server_url{};  // configured in the file
  // Each pair sets a variable, or unsets it when the value is nullopt.
  std::vector<std::pair<std::string, std::optional<std::string>>> env{};
  std::string argv{};  // what git received, one argument per line ("" = git not run)
  std::string out{};
  std::string err{};
  int status = 0;
};

// The SSH address is git@host:REPO.git with the host taken from the server URL: lower-cased, with
// user, password, port and path dropped, IPv6 kept in brackets and "localhost" when the URL has no
// host. "--" ends git's options, so a name starting with "-" stays an operand, and the folder is
// the part after the first slash or the whole name.
TEST(RepoClone, RunsGitWithTheSshAddress) {
  // The fake git's stdin line and stderr reach the command's own output unchanged; a non-zero exit
  // or a signal becomes exit status 1. The NUL case gives the length 40 explicitly because the URL
  // is 21 characters, the NUL and 18 more, and a plain C string would end at the NUL.
  const std::vector<CloneCase> cases = {
      {.name = "folder from the repository name; port, user and path dropped",
       .args = {"repo", "clone", "acme/widgets"},
       .server_url = "https://me:pw@Forge.Example.com:8443/forge/",
       .argv = "clone\n--\ngit@forge.example.com:acme/widgets.git\nwidgets\n",
       .out = "\u00b7 Cloning git@forge.example.com:acme/widgets.git into widgets/\n"
              "git read: typed answer\ngit done\n"
              "\u2713 Cloned acme/widgets into widgets/\n",
       .err = "git progress\n"},
      {.name = "folder given",
       .args = {"repo", "clone", "acme/widgets", "my dir"},
       .server_url = "http://127.0.0.1:3000",
       .argv = "clone\n--\ngit@127.0.0.1:acme/widgets.git\nmy dir\n",
       .out = "\u00b7 Cloning git@127.0.0.1:acme/widgets.git into my dir/\n"
              "git read: typed answer\ngit done\n"
              "\u2713 Cloned acme/widgets into my dir/\n",
       .err = "git progress\n"},
      {.name = "a name without a slash is used whole; IPv6 host in brackets",
       .args = {"repo", "clone", "widgets"},
       .server_url = "http://[::1]:3000/",
       .argv = "clone\n--\ngit@[::1]:widgets.git\nwidgets\n",
       .out = "\u00b7 Cloning git@[::1]:widgets.git into widgets/\n"
              "git read: typed answer\ngit done\n"
              "\u2713 Cloned widgets into widgets/\n",
       .err = "git progress\n"},
      {.name = "a URL without a host",
       .args = {"repo", "clone", "acme/w"},
       .server_url = "file:///srv/forge",
       .argv = "clone\n--\ngit@localhost:acme/w.git\nw\n",
       .out = "\u00b7 Cloning git@localhost:acme/w.git into w/\n"
              "git read: typed answer\ngit done\n"
              "\u2713 Cloned acme/w into w/\n",
       .err = "git progress\n"},
      {.name = "no token needed; the environment's server URL wins",
       .args = {"repo", "clone", "acme/w"},
       .server_url = "https://file.example",
       .env = {{"QUARN_SERVER_URL", "https://env.example"}},
       .argv = "clone\n--\ngit@env.example:acme/w.git\nw\n",
       .out = "\u00b7 Cloning git@env.example:acme/w.git into w/\n"
              "git read: typed answer\ngit done\n"
              "\u2713 Cloned acme/w into w/\n",
       .err = "git progress\n"},
      {.name = "names that look like options stay operands",
       .args = {"repo", "clone", "acme/--upload-pack=touch x"},
       .server_url = "https://f.example",
       .argv = "clone\n--\ngit@f.example:acme/--upload-pack=touch x.git\n--upload-pack=touch x\n",
       .out = "\u00b7 Cloning git@f.example:acme/--upload-pack=touch x.git into --upload-pack=touch "
              "x/\ngit read: typed answer\ngit done\n"
              "\u2713 Cloned acme/--upload-pack=touch x into --upload-pack=touch x/\n",
       .err = "git progress\n"},
      {.name = "git fails",
       .args = {"repo", "clone", "acme/w"},
       .server_url = "https://f.example",
       .env = {{"FAKE_GIT", "fail"}},
       .argv = "clone\n--\ngit@f.example:acme/w.git\nw\n",
       .out = "\u00b7 Cloning git@f.example:acme/w.git into w/\ngit read: typed answer\n",
       .err = "git progress\nfatal: repository not found\n"
              "Error: git clone exited with status exit status: 128\n",
       .status = 1},
      {.name = "git killed",
       .args = {"repo", "clone", "acme/w"},
       .server_url = "https://f.example",
       .env = {{"FAKE_GIT", "kill"}},
       .argv = "clone\n--\ngit@f.example:acme/w.git\nw\n",
       .out = "\u00b7 Cloning git@f.example:acme/w.git into w/\ngit read: typed answer\n",
       .err = "git progress\nError: git clone exited with status signal: 9 (SIGKILL)\n",
       .status = 1},
      {.name = "no server URL",
       .args = {"repo", "clone", "acme/w"},
       .err = kNotLoggedIn,
       .status = 1},
      {.name = "an unparsable server URL",
       .args = {"repo", "clone", "acme/w"},
       .server_url = "forge.example.com",
       .err = "Error: invalid server URL: Bad scheme\n",
       .status = 1},
      // libcurl would read the URL up to the NUL and clone from 127.0.0.1.
      {.name = "a server URL with a NUL",
       .args = {"repo", "clone", "acme/w"},
       .server_url = std::string("http://127.0.0.1:3000\0.forge.example.org", 40),
       .err = "Error: invalid server URL: the server URL holds a control character\n",
       .status = 1},
  };
  // Each case gets a fresh CliEnv, so files left by git in one case cannot satisfy the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CliEnv env;
    env.write_fake_program("git", kFakeGit);
    // Only cases with a server URL get a config file; without one the "no server URL" case expects
    // the not-logged-in error.
    if (c.server_url) env.write_config(c.server_url, std::nullopt, std::nullopt);
    RunOptions opts;
    // Gives the fake git a line on stdin to echo back as "git read: typed answer".
    opts.with_input("typed answer\n");
    for (const auto& [k, v] : c.env) {
      if (v) opts.set(k, *v);
      else opts.unset(k);
    }

    const CliResult r = env.run(c.args, opts);
    EXPECT_EQ(r.status, c.status) << r;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    const fs::path argv_file = env.home() / "git-argv";
    // An empty argv means git must never have started, shown by the absence of the file the fake
    // git writes before anything else.
    if (c.argv.empty()) {
      EXPECT_FALSE(fs::exists(argv_file));
    } else {
      EXPECT_EQ(read_file(argv_file), c.argv);
      // git must run in HOME; pwd's trailing newline is part of the expected text.
      EXPECT_EQ(read_file(env.home() / "git-cwd"), env.home().string() + "\n");
    }
  }
}

// PATH holds only an empty folder, so git cannot be found; the "Cloning" line is still printed
// first and the OS "No such file" error follows with exit 1.
TEST(RepoClone, GitThatCannotBeStarted) {
  CliEnv env;
  env.write_config("https://f.example", std::nullopt, std::nullopt);
  const fs::path empty = env.home() / "empty-bin";
  fs::create_directories(empty);
  const CliResult r = env.run({"repo", "clone", "acme/w"}, RunOptions().with_path(empty.string()));
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(r.out, "\u00b7 Cloning git@f.example:acme/w.git into w/\n");
  EXPECT_EQ(r.err, "Error: No such file or directory (os error 2)\n");
}

// The real git, cloning git@127.0.0.1:acme/widgets.git through an SSH command
// that serves the repositories below one folder of the test.
class RealClone : public ::testing::Test {
 protected:
  // git-upload-pack may sit on PATH or only in git's exec path; if neither holds it, the test is
  // skipped rather than failed.
  void SetUp() override {
    const CliResult which = env_.run_program({"sh", "-c", "command -v git-upload-pack || "
                                                          "test -x \"$(git --exec-path)/git-upload-pack\""});
    if (which.status != 0) GTEST_SKIP() << "git-upload-pack not available";

    // The bare repository sits at served/acme/widgets.git, the path the SSH side resolves
    // "acme/widgets.git" against.
    const fs::path bare = served_ / "acme" / "widgets.git";
    fs::create_directories(bare.parent_path());
    const fs::path seed = env_.make_git_repo("seed", std::nullopt);
    // user.name and user.email are passed with -c so the commit needs no global git identity;
    // --allow-empty gives one commit, "first", with no files.
    run_ok({"git", "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q",
            "--allow-empty", "-m", "first"},
           seed);
    run_ok({"git", "clone", "-q", "--bare", seed.string(), bare.string()}, env_.home());

    // The command git gives the SSH program is run by a shell in the served
    // folder, as an SSH server runs it in the account's home.
    ssh_ = env_.home() / "fake-ssh";
    // The script records its arguments one per line in ssh-argv, keeps the last one (the command
    // git asks the remote side to run) and runs it with git's exec path added to PATH, so
    // git-upload-pack is found.
    std::ofstream(ssh_) << "#!/bin/sh\n"
                           "printf '%s\\n' \"$@\" > \"$HOME/ssh-argv\"\n"
                           "for last in \"$@\"; do :; done\n"
                           "cd '" + served_.string() + "' && exec sh -c \"PATH=$PATH:$(git --exec-path); $last\"\n";
    // owner_all (0700) makes the script executable so git can start it.
    fs::permissions(ssh_, fs::perms::owner_all);
    env_.write_config("http://127.0.0.1:9/", std::nullopt, std::nullopt);
  }

  void run_ok(const std::vector<std::string>& argv, const fs::path& cwd) {
    const CliResult r = env_.run_program(argv, RunOptions().in(cwd));
    ASSERT_EQ(r.status, 0) << r;
  }

  // GIT_SSH_COMMAND makes git start the fake script in place of ssh; the "simple" variant makes
  // git pass only the host and the command, which is why ssh-argv holds exactly two lines.
  RunOptions ssh_options() const {
    RunOptions o;
    o.set("GIT_SSH_COMMAND", ssh_.string());
    o.set("GIT_SSH_VARIANT", "simple");
    return o;
  }

  CliEnv env_;
  // Uses env_.home(), so env_ must stay declared above this member: members are initialized in
  // declaration order.
  fs::path served_ = env_.home() / "served";
  fs::path ssh_;
};

TEST_F(RealClone, ClonesIntoTheFolderNamedAfterTheRepository) {
  const CliResult r = env_.run({"repo", "clone", "acme/widgets"}, ssh_options());
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "\u00b7 Cloning git@127.0.0.1:acme/widgets.git into widgets/\n"
                   "\u2713 Cloned acme/widgets into widgets/\n");
  // .git/HEAD in widgets/ shows a real working copy was made in the folder named after the
  // repository.
  EXPECT_TRUE(fs::exists(env_.home() / "widgets" / ".git" / "HEAD"));
  const std::string ssh_argv = read_file(env_.home() / "ssh-argv");
  // The host comes from the configured URL and the path from the repository name, quoted by git
  // for the remote shell.
  EXPECT_EQ(ssh_argv, "git@127.0.0.1\ngit-upload-pack 'acme/widgets.git'\n");

  // The seed's one commit message proves the content came from the served repository.
  const CliResult log = env_.run_program({"git", "log", "--format=%s"},
                                         RunOptions().in(env_.home() / "widgets"));
  EXPECT_EQ(log.out, "first\n");
}

TEST_F(RealClone, AnOptionInTheRepositoryNameRunsNothing) {
  // Without the "--" git would take the folder for --upload-pack and have the
  // server side run "touch pwned".
  const CliResult r = env_.run({"repo", "clone", "acme/--upload-pack=touch pwned;false"},
                               ssh_options());
  // git's own failure comes first on stderr, so the command's exit-128 line is searched for rather
  // than matched whole.
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_NE(r.err.find("Error: git clone exited with status exit status: 128\n"),
            std::string::npos)
      << r;
  // Both folders are checked: the served one, where the remote command runs, and HOME, where the
  // clone runs.
  EXPECT_FALSE(fs::exists(served_ / "pwned"));
  EXPECT_FALSE(fs::exists(env_.home() / "pwned"));
}

// One set-default run: the config text before, environment changes, the expected file text after,
// and the output.
struct SetDefaultCase {
  std::string name{};
  std::vector<std::string> args{};
  std::optional<std::string> file{};  // configuration file before the run (nullopt = none)
  std::vector<std::pair<std::string, std::optional<std::string>>> env{};
  std::optional<std::string> file_after{};  // nullopt = still no file
  std::string out{};
  std::string err{};
  int status = 0;
};

TEST(RepoSetDefault, WritesOnlyTheDefaultRepository) {
  // Holds a URL, token and default so the cases can show that only default_repo changes.
  const std::string stored = test::config_json("https://stored.example", "s3cret", "old/one");
  // A missing file is created with null server_url and token; QUARN_SERVER_URL and QUARN_TOKEN
  // apply to the run but are never written; "acme/w/x y" is stored as typed while "acme" and
  // "/widgets" are refused, leaving the file as it was or still absent.
  const std::vector<SetDefaultCase> cases = {
      {.name = "no file yet",
       .args = {"repo", "set-default", "acme/widgets"},
       .file_after = "{\n  \"server_url\": null,\n  \"token\": null,\n  \"default_repo\": "
                     "\"acme/widgets\"\n}",
       .out = "\u2713 Default repository set to acme/widgets\n"},
      {.name = "no file, overrides for this run are not written",
       .args = {"repo", "set-default", "acme/widgets"},
       .env = {{"QUARN_SERVER_URL", "https://env.example"}, {"QUARN_TOKEN", "env-token"}},
       .file_after = test::config_json(std::nullopt, std::nullopt, "acme/widgets"),
       .out = "\u2713 Default repository set to acme/widgets\n"},
      {.name = "stored values kept over the overrides",
       .args = {"repo", "set-default", "acme/w/x y"},
       .file = stored,
       .env = {{"QUARN_SERVER_URL", "https://env.example"}, {"QUARN_TOKEN", "env-token"}},
       .file_after = test::config_json("https://stored.example", "s3cret", "acme/w/x y"),
       .out = "\u2713 Default repository set to acme/w/x y\n"},
      {.name = "not in org/repo form: nothing written",
       .args = {"repo", "set-default", "acme"},
       .file = stored,
       .file_after = stored,
       .err = "Error: config I/O error: invalid repo format 'acme' \u2014 expected 'org/repo'\n",
       .status = 1},
      {.name = "not in org/repo form, no file: none created",
       .args = {"repo", "set-default", "/widgets"},
       .err =
           "Error: config I/O error: invalid repo format '/widgets' \u2014 expected 'org/repo'\n",
       .status = 1},
      {.name = "a broken file is reported and left alone",
       .args = {"repo", "set-default", "acme/widgets"},
       .file = "{\"token\": 5}",
       .file_after = "{\"token\": 5}",
       .err = "*",
       .status = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CliEnv env;
    if (c.file) {
      env.write_config_text(*c.file);
      // Set to 0644 first, so the 0600 check below shows the command sets the mode rather than
      // keeping the old one.
      fs::permissions(env.config_path(), fs::perms(0644));
    }
    RunOptions opts;
    for (const auto& [k, v] : c.env) {
      if (v) opts.set(k, *v);
      else opts.unset(k);
    }

    const CliResult r = env.run(c.args, opts);
    EXPECT_EQ(r.status, c.status) << r;
    EXPECT_EQ(r.out, c.out);
    // "*" marks a case whose parse-error text is checked only by its start; rfind at position 0 is
    // a starts-with test.
    if (c.err == "*") {
      EXPECT_EQ(r.err.rfind("Error: config parse error: ", 0), 0u) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    // read_config gives nullopt when no file exists, matching file_after's nullopt.
    EXPECT_EQ(env.read_config(), c.file_after);
    // The mode is checked only when a file is expected and the run succeeded; the broken-file case
    // keeps its 0644.
    if (c.file_after && c.status == 0) {
      EXPECT_EQ(file_mode(env.config_path()), 0600u);
    }
  }
}

// After set-default the config keeps the URL and token and gains the default, and repo view with
// no REPO then requests that repository.
TEST(RepoSetDefault, TheNewDefaultIsUsed) {
  FakeForge forge;
  CliEnv env;
  env.write_config(forge.url(), "t0k", std::nullopt);
  forge.on("GET", "/api/v1/acme/widgets", Reply::json(200, R"({"slug":"widgets"})"));

  CliResult r = env.run({"repo", "set-default", "acme/widgets"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(env.read_config(), test::config_json(forge.url(), "t0k", "acme/widgets"));
  r = env.run({"repo", "view"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "\nacme/widgets\n");
}

// Exit status 2 with help on stderr and nothing on stdout; only the clone subcommand's description
// is looked for in the help.
TEST(RepoGroup, WithoutSubcommandShowsHelp) {
  CliEnv env;
  const CliResult r = env.run({"repo"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Clone a repository via SSH"), std::string::npos) << r;
}

}  // namespace
}  // namespace quarn
