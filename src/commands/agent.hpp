// `quarn agent`: the AI agents of a repository, their runs (sessions) with
// their transcripts, and the approval or rejection of a session's pending
// action. Replies are read as plain JSON, member by member where shown.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "commands/cli.hpp"

namespace quarn::commands::agent {

struct List {
  std::optional<std::string> repo;
};
struct View {
  std::string name;
  std::optional<std::string> repo;
};
struct Trigger {
  std::string name;
  std::optional<std::string> repo;
  std::optional<std::string> prompt;
};
struct Sessions {
  std::string name;
  std::optional<std::string> repo;
};
struct Session {
  std::string id;
  std::optional<std::string> repo;
};
struct Approve {
  std::string id;
  std::optional<std::string> repo;
};
struct Reject {
  std::string id;
  std::optional<std::string> repo;
};

using AgentCommand = std::variant<List, View, Trigger, Sessions, Session, Approve, Reject>;

}  // namespace quarn::commands::agent

namespace quarn {

struct AgentArgs {
  commands::agent::AgentCommand command;

  static cli::Command augment_args(cli::Command cmd);
  static AgentArgs from_arg_matches_mut(const cli::Matches& matches);
};

}  // namespace quarn

namespace quarn::commands::agent {

void run(AgentArgs args);

void list(const List& args);
void view(const View& args);
void trigger(const Trigger& args);
void sessions(const Sessions& args);
void session(const Session& args);
void approve(const Approve& args);
void reject(const Reject& args);

}  // namespace quarn::commands::agent
