// What a new user meets at the terminal when something is missing or mistyped:
// a usage error that names the argument and the closest real one, an error
// that says a repository is missing (not the login), and coloured tables whose
// columns still line up with their headers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/e2e_case.hpp"
#include "support/grammar_cases.hpp"
#include "utf8/utf8.hpp"

namespace quarn {
namespace {

using namespace test;
using namespace test::e2e;

struct Usage {
  std::vector<std::string> args;
  std::string error;  // the error, with its tip when there is one
  std::string usage;  // the start of the usage line of the command it was given to
};

// Each command line is refused with its error, the usage line and status 2,
// and nothing reaches the server.
void expect_usage_errors(const std::vector<Usage>& cases) {
  FakeForge forge;
  CliEnv env;
  env.write_config(forge.url(), "t0k", "acme/web");
  // Every case below runs against one shared fake forge and one environment whose config has a
  // token and a default repository, so each expected failure comes from the command line and not
  // from a missing login or repository.
  for (const auto& c : cases) {
    // The expected error labels any failing check, so a failure points to the case that broke.
    SCOPED_TRACE(c.error);
    const CliResult r = env.run(c.args);
    // Status 2 is the usage-error status here; the login and repository errors in the test further
    // down use 1.
    EXPECT_EQ(r.status, 2) << r;
    EXPECT_EQ(r.out, "");
    // The error, one blank line, then the start of the usage line, so an error printed for the
    // wrong command fails even when its text matches.
    EXPECT_TRUE(r.err.starts_with(c.error + "\n\n" + c.usage)) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n\nFor more information, try '--help'.\n")) << r.err;
    // When the expected error has a tip, the prefix check above already covers it; this branch
    // catches a tip that should not be printed at all, such as a suggestion offered for a word
    // with no expected match.
    if (c.error.find("tip:") == std::string::npos) {
      EXPECT_EQ(r.err.find("tip:"), std::string::npos) << r.err;
    }
  }
  // Checked once after the loop, so a request sent by any single case fails the test.
  EXPECT_EQ(forge.request_count(), 0u);
}

// Each case has the typed words, the error with its tip if any, and the usage prefix of the
// command level that rejected the word: a mistyped top-level word gets the program's own usage,
// and a nested one gets its parent's, such as the service level for the install typo.
TEST(Guidance, AMistypedSubcommandOrOptionNamesItselfAndTheClosestOne) {
  const std::vector<Usage> cases = {
      {{"isue", "list"},
       "error: unrecognized subcommand 'isue'\n\n  tip: a similar subcommand exists: 'issue'",
       "Usage: quarn [OPTIONS] SUBCOMMAND"},
      {{"issue", "lst", "acme/web"},
       "error: unrecognized subcommand 'lst'\n\n  tip: a similar subcommand exists: 'list'",
       "Usage: quarn issue "},
      {{"frobnicate"}, "error: unrecognized subcommand 'frobnicate'", "Usage: quarn "},
      {{"frob\x1b[2Jnicate"}, "error: unrecognized subcommand 'frob^[[2Jnicate'", "Usage: quarn "},
      {{"pr", "merge", "3", "--method", "squash"}, "error: unexpected argument '--method' found",
       "Usage: quarn pr merge "},
      {{"pr", "merge", "3", "--strategi", "squash"},
       "error: unexpected argument '--strategi' found\n\n"
       "  tip: a similar argument exists: '--strategy'",
       "Usage: quarn pr merge "},
      {{"issue", "create", "--titel", "Crash"},
       "error: unexpected argument '--titel' found\n\n  tip: a similar argument exists: '--title'",
       "Usage: quarn issue create "},
      {{"issue", "view", "3", "4"}, "error: unexpected argument '4' found",
       "Usage: quarn issue view "},
      {{"ci", "lst"},
       "error: unrecognized subcommand 'lst'\n\n  tip: a similar subcommand exists: 'list'",
       "Usage: quarn ci "},
      {{"ci", "list", "--limt", "5"},
       "error: unexpected argument '--limt' found\n\n  tip: a similar argument exists: '--limit'",
       "Usage: quarn ci list "},
      {{"requirement", "matrx"},
       "error: unrecognized subcommand 'matrx'\n\n  tip: a similar subcommand exists: 'matrix'",
       "Usage: quarn requirement "},
      {{"agent", "trigerr", "bot"},
       "error: unrecognized subcommand 'trigerr'\n\n  tip: a similar subcommand exists: 'trigger'",
       "Usage: quarn agent "},
      {{"runner", "service", "instal"},
       "error: unrecognized subcommand 'instal'\n\n  tip: a similar subcommand exists: 'install'",
       "Usage: quarn runner service "},
      {{"help", "isue"},
       "error: unrecognized subcommand 'isue'\n\n  tip: a similar subcommand exists: 'issue'",
       "Usage: quarn "},
      // Read in order: help or the version asked for after it changes nothing.
      {{"isue", "list", "--help"},
       "error: unrecognized subcommand 'isue'\n\n  tip: a similar subcommand exists: 'issue'",
       "Usage: quarn [OPTIONS] SUBCOMMAND"},
      {{"isue", "list", "-V"},
       "error: unrecognized subcommand 'isue'\n\n  tip: a similar subcommand exists: 'issue'",
       "Usage: quarn [OPTIONS] SUBCOMMAND"},
      {{"ci", "list", "--limit", "x"},
       "error: invalid value 'x' for '--limit <LIMIT>': expected a decimal u32 (0 to 4294967295)",
       "Usage: quarn ci list "},
  };
  expect_usage_errors(cases);
}

// A word that looks like an option is never an option's value: the option
// has none, and nothing is sent.
TEST(Guidance, AnOptionWithoutItsValueIsRefusedBeforeAnythingIsSent) {
  // Builds a case from the option as the error displays it, with its placeholder, and from the
  // command path; the trailing space keeps the usage prefix from also matching a longer command
  // name that starts the same way.
  auto missing = [](std::vector<std::string> args, const std::string& option,
                    const std::string& command) {
    return Usage{std::move(args),
                 "error: a value is required for '" + option + "' but none was supplied",
                 "Usage: quarn " + command + " "};
  };
  // In every case the word after the option starts with a dash, including a lone double dash, the
  // short help and version flags and an unknown short flag; each one must produce the
  // missing-value error and must not be used as the value.
  expect_usage_errors({
      missing({"release", "create", "--tag", "v2.0", "--body", "--prerelease"}, "--body <BODY>",
              "release create"),
      missing({"release", "create", "--tag", "--draft"}, "--tag <TAG>", "release create"),
      missing({"requirement", "update", "REQ-1", "--description", "--title"},
              "--description <DESCRIPTION>", "requirement update"),
      missing({"ci", "run", "acme/web", "--branch", "--sha"}, "--branch <BRANCH>", "ci run"),
      missing({"ci", "set-secret", "--name", "T", "--env", "--value", "s3cr3t"}, "--env <ENV>",
              "ci set-secret"),
      missing({"ci", "list", "--status", "--limit", "5"}, "--status <STATUS>", "ci list"),
      missing({"ci", "list", "--limit"}, "--limit <LIMIT>", "ci list"),
      missing({"issue", "create", "--title", "--", "x"}, "--title <TITLE>", "issue create"),
      missing({"pr", "create", "--title", "T", "--base", "-h"}, "--base <BASE>", "pr create"),
      missing({"label", "create", "--name", "bug", "--color", "--description", "d"},
              "--color <COLOR>", "label create"),
      missing({"deploy", "create", "--env", "prod", "--deploy-ref", "--description", "d"},
              "--deploy-ref <ref>", "deploy create"),
      missing({"agent", "trigger", "bot", "--prompt", "--help"}, "--prompt <PROMPT>",
              "agent trigger"),
      missing({"repo", "create", "--name", "--org", "acme"}, "--name <NAME>", "repo create"),
      missing({"commit", "list", "--ref-name", "--limit", "1"}, "--ref-name <REF_NAME>",
              "commit list"),
      missing({"ssh-key", "add", "--name", "k", "--key-file", "-V"}, "--key-file <KEY_FILE>",
              "ssh-key add"),
      missing({"auth", "login", "--url", "--token", "t"}, "--url <URL>", "auth login"),
      missing({"runner", "configure", "--url", "--token", "t"}, "--url <URL>", "runner configure"),
      missing({"runner", "configure", "--url", "u", "--parallel", "-x"}, "--parallel <PARALLEL>",
              "runner configure"),
  });
}

// Whatever is wrong with the command line, the secret's value is never shown.
TEST(Guidance, NoUsageErrorOfSetSecretShowsTheValue) {
  // The value appears here in separate and joined form, after a typo of the option name or its own
  // name, twice, with a byte that is not valid UTF-8 appended, before the subcommand, under a
  // command that has no such option, and after help.
  const std::vector<std::vector<std::string>> lines = {
      {"ci", "set-secret", "--name", "T", "--env", "--value", "s3cr3t"},
      {"ci", "set-secret", "--value", "s3cr3t", "--name"},
      {"ci", "set-secret", "--value", "s3cr3t"},
      {"ci", "set-secret", "--name", "T", "--value", "s3cr3t", "--value", "s3cr3t"},
      {"ci", "set-secret", "--name", "T", "--value", "s3cr3t", "--nmae", "U"},
      {"ci", "set-secret", "--name", "T", "--value", "s3cr3t", "--format", "json"},
      {"ci", "set-secret", "--name", "T", "--value", "s3cr3t", "--env"},
      {"ci", "set-secret", "--name", "T", "--value=s3cr3t", "--repo"},
      {"ci", "set-secret", "--name", "T", "--valeu=s3cr3t"},
      {"ci", "set-secret", "--name", "T", "--value", std::string("s3cr3t\xff")},
      {"ci", "--value", "s3cr3t", "set-secret", "--name", "T"},
      {"ci", "delete-secret", "--name", "T", "--value", "s3cr3t"},
      {"help", "ci", "set-secret", "--value=s3cr3t"},
  };
  FakeForge forge;
  CliEnv env;
  env.write_config(forge.url(), "t0k", "acme/web");
  for (const auto& args : lines) {
    SCOPED_TRACE(shown(args));
    const CliResult r = env.run(args);
    EXPECT_EQ(r.status, 2) << r;
    // A plain substring search on both streams, so any printed form that still contains the secret
    // text fails, whether it is quoted, escaped or truncated after the secret.
    EXPECT_EQ(r.out.find("s3cr3t"), std::string::npos) << r;
    EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos) << r;
  }
  // Every line must also be refused before a request is made.
  EXPECT_EQ(forge.request_count(), 0u);
}

// Covers listing and viewing commands as well as repository creation; all of them need a
// repository and must not report a login problem.
TEST(Guidance, ALoggedInUserWithoutARepositoryIsToldSo) {
  // Logged in, outside any git working copy, no default repository.
  auto missing = [](std::vector<std::string> args) {
    Case c;
    // The case name uses the first two words, so each call below passes at least two.
    c.name = args[0] + " " + args[1];
    c.args = std::move(args);
    c.err = kNoRepository;
    c.status = 1;
    return c;
  };
  std::vector<Case> cases = {
      missing({"issue", "list"}),
      missing({"issue", "view", "3"}),
      missing({"pr", "list"}),
      missing({"label", "list"}),
      missing({"board", "list"}),
      missing({"milestone", "list"}),
      missing({"commit", "list"}),
      missing({"branch", "list"}),
      missing({"ci", "list"}),
      missing({"repo", "view"}),
      missing({"repo", "create", "--name", "w"}),
      missing({"agent", "list"}),
  };
  // A missing login is still reported as such, before the repository.
  cases.push_back({.name = "not logged in either",
                   .args = {"issue", "list"},
                   .err = kNotLoggedIn,
                   .status = 1,
                   .logged_in = false});
  // The login case appears last with the same words as the first case, so what changes the error
  // is only that the user is logged out.
  run_cases(cases);
}

// The text without our escape sequences.
std::string plain(const std::string& text) {
  // Only escape sequences that end in 'm' (colour and style codes) are expected in the output
  // these tests strip.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b') {
      // Skips from the escape byte to its closing 'm'; the loop's increment then steps past the
      // 'm', so "\x1b[1m#\x1b[0m" leaves "#".
      i = text.find('m', i);
      continue;
    }
    out += text[i];
  }
  return out;
}

