/*
 * Declares the milestone list and view subcommands, maps parsed matches to a MilestoneCommand, and
 * fetches and prints milestones. run visits the variant. list fetches the repository's milestones
 * and shows a table with a progress percentage. view fetches one milestone by short ID or UUID and
 * prints its details and description. Both read the reply leniently: percent_shown turns a missing
 * or odd percent into a whole number, and milestone_of_reply accepts either a wrapped or a bare
 * record.
 */
#include "commands/milestone.hpp"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "client/client.hpp"
#include "config/config.hpp"
#include "output/output.hpp"
#include "record/record.hpp"

namespace quarn {

cli::Command MilestoneArgs::augment_args(cli::Command cmd) {
  cmd.subcommands = {
      {"list", "List milestones",
       {cli::repo_positional()}, {}},
      {"view", "View milestone details",
       {cli::positional("id", "ID", "Milestone short ID or UUID"),
        cli::repo_option()},
       {}},
  };
  return cmd;
}

MilestoneArgs MilestoneArgs::from_arg_matches_mut(const cli::Matches& m) {
  using namespace commands::milestone;
  // Only list is tested by name; every other path is read as View.
  if (m.path.at(0) == "list") return {List{m.text("repo")}};
  return {View{m.value("id"), m.text("repo")}};
}

}  // namespace quarn

namespace quarn::commands::milestone {

// Example: 66.7 shows as 66, while -5 and NaN show as 0 and 5e9 shows as 4294967295. The checks
// must come before the cast, because converting a NaN or out-of-range double to uint32_t is
// undefined behaviour.
std::uint32_t percent_shown(const MilestoneProgress& progress) {
  double p = progress.percent.value_or(0.0);
  if (std::isnan(p) || p <= 0.0) return 0;
  if (p >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(p);  // toward zero
}

Milestone milestone_of_reply(const json::Value& reply) {
  // A reply such as {"milestone": {...}} is unwrapped first. If that member fails to decode, the
  // whole reply is tried instead. If that fails too, an empty Milestone comes back, so view still
  // prints with "?" placeholders rather than failing.
  if (const std::optional<json::Value> inner = record::member(reply, "milestone")) {
    try {
      return record::decode<Milestone>(*inner);
    } catch (const record::DecodeError&) {
      // The reply may be the record itself, with "milestone" as a stray member.
    }
  }
  try {
    return record::decode<Milestone>(reply);
  } catch (const record::DecodeError&) {
    return Milestone{};
  }
}

void list(const List& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  const json::Document reply = client.get(http::path("/{}/{}/milestones", org, repo));

  // The header is printed before the empty check, so a repository with no milestones still shows
  // it above the info line.
  output::header(fmt::format("Milestones ({}/{})", org, repo));
  auto milestones = record::list_or_warn<Milestone>(reply, "milestones");
  if (milestones.empty()) {
    output::info("No milestones found.");
    return;
  }
  output::print_table({"ID", "TITLE", "STATE", "PROGRESS", "DUE"}, [&](const output::RowSink& add) {
    for (const Milestone& m : milestones) {
      add({output::safe_line(m.short_id.value_or("")), output::safe_line(m.title.value_or("")),
           output::colorize_status(output::safe_line(m.state.value_or("?"))),
           m.progress ? fmt::format("{}%", percent_shown(*m.progress)) : std::string(),
           output::safe_line(m.due_date.value_or(""))});
    }
  });
}

void view(const View& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  const json::Document reply = client.get(http::path("/{}/{}/milestones/{}", org, repo, args.id));
  const Milestone m = milestone_of_reply(reply);

  // Falls back to the id given on the command line when the reply has no short_id.
  output::header("Milestone " + (m.short_id ? output::safe_line(*m.short_id) : args.id));
  output::detail("Title", output::safe_line(m.title.value_or("?")));
  output::detail("State", output::colorize_status(output::safe_line(m.state.value_or("?"))));
  if (m.due_date) output::detail("Due", output::safe_line(*m.due_date));
  if (m.progress) {
    // Example: percent 42.9 with open 4 and closed 3 prints "42% (4 open, 3 closed)"; missing
    // counts print as 0.
    output::detail("Progress", fmt::format("{}% ({} open, {} closed)", percent_shown(*m.progress),
                                           m.progress->open.value_or(0),
                                           m.progress->closed.value_or(0)));
  }
  // An empty description is treated like a missing one, so no Description header appears.
  if (m.description && !m.description->empty()) {
    output::header("Description");
    output::PrintBuffer out;
    out.add_safe(*m.description);
    out.add("\n");
  }
}

void run(MilestoneArgs args) {
  std::visit(
      [](const auto& cmd) {
        // View takes the else branch, so a new alternative in MilestoneCommand needs its own
        // branch here.
        if constexpr (std::is_same_v<std::decay_t<decltype(cmd)>, List>) list(cmd);
        else view(cmd);
      },
      args.command);
}

}  // namespace quarn::commands::milestone
