/*
 * Checks the `ci` command group from two sides: how argument vectors parse into records, and how
 * JSON texts decode into run and job records. The grammar tests feed arguments to parse_arguments,
 * require a Run outcome, and compare the record that CiArgs::from_arg_matches_mut builds with the
 * expected CiCommand variant. Refused inputs and help fragments go through the shared
 * expect_parse_cases helper, which checks the outcome kind and a text fragment. The decoding tests
 * hand expect_decode_cases JSON texts, each with either the record expected or the exact error
 * text, covering both the object form and the ten-element array form.
 */
#include "commands/ci.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/mod.hpp"
#include "support/decode_cases.hpp"
#include "support/grammar_cases.hpp"

namespace quarn::commands::ci {
namespace {

using Kind = ParseOutcome::Kind;
using nlohmann::json;
using test::shown;

// Each case pairs an argument vector with the whole record it must produce, so defaults are pinned
// too: bare `ci list` yields limit 20 with both filters absent. An explicitly empty value such as
// `view ""` or `--env ""` stays an empty string and does not become absent.
TEST(CiGrammar, EverySubcommandBuildsItsRecord) {
  struct Case {
    std::vector<std::string> args;
    CiCommand expected;
  };
  // The limit accepts both ends of the u32 range, 0 and 4294967295, and the status filter is free
  // text that is never checked against a list of states.
  const std::vector<Case> cases = {
      {{"ci", "list"}, List{std::nullopt, std::nullopt, 20}},
      {{"ci", "list", "a/b", "--status", "running", "--limit", "5"}, List{"a/b", "running", 5}},
      {{"ci", "list", "--limit", "0"}, List{std::nullopt, std::nullopt, 0}},
      {{"ci", "list", "--limit", "4294967295"}, List{std::nullopt, std::nullopt, 4294967295u}},
      {{"ci", "list", "--status", "Whatever it is"}, List{std::nullopt, "Whatever it is", 20}},
      {{"ci", "view", "r1"}, View{"r1", std::nullopt}},
      {{"ci", "view", "", "--repo", "a/b"}, View{"", "a/b"}},
      {{"ci", "run"}, ci::Run{std::nullopt, std::nullopt, std::nullopt}},
      {{"ci", "run", "a/b", "--sha", "abc", "--branch", "main"}, ci::Run{"a/b", "abc", "main"}},
      {{"ci", "job-view", "j1"}, JobView{"j1", false, std::nullopt}},
      {{"ci", "job-view", "j1", "--no-follow", "--repo", "a/b"}, JobView{"j1", true, "a/b"}},
      // A word after the flag is no value of it: it is the identifier.
      {{"ci", "job-view", "--no-follow", "j2"}, JobView{"j2", true, std::nullopt}},
      {{"ci", "cancel", "5"}, Cancel{"5", std::nullopt}},
      {{"ci", "secrets"}, Secrets{std::nullopt}},
      {{"ci", "secrets", "a/b"}, Secrets{"a/b"}},
      {{"ci", "set-secret", "--name", "N", "--value", "V"},
       SetSecret{"N", "V", std::nullopt, std::nullopt}},
      {{"ci", "set-secret", "--name", "N", "--value", "", "--env", "", "--repo", "a/b"},
       SetSecret{"N", "", "", "a/b"}},
      {{"ci", "delete-secret", "--name", "N"}, DeleteSecret{"N", std::nullopt}},
  };
  // SCOPED_TRACE labels any failure with the argument vector; it is printed as the test helper
  // `shown` renders it.
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.args));
    ParseOutcome out = parse_arguments(c.args);
    // ASSERT returns from the whole test on the first refused case, printing the parser's text, so
    // from_arg_matches_mut never reads matches from a refused parse.
    ASSERT_EQ(out.kind, Kind::Run) << out.text;
    // The whole variant is compared at once, so a wrong alternative or a wrong field in the right
    // alternative both fail here.
    EXPECT_EQ(CiArgs::from_arg_matches_mut(out.matches).command, c.expected);
  }
}