// The character position of `cell` in the line, searched from `from` bytes on.
std::size_t column_of(const std::string& line, const std::string& cell, std::size_t& from) {
  // Searching from the end of the previous cell finds the cells left to right, so a cell's text
  // that also occurs earlier on the line is not matched at the earlier spot.
  const std::size_t at = line.find(cell, from);
  EXPECT_NE(at, std::string::npos) << "'" << cell << "' in '" << line << "'";
  // After a failed expectation, 0 is returned and `from` is left unchanged, so the rest of the row
  // is still checked.
  if (at == std::string::npos) return 0;
  from = at + cell.size();
  // Counts characters and not bytes: in the row with "Más" the 'á' takes two bytes, so the byte
  // offset of the next cell is one more than its character column, and only the character count
  // can match the header's column.
  return utf8::char_count(std::string_view(line).substr(0, at));
}

TEST(Guidance, ColouredTablesLineUpWithTheirHeaders) {
  // `route` holds the method, a space and the path; `rows` has no empty cells because an empty
  // string would be found at `from` itself and would not test its column.
  struct Table {
    std::vector<std::string> args;
    std::string route;
    std::string reply;
    std::vector<std::string> headers;
    std::vector<std::vector<std::string>> rows;  // the cells as seen, none empty
  };
  const std::vector<Table> cases = {
      {{"issue", "list", "acme/web"},
       "GET /api/v1/acme/web/issues",
       R"({"issues":[{"number":1,"title":"Crash on start","state":"open","author":{"username":"ann"},)"
       R"("labels":[{"name":"bug"}]},{"number":22,"title":"Docs","state":"closed",)"
       R"("author":{"username":"bo"},"labels":[{"name":"docs"}]},{"number":3,"title":"Más","state":"Triage",)"
       R"("author":{"username":"cy"},"labels":[{"name":"ui"}]}]})",
       {"#", "TITLE", "STATE", "AUTHOR", "LABELS"},
       {{"#1", "Crash on start", "open", "ann", "bug"},
        {"#22", "Docs", "closed", "bo", "docs"},
        {"#3", "Más", "Triage", "cy", "ui"}}},
      {{"pr", "list", "acme/web", "--state", "all"},
       "GET /api/v1/acme/web/pulls",
       R"({"pull_requests":[{"number":5,"title":"Fix","state":"merged","author":{"username":"ann"},)"
       R"("base_branch":"main","head_branch":"fix"},{"number":6,"title":"Try","state":"draft",)"
       R"("author":{"username":"bo"},"base_branch":"main","head_branch":"wip"}]})",
       {"#", "TITLE", "STATE", "AUTHOR", "BRANCHES"},
       {{"#5", "Fix", "merged", "ann", "main \u2190 fix"}, {"#6", "Try", "draft", "bo", "main \u2190 wip"}}},
      {{"ci", "list", "acme/web"},
       "GET /api/v1/acme/web/ci/runs",
       R"({"ci_runs":[{"short_id":"r1","status":"running","branch":"main","commit_sha":"abcdef0123",)"
       R"("duration_seconds":12,"inserted_at":"2024-05-06T07:08:09Z"},{"short_id":"r2","status":"failed",)"
       R"("branch":"dev","commit_sha":"0123456789","duration_seconds":3,"inserted_at":"2024-05-07T07:08:09Z"}]})",
       {"ID", "STATUS", "BRANCH", "SHA"},
       {{"r1", "running", "main", "abcdef01"}, {"r2", "failed", "dev", "01234567"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    FakeForge forge;
    CliEnv env;
    // No default repository is set, because each command names its repository.
    env.write_config(forge.url(), "t0k", std::nullopt);
    // Drops the four characters "GET " to get the path the forge should answer.
    forge.on("GET", c.route.substr(4), Reply::json(200, c.reply));
    // Colour is forced, so the escape codes appear in captured output, and the check below fails
    // the case if they are missing; without colour the test would not cover alignment with
    // escapes.
    const CliResult r = env.run(c.args, RunOptions().with_colour().set("CLICOLOR_FORCE", "1"));
    ASSERT_EQ(r.status, 0) << r;
    ASSERT_NE(r.out.find("\x1b["), std::string::npos) << "colours are on";

    std::vector<std::string> lines;
    // Splits the output at each newline and removes the escape codes from every line, so columns
    // are measured on the visible text.
    for (std::size_t at = 0; at < r.out.size();) {
      const std::size_t end = r.out.find('\n', at);
      lines.push_back(plain(r.out.substr(at, end - at)));
      at = end + 1;
    }
    // The header line is the one after the section title; the rows follow.
    ASSERT_GE(lines.size(), 3 + c.rows.size()) << r.out;
    const std::string& header_line = lines[2];
    std::vector<std::size_t> columns;
    std::size_t from = 0;
    // Header columns are measured once, left to right, and every row is then compared against
    // them.
    for (const auto& h : c.headers) columns.push_back(column_of(header_line, h, from));
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      const std::string& row_line = lines[3 + i];
      // Each row is searched again from its own start.
      from = 0;
      // Bounded by both sizes, so a row with more cells than headers never reads past `columns`.
      for (std::size_t k = 0; k < c.rows[i].size() && k < columns.size(); ++k) {
        EXPECT_EQ(column_of(row_line, c.rows[i][k], from), columns[k])
            << "column " << c.headers[k] << "\n" << header_line << "\n" << row_line;
      }
    }
  }
}

}  // namespace
}  // namespace quarn
