// The `issue` command group: list, view, create, close, reopen and edit issues,
// their comments and assignees, and the repository's milestones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "commands/cli.hpp"

namespace quarn::commands::issue {

// Each subcommand is a plain record whose defaulted operator== compares every member in
// declaration order.
struct List {
  std::optional<std::string> repo;
  std::string state;
  // The limit is 30 when the record is built without one.
  std::uint32_t limit = 30;
  bool operator==(const List&) const = default;
};
struct View {
  std::uint32_t number = 0;
  std::optional<std::string> repo;
  bool operator==(const View&) const = default;
};
struct Create {
  std::optional<std::string> repo;
  std::string title;
  std::string body;
  bool operator==(const Create&) const = default;
};
struct Close {
  std::uint32_t number = 0;
  std::optional<std::string> repo;
  bool operator==(const Close&) const = default;
};
struct Reopen {
  std::uint32_t number = 0;
  std::optional<std::string> repo;
  bool operator==(const Reopen&) const = default;
};
struct Edit {
  std::uint32_t number = 0;
  std::optional<std::string> repo;
  // In Edit, nullopt means the field was not given, which is distinct from an empty string; Create
  // holds both as plain strings.
  std::optional<std::string> title;
  std::optional<std::string> body;
  bool operator==(const Edit&) const = default;
};
struct Comment {
  std::uint32_t number = 0;
  std::string body;
  std::optional<std::string> repo;
  bool operator==(const Comment&) const = default;
};
struct Comments {
  std::uint32_t number = 0;
  std::optional<std::string> repo;
  bool operator==(const Comments&) const = default;
};
struct Milestones {
  std::optional<std::string> repo;
  bool operator==(const Milestones&) const = default;
};
struct CreateMilestone {
  std::string title;
  // Only title is a plain string; description and due_date stay nullopt when not given.
  std::optional<std::string> description;
  std::optional<std::string> due_date;
  std::optional<std::string> repo;
  bool operator==(const CreateMilestone&) const = default;
};
struct Assign {
  std::uint32_t number = 0;
  std::string user_id;
  std::optional<std::string> repo;
  bool operator==(const Assign&) const = default;
};
struct Unassign {
  std::uint32_t number = 0;
  std::string user_id;
  std::optional<std::string> repo;
  bool operator==(const Unassign&) const = default;
};

// The subcommands, in the order of the group's help.
using IssueCommand = std::variant<List, View, Create, Close, Reopen, Edit, Comment, Comments,
                                  Milestones, CreateMilestone, Assign, Unassign>;

}  // namespace quarn::commands::issue

namespace quarn {

struct IssueArgs {
  // Holds exactly one subcommand record; the alternative it holds decides which handler run calls.
  commands::issue::IssueCommand command;

  // Receives a command whose name is already set by the top-level tree. The group's about text is
  // assigned after this returns, so any about set here is replaced.
  static cli::Command augment_args(cli::Command cmd);
  // Receives matches whose path starts at the subcommand name, with the group's own name already
  // dropped.
  static IssueArgs from_arg_matches_mut(const cli::Matches& matches);
};

}  // namespace quarn

namespace quarn::commands::issue {

// Runs the chosen subcommand; every failure propagates unchanged.
void run(IssueArgs args);

}  // namespace quarn::commands::issue
