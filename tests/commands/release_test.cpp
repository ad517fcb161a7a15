/*
 * Tests three pieces of the release code: its command-line grammar, the format_size helper, and
 * JSON decoding of Release, ReleaseAuthor and Asset. Grammar rows either build a ReleaseCommand
 * that is compared with an expected record, or are checked by outcome kind and an output
 * substring. Decode rows, given as DecodeCase, pair JSON text with either the expected value or
 * the expected error message. They show that each record decodes both from an object keyed by
 * field name and from a positional array.
 */
#include "commands/release.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/mod.hpp"
#include "record/record.hpp"
#include "support/decode_cases.hpp"
#include "support/grammar_cases.hpp"

namespace quarn {
namespace {

using namespace commands::release;
using Kind = ParseOutcome::Kind;
using test::DecodeCase;
using test::shown;

// List --format maps to OutputFormat and defaults to Table. On create, --prerelease and --draft
// are bare flags that default to false, while on update they take explicit true or false values
// and stay absent when omitted. Title on create is optional, and an empty title counts as present.
// Tags and file names such as "v1#2", "v2&b" and "../x y" are kept verbatim. Upload accepts
// "no/such/file", so the parse does not look at the file system.
TEST(ReleaseGrammar, EverySubcommandBuildsItsRecord) {
  struct Case {
    std::vector<std::string> args;
    ReleaseCommand expected;
  };
  const std::vector<Case> cases = {
      {{"release", "list"}, List{std::nullopt, OutputFormat::Table}},
      {{"release", "list", "acme/web", "--format", "json"}, List{"acme/web", OutputFormat::Json}},
      {{"release", "list", "--format", "table"}, List{std::nullopt, OutputFormat::Table}},
      {{"release", "view", "v1"}, View{"v1", std::nullopt}},
      {{"release", "view", "v1#2", "--repo", "a/b"}, View{"v1#2", "a/b"}},
      {{"release", "create", "--tag", "v1"}, Create{std::nullopt, "v1", std::nullopt, "", false, false}},
      {{"release", "create", "--tag", "v1", "--title", "", "--body", "notes", "--prerelease",
        "--draft", "--repo", "a/b"},
       Create{"a/b", "v1", "", "notes", true, true}},
      {{"release", "delete", "v1"}, Delete{"v1", std::nullopt}},
      {{"release", "update", "v1"},
       Update{"v1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {{"release", "update", "v1", "--draft", "false"},
       Update{"v1", std::nullopt, std::nullopt, false, std::nullopt, std::nullopt}},
      {{"release", "update", "v1", "--title", "T", "--body", "", "--draft", "true",
        "--prerelease", "false", "--repo", "a/b"},
       Update{"v1", "T", "", true, false, "a/b"}},
      {{"release", "publish", "v1", "--repo", "a/b"}, Publish{"v1", "a/b"}},
      {{"release", "upload", "v1", "dist/app.tar.gz"},
       Upload{"v1", "dist/app.tar.gz", std::nullopt, std::nullopt}},
      {{"release", "upload", "v1", "no/such/file", "--name", "../x y", "--repo", "a/b"},
       Upload{"v1", "no/such/file", "../x y", "a/b"}},
      {{"release", "download", "v1", "app.tar.gz"},
       Download{"v1", "app.tar.gz", std::nullopt, std::nullopt}},
      {{"release", "download", "v1", "app.tar.gz", "--output", "/tmp/x", "--repo", "a/b"},
       Download{"v1", "app.tar.gz", "/tmp/x", "a/b"}},
      {{"release", "assets", "v1"}, Assets{"v1", std::nullopt}},
      {{"release", "delete-asset", "v1", "ab12"}, DeleteAsset{"v1", "ab12", std::nullopt}},
      {{"release", "changelog", "v1 a", "v2&b", "--repo", "a/b"}, Changelog{"v1 a", "v2&b", "a/b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.args));
    ParseOutcome out = parse_arguments(c.args);
    ASSERT_EQ(out.kind, Kind::Run) << out.text;
    EXPECT_EQ(ReleaseArgs::from_arg_matches_mut(out.matches).command, c.expected);
  }
}

TEST(ReleaseGrammar, UsageErrorsAndHelp) {
  // This is the suffix expected when a format value is refused.
  const std::string possible_formats = "[possible values: table, json]";
  // This is the suffix expected when a boolean value is refused. The same text also appears in
  // update's help.
  const std::string possible_booleans = "[possible values: true, false]";
  // Format values are case-sensitive, so "JSON" is refused. For the near miss "jsn", the message
  // quotes 'json'. Create's bare flags take no value, so both "--prerelease true" and
  // "--draft=false" are refused. Update's flags need one of exactly true or false, so "True",
  // "yes", "1", "" and a missing value all fail. A missing positional names its value, as in TAG,
  // FILE and HEAD. Two rows share arguments so that separate fragments can be checked.
  test::expect_parse_cases({
      {{"release"}, Kind::Usage, "Generate changelog between two tags"},
      {{"release", "frob"}, Kind::Usage, "error:"},
      {{"release", "list", "--format", "JSON"}, Kind::Usage, possible_formats},
      {{"release", "list", "--format", "yaml"}, Kind::Usage, possible_formats},
      {{"release", "list", "--format", "jsn"}, Kind::Usage, "'json'"},
      {{"release", "list", "--repo", "a/b"}, Kind::Usage, "error:"},
      {{"release", "create"}, Kind::Usage, "error: --tag <TAG> is required"},
      {{"release", "create", "--tag", "v1", "--prerelease", "true"}, Kind::Usage, "error:"},
      {{"release", "create", "--tag", "v1", "--draft=false"}, Kind::Usage, "error:"},
      {{"release", "view"}, Kind::Usage, "TAG"},
      {{"release", "update", "v1", "--draft"}, Kind::Usage, "error:"},
      {{"release", "update", "v1", "--draft", "True"}, Kind::Usage, possible_booleans},
      {{"release", "update", "v1", "--prerelease", "yes"}, Kind::Usage, possible_booleans},
      {{"release", "update", "v1", "--prerelease", "1"}, Kind::Usage, possible_booleans},
      {{"release", "update", "v1", "--draft", ""}, Kind::Usage, possible_booleans},
      {{"release", "upload", "v1"}, Kind::Usage, "FILE"},
      {{"release", "download", "v1"}, Kind::Usage, "FILENAME"},
      {{"release", "delete-asset", "v1"}, Kind::Usage, "ASSET_ID"},
      {{"release", "changelog", "v1"}, Kind::Usage, "HEAD"},
      {{"release", "list", "--help"}, Kind::Help, "--format FORMAT"},
      {{"release", "list", "--help"}, Kind::Help, "Output format [possible values: table, json]"},
      {{"release", "update", "--help"}, Kind::Help, "Set draft flag [possible values: true, false]"},
      {{"release", "upload", "--help"}, Kind::Help, "Override filename (default: file's basename)"},
      {{"release", "download", "--help"}, Kind::Help, "Output path (default: current directory)"},
      {{"release", "delete-asset", "--help"}, Kind::Help, "Asset short ID"},
      {{"release", "create", "--help"}, Kind::Help, "Release body/notes"},
      {{"release", "update", "--help"}, Kind::Help, "--prerelease PRERELEASE"},
      {{"release", "changelog", "--help"}, Kind::Help, "Base tag (older)"},
  });
  // The group help lists these eleven subcommands in order. Its last description also appears in
  // the bare "release" usage text above.
  test::expect_subcommands_in_order({"release", "--help"}, {
      {"list", "List releases"},
      {"view", "View a release"},
      {"create", "Create a release"},
      {"delete", "Delete a release"},
      {"update", "Update a release"},
      {"publish", "Publish a draft release"},
      {"upload", "Upload an asset to a release"},
      {"download", "Download a release asset by filename"},
      {"assets", "List release assets"},
      {"delete-asset", "Delete a release asset"},
      {"changelog", "Generate changelog between two tags"},
  });
}

TEST(ReleaseFormatSize, OneDecimalTiesToEvenUnitChosenBeforeRounding) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},  // 1.25: the even digit
      {1536, "1.5 KB"},
      {1792, "1.8 KB"},  // 1.75: the even digit
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.0 GB"},
      {1099511627776, "1024.0 GB"},
      {18446744073709551615u, "17179869184.0 GB"},
  };
  for (const auto& [n, text] : cases) {
    SCOPED_TRACE(n);
    EXPECT_EQ(format_size(n), text);
  }
}

// An empty object decodes to a default Release. Unknown or differently cased keys such as
// "Tag_Name" are ignored, and explicit nulls count as absent. In object form the author may itself
// be the array ["alice"]. A seven-element array decodes, while six and ten elements are refused
// with length messages. For {"title":1,"body":2}, the message names body's 2. Nested failures
// surface as well, such as the third asset's integer id. Top-level null, boolean and integer are
// all refused.
TEST(ReleaseRecords, ReleaseObjectAndArrayForms) {
  // Constructor order is tag, title, body, prerelease, draft, inserted_at, then the three optional
  // fields. In seven all three optional fields are empty. full sets them, and its empty asset
  // vector is distinct from an absent one.
  Release seven{"v1", "T", "B", false, true, "2024", std::nullopt, std::nullopt, std::nullopt};
  Release full = seven;
  full.author = ReleaseAuthor{"alice"};
  full.short_id = "r1";
  full.assets = std::vector<Asset>{};
  const std::vector<DecodeCase<Release>> cases = {
      {R"({})", Release{}, ""},
      {R"({"Tag_Name":"x","other":[1,{}],"tag_name":null,"assets":null})", Release{}, ""},
      {R"({"tag_name":"v1","title":"T","body":"B","prerelease":false,"draft":true,"inserted_at":"2024",)"
       R"("author":["alice"],"short_id":"r1","assets":[]})",
       full, ""},
      {R"(["v1","T","B",false,true,"2024",null])", seven, ""},
      {R"(["v1","T","B",false,true,"2024",{"username":"alice"},"r1",[]])", full, ""},
      {R"(["v1","T","B",false,true,"2024"])", std::nullopt,
       "invalid length 6, expected struct Release with 9 elements"},
      {R"(["v1","T","B",false,true,"2024",null,null,null,1])", std::nullopt,
       "invalid length 10, expected fewer elements in array"},
      {R"({"prerelease":1})", std::nullopt, "invalid type: integer `1`, expected a boolean"},
      {R"({"title":1,"body":2})", std::nullopt, "invalid type: integer `2`, expected a string"},
      {R"({"author":7})", std::nullopt, "invalid type: integer `7`, expected struct ReleaseAuthor"},
      {R"({"assets":{}})", std::nullopt, "invalid type: map, expected a sequence"},
      {R"({"assets":[null]})", std::nullopt, "invalid type: null, expected struct Asset"},
      {R"({"assets":[{},{},{"id":5}]})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"(null)", std::nullopt, "invalid type: null, expected struct Release"},
      {R"(true)", std::nullopt, "invalid type: boolean `true`, expected struct Release"},
      {R"(3)", std::nullopt, "invalid type: integer `3`, expected struct Release"},
  };
  test::expect_decode_cases(cases);
}

// ReleaseAuthor needs exactly one array element, and zero or two are refused. Asset accepts an
// empty array as a default Asset and refuses eight elements. size_bytes must be an unsigned
// integer, so -1 and 1.5 both fail. The fifth Asset field accepts 18446744073709551615. Top-level
// strings are refused.
TEST(ReleaseRecords, AuthorAndAsset) {
  test::expect_decode_cases<ReleaseAuthor>({
      {R"({"username":null})", ReleaseAuthor{}, ""},
      {R"(["alice"])", ReleaseAuthor{"alice"}, ""},
      {R"([])", std::nullopt, "invalid length 0, expected struct ReleaseAuthor with 1 element"},
      {R"(["a","b"])", std::nullopt, "invalid length 2, expected fewer elements in array"},
  });
  // Only the first two fields are set, matching the two-element array ["a","s"].
  Asset some;
  some.id = "a";
  some.short_id = "s";
  test::expect_decode_cases<Asset>({
      {R"([])", Asset{}, ""},
      {R"(["a","s"])", some, ""},
      {R"(["a","s",null,null,null,null,null,null])", std::nullopt,
       "invalid length 8, expected fewer elements in array"},
      {R"({"size_bytes":-1})", std::nullopt, "invalid value: integer `-1`, expected u64"},
      {R"({"size_bytes":1.5})", std::nullopt, "invalid type: floating point `1.5`, expected u64"},
      {R"({"download_count":18446744073709551615})",
       Asset{std::nullopt, std::nullopt, std::nullopt, std::nullopt, 18446744073709551615u,
             std::nullopt, std::nullopt},
       ""},
      {R"({"size_bytes":"1","content_type":4})", std::nullopt,
       "invalid type: integer `4`, expected a string"},
      {R"("x")", std::nullopt, "invalid type: string \"x\", expected struct Asset"},
  });
}

}  // namespace
}  // namespace quarn