// Each row needs a Usage or Help outcome whose text contains the fragment. `ci` alone prints the
// group's help as a usage error, and one past the u32 maximum is refused with a message naming
// `--limit`. list, run and secrets take the repository only as a positional, so `--repo` is
// refused there. view, job-view and cancel refuse a second positional, and `--no-follow` takes no
// `=value`. The help rows pin the value names shown, such as `--limit LIMIT`.
TEST(CiGrammar, RefusedInputs) {
  const std::vector<test::ParseCase> cases = {
      {{"ci"}, Kind::Usage, "CI pipeline operations"},
      {{"ci", "frob"}, Kind::Usage, "error:"},
      {{"ci", "list", "--limit", "4294967296"}, Kind::Usage, "--limit"},
      {{"ci", "list", "--limit", "-1"}, Kind::Usage, "error:"},
      {{"ci", "list", "--limit", "ten"}, Kind::Usage, "error:"},
      {{"ci", "list", "--limit", "1.5"}, Kind::Usage, "error:"},
      {{"ci", "list", "--limit", ""}, Kind::Usage, "error:"},
      {{"ci", "list", "--repo", "a/b"}, Kind::Usage, "error:"},
      {{"ci", "run", "--repo", "a/b"}, Kind::Usage, "error:"},
      {{"ci", "secrets", "--repo", "a/b"}, Kind::Usage, "error:"},
      {{"ci", "view"}, Kind::Usage, "error:"},
      {{"ci", "job-view"}, Kind::Usage, "error:"},
      {{"ci", "cancel"}, Kind::Usage, "error:"},
      {{"ci", "view", "1", "a/b"}, Kind::Usage, "error:"},
      {{"ci", "job-view", "1", "a/b"}, Kind::Usage, "error:"},
      {{"ci", "cancel", "1", "a/b"}, Kind::Usage, "error:"},
      {{"ci", "job-view", "1", "--no-follow=yes"}, Kind::Usage, "error:"},
      {{"ci", "set-secret", "--value", "V"}, Kind::Usage, "error:"},
      {{"ci", "set-secret", "--name", "N"}, Kind::Usage, "error:"},
      {{"ci", "set-secret", "--name", "N", "--value", "V", "a/b"}, Kind::Usage, "error:"},
      {{"ci", "delete-secret"}, Kind::Usage, "error:"},
      {{"ci", "delete-secret", "--name", "N", "a/b"}, Kind::Usage, "error:"},
      {{"ci", "delete-secret", "--name", "N", "--value", "V"}, Kind::Usage, "error:"},
      {{"ci", "list", "--help"}, Kind::Help, "Filter by status: queued, running, passed, failed"},
      {{"ci", "list", "--help"}, Kind::Help, "--limit LIMIT"},
      {{"ci", "list", "--help"}, Kind::Help, "Repository (org/repo)"},
      {{"ci", "view", "--help"}, Kind::Help, "Run short ID or UUID"},
      {{"ci", "run", "--help"}, Kind::Help, "Commit SHA to build"},
      {{"ci", "run", "--help"}, Kind::Help, "--branch BRANCH"},
      {{"ci", "job-view", "--help"}, Kind::Help, "Job short ID or UUID"},
      {{"ci", "job-view", "--help"}, Kind::Help,
       "Don't follow running jobs, just dump existing logs"},
      {{"ci", "set-secret", "--help"}, Kind::Help, "Environment scope (optional)"},
      {{"ci", "set-secret", "--help"}, Kind::Help, "--value VALUE"},
      {{"ci", "delete-secret", "--help"}, Kind::Help, "Secret name"},
  };
  // The one-argument form checks the rows against the application's own grammar; the parser tests
  // in grammar_test pass their own tree instead.
  test::expect_parse_cases(cases);
}

// Three ways a set-secret line is refused: a repeated --value, a missing --name, and an extra
// positional. Each carries the secret value, and the usage error must not echo it. Only the prefix
// is searched, so a partial echo also fails.
TEST(CiGrammar, ARefusedSecretNeverAppearsInTheUsageError) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"ci", "set-secret", "--name", "N", "--value", "s3cr3t-v", "--value", "other"},
           {"ci", "set-secret", "--value", "s3cr3t-v"},
           {"ci", "set-secret", "--name", "N", "--value", "s3cr3t-v", "extra"},
       }) {
    SCOPED_TRACE(shown(args));
    ParseOutcome out = parse_arguments(args);
    EXPECT_EQ(out.kind, Kind::Usage);
    EXPECT_EQ(out.text.find("s3cr3t"), std::string::npos) << out.text;
  }
}

