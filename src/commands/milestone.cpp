#include "commands/milestone.hpp"

#include <cmath>

#include "errors.hpp"

namespace quarn {

cli::Command MilestoneArgs::augment_args(cli::Command cmd) {
  cmd.subcommands = {
      {"list", "List milestones",
       {cli::optional_positional("repo", "REPO", "Repository (org/repo)")}, {}},
      {"view", "View milestone details",
       {cli::positional("id", "ID", "Milestone short ID or UUID"),
        cli::option("repo", "REPO", "Repository (org/repo)")},
       {}},
  };
  return cmd;
}

MilestoneArgs MilestoneArgs::from_arg_matches_mut(const cli::Matches& m) {
  using namespace commands::milestone;
  if (m.path.at(0) == "list") return {List{m.text("repo")}};
  return {View{m.value("id"), m.text("repo")}};
}

}  // namespace quarn

namespace quarn::commands::milestone {

std::uint32_t percent_shown(const MilestoneProgress& progress) {
  double p = progress.percent.value_or(0.0);
  if (std::isnan(p) || p <= 0.0) return 0;
  if (p >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(p);  // toward zero
}

void run(MilestoneArgs) { throw Error("milestone is not available yet"); }

}  // namespace quarn::commands::milestone
