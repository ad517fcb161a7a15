// `quarn milestone`: a repository's milestones and their progress.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "commands/cli.hpp"
#include "record/record.hpp"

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

  static constexpr auto schema() {
    return record::schema("MilestoneProgress", record::field("open", &MilestoneProgress::open),
                          record::field("closed", &MilestoneProgress::closed),
                          record::field("percent", &MilestoneProgress::percent));
  }
};

struct Milestone {
  std::optional<std::string> short_id;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> state;
  std::optional<std::string> due_date;
  std::optional<MilestoneProgress> progress;

  static constexpr auto schema() {
    return record::schema("Milestone", record::field("short_id", &Milestone::short_id),
                          record::field("title", &Milestone::title),
                          record::field("description", &Milestone::description),
                          record::field("state", &Milestone::state),
                          record::field("due_date", &Milestone::due_date),
                          record::field("progress", &Milestone::progress));
  }
};

// The completion percentage as shown: absent is 0, clamped to 0..4294967295,
// the fraction dropped.
std::uint32_t percent_shown(const MilestoneProgress& progress);

// The milestone of a view reply: the member "milestone" when it reads as one,
// else the reply itself, else a record with nothing in it.
Milestone milestone_of_reply(const json::Value& reply);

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

void list(const List& args);
void view(const View& args);

}  // namespace quarn::commands::milestone