// The help must list exactly these eight subcommands with these descriptions in this order, so
// adding or reordering a subcommand means updating this list.
TEST(CiGrammar, HelpListsTheEightSubcommandsInOrder) {
  test::expect_subcommands_in_order({"ci", "--help"},
                                    {
                                        {"list", "List CI runs"},
                                        {"view", "View a CI run"},
                                        {"run", "Trigger a new CI run"},
                                        {"job-view", "View a CI job and stream its build logs"},
                                        {"cancel", "Cancel a running CI run"},
                                        {"secrets", "List CI secrets (names only, values hidden)"},
                                        {"set-secret", "Set a CI secret"},
                                        {"delete-secret", "Delete a CI secret"},
                                    });
}

// This alias only shortens the tables below; each DecodeCase row holds the JSON text, the record
// expected, and the error text, which is empty when decoding must succeed.
template <class R>
using Case = test::DecodeCase<R>;
using test::expect_decode_cases;

// The array form with every field null decodes to a default record. It serves both CiRun and
// CiJob, since each is decoded from ten positional elements.
const std::string kTenNulls = "[null,null,null,null,null,null,null,null,null,null]";

// The object form ignores unknown keys and keys that differ only in case or spacing, treats null
// as absent, and keeps the last of duplicate keys (`"a"` then `"b"` gives status b). The array
// form needs exactly ten elements in field order: shorter arrays report the expected length, and
// longer ones report "expected fewer elements". Errors in nested lists and jobs surface with the
// inner type's message.
TEST(CiRecords, RunDecodesBothFormsWithExactFailureTexts) {
  // `full` is expected from both an object and an array, which shows the two forms give the same
  // record. Its JSON duration 12 is an integer that decodes to the double 12.0, and its single job
  // has only a name set.
  const CiRun full{"uuid-1", "r1",   "passed", "abc", "main", "2024-05-01T10:20:30Z", 12.0, "ok",
                   std::vector<std::string>{"m1", "m2"},
                   std::vector<CiJob>{CiJob{.name = "build"}}};
  const std::vector<Case<CiRun>> cases = {
      {"{}", CiRun{}, ""},
      {R"({"Status":"x","status ":"y","other":[1,{"a":2}]})", CiRun{}, ""},
      {R"({"id":null,"short_id":null,"status":null,"commit_sha":null,"branch":null,)"
       R"("inserted_at":null,"duration_seconds":null,"validation_status":null,)"
       R"("validation_messages":null,"jobs":null})",
       CiRun{}, ""},
      {R"({"id":"uuid-1","short_id":"r1","status":"passed","commit_sha":"abc","branch":"main",)"
       R"("inserted_at":"2024-05-01T10:20:30Z","duration_seconds":12,"validation_status":"ok",)"
       R"("validation_messages":["m1","m2"],"jobs":[{"name":"build"}]})",
       full, ""},
      {R"(["uuid-1","r1","passed","abc","main","2024-05-01T10:20:30Z",12,"ok",["m1","m2"],)"
       R"([[null,null,"build",null,null,null,null,null,null,null]]])",
       full, ""},
      {kTenNulls, CiRun{}, ""},
      {R"({"status":"a","status":"b"})", CiRun{.status = "b"}, ""},
      {R"({"jobs":[]})", CiRun{.jobs = std::vector<CiJob>{}}, ""},
      {R"({"branch":"say \"hi\" \\"})", CiRun{.branch = "say \"hi\" \\"}, ""},
      {"null", {}, "invalid type: null, expected struct CiRun"},
      {"5", {}, "invalid type: integer `5`, expected struct CiRun"},
      {R"("r")", {}, "invalid type: string \"r\", expected struct CiRun"},
      {"[]", {}, "invalid length 0, expected struct CiRun with 10 elements"},
      {"[null,null,null]", {}, "invalid length 3, expected struct CiRun with 10 elements"},
      {"[null,null,null,null,null,null,null,null,null,null,null]", {},
       "invalid length 11, expected fewer elements in array"},
      {"[null,null,null,4,null,null,null,null,null,null,null]", {},
       "invalid type: integer `4`, expected a string"},
      {R"({"duration_seconds":"12"})", {}, "invalid type: string \"12\", expected f64"},
      {R"({"validation_messages":{}})", {}, "invalid type: map, expected a sequence"},
      {R"({"validation_messages":["a",3]})", {}, "invalid type: integer `3`, expected a string"},
      {R"({"validation_messages":[null]})", {}, "invalid type: null, expected a string"},
      {R"({"jobs":[null]})", {}, "invalid type: null, expected struct CiJob"},
      {R"({"jobs":"none"})", {}, "invalid type: string \"none\", expected a sequence"},
      {R"({"jobs":[{},{"exit_code":true}]})", {},
       "invalid type: boolean `true`, expected i32"},
      // Members are taken in ascending byte order: "branch" fails before "status".
      {R"({"status":1,"branch":2})", {}, "invalid type: integer `2`, expected a string"},
  };
  expect_decode_cases(cases);
}

