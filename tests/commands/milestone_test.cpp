/*
 * Tests the milestone grammar through expect_parse_cases and direct parses, then tests
 * percent_shown, which turns an optional percentage into a whole number.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "commands/milestone.hpp"
#include "commands/mod.hpp"
#include "support/grammar_cases.hpp"

namespace quarn::commands::milestone {
namespace {

using Kind = ParseOutcome::Kind;

// View takes a string id such as "m-1" rather than a number. Repo is positional for list and an
// option for view, so "view 42 a/b" and "list --repo a/b" are both refused.
TEST(MilestoneGrammar, InputsAndRecords) {
  const std::vector<test::ParseCase> cases = {
      {{"milestone"}, Kind::Usage, "Milestone operations"},
      {{"milestone", "view", "--help"}, Kind::Help, "Milestone short ID or UUID"},
      {{"milestone", "view"}, Kind::Usage, "error:"},
      {{"milestone", "view", "42", "a/b"}, Kind::Usage, "error:"},
      {{"milestone", "list", "--repo", "a/b"}, Kind::Usage, "error:"},
  };
  test::expect_parse_cases(cases);

  ParseOutcome out = parse_arguments({"milestone", "list", "acme/web"});
  ASSERT_EQ(out.kind, Kind::Run) << out.text;
  EXPECT_EQ(std::get<List>(MilestoneArgs::from_arg_matches_mut(out.matches).command).repo,
            "acme/web");
  out = parse_arguments({"milestone", "view", "m-1", "--repo", "acme/web"});
  ASSERT_EQ(out.kind, Kind::Run) << out.text;
  auto view = std::get<View>(MilestoneArgs::from_arg_matches_mut(out.matches).command);
  EXPECT_EQ(view.id, "m-1");
  EXPECT_EQ(view.repo, "acme/web");
}

// An absent or negative percent shows as 0. Fractions are cut toward zero, so 99.9 becomes 99 and
// 0.5 becomes 0. There is no cap at 100, so 250.5 shows as 250. Values past 4294967295, such as
// 1e300, clamp to 4294967295, while 4294967294.9 becomes 4294967294.
TEST(MilestonePercent, ClampedAndCutTowardZero) {
  struct Case {
    std::optional<double> percent;
    std::uint32_t shown;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 0}, {99.9, 99},          {-3.0, 0},           {250.5, 250},
      {40.0, 40},        {0.5, 0},            {-0.5, 0},           {4294967295.0, 4294967295u},
      {1e300, 4294967295u}, {4294967294.9, 4294967294u},
  };
  for (const auto& c : cases) {
    // std::to_string labels each row, and "absent" stands for the empty optional.
    SCOPED_TRACE(c.percent ? std::to_string(*c.percent) : "absent");
    // Only the third field, the percent, is set, so this checks that the result depends on percent
    // alone.
    EXPECT_EQ(percent_shown(MilestoneProgress{std::nullopt, std::nullopt, c.percent}), c.shown);
  }
}

}  // namespace
}  // namespace quarn::commands::milestone
