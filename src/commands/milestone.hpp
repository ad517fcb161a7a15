// `quarn milestone`: a repository's milestones and their progress.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "commands/cli.hpp"

namespace quarn::commands::milestone {

struct List {
  std::optional<std::string> repo;
};
struct View {
  std::string id;
  std::optional<std::string> repo;
};

using MilestoneCommand = std::variant<List, View>;

struct MilestoneProgress {
  std::optional<std::uint32_t> open;
  std::optional<std::uint32_t> closed;
  std::optional<double> percent;
};

struct Milestone {
  std::optional<std::string> short_id;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> state;
  std::optional<std::string> due_date;
  std::optional<MilestoneProgress> progress;
};

// The completion percentage as shown: absent is 0, clamped to 0..4294967295,
// the fraction dropped.
std::uint32_t percent_shown(const MilestoneProgress& progress);

}  // namespace quarn::commands::milestone

namespace quarn {

struct MilestoneArgs {
  commands::milestone::MilestoneCommand command;

  static cli::Command augment_args(cli::Command cmd);
  static MilestoneArgs from_arg_matches_mut(const cli::Matches& matches);
};

}  // namespace quarn

namespace quarn::commands::milestone {

void run(MilestoneArgs args);

}  // namespace quarn::commands::milestone