// step_index is a u32 and exit_code an i32, so 4294967296, -1 and 2147483648 fail as invalid
// values. Floating-point numbers fail for integer fields even when whole (5.0, 5e0, and the
// message shows both as `5.0`), while an integer is accepted for the f64 duration. The runner is
// lenient: null is absent, an object gives its name and ignores other keys, a bare string becomes
// the name, and another type such as 5 yields an empty NamedText instead of an error.
TEST(CiRecords, JobDecodesNumbersAndTheRunnerAsTheServerSentThem) {
  // The minimum int is written as -2147483647 - 1 because the literal 2147483648 does not fit in
  // int, so negating it would not give an int expression.
  const std::vector<Case<CiJob>> cases = {
      {"{}", CiJob{}, ""},
      {kTenNulls, CiJob{}, ""},
      {R"({"step_index":0,"exit_code":-1})", CiJob{.step_index = 0u, .exit_code = -1}, ""},
      {R"({"step_index":4294967295})", CiJob{.step_index = 4294967295u}, ""},
      {R"({"exit_code":-2147483648})", CiJob{.exit_code = -2147483647 - 1}, ""},
      {R"({"duration_seconds":12})", CiJob{.duration_seconds = 12.0}, ""},
      {R"({"runner":null})", CiJob{}, ""},
      {R"({"runner":{"name":"r1","id":2}})", CiJob{.runner = record::NamedText{"r1"}}, ""},
      {R"({"runner":5})", CiJob{.runner = record::NamedText{}}, ""},
      {R"({"runner":"r2"})", CiJob{.runner = record::NamedText{"r2"}}, ""},
      {"[]", {}, "invalid length 0, expected struct CiJob with 10 elements"},
      {"true", {}, "invalid type: boolean `true`, expected struct CiJob"},
      {R"({"step_index":4294967296})", {}, "invalid value: integer `4294967296`, expected u32"},
      {R"({"step_index":-1})", {}, "invalid value: integer `-1`, expected u32"},
      {R"({"step_index":2.5})", {}, "invalid type: floating point `2.5`, expected u32"},
      {R"({"step_index":5.0})", {}, "invalid type: floating point `5.0`, expected u32"},
      {R"({"step_index":5e0})", {}, "invalid type: floating point `5.0`, expected u32"},
      {R"({"exit_code":2147483648})", {}, "invalid value: integer `2147483648`, expected i32"},
      {R"({"exit_code":true})", {}, "invalid type: boolean `true`, expected i32"},
      {R"({"exit_code":"0"})", {}, "invalid type: string \"0\", expected i32"},
      {R"({"name":3})", {}, "invalid type: integer `3`, expected a string"},
  };
  expect_decode_cases(cases);
}

}  // namespace
}  // namespace quarn::commands::ci
