// `quarn commit`: the commits of a branch or ref.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "commands/cli.hpp"
#include "record/record.hpp"
#include "utf8/utf8.hpp"

namespace quarn::commands::commit {

struct List {
  std::optional<std::string> repo;
  std::string ref_name;
  std::uint32_t limit = 20;
};

using CommitCommand = std::variant<List>;

struct CommitAuthor {
  std::optional<std::string> name;

  static constexpr auto schema() {
    return record::schema("CommitAuthor", record::field("name", &CommitAuthor::name));
  }
};

struct Commit {
  std::optional<std::string> oid;
  std::optional<std::string> message;
  std::optional<CommitAuthor> author;
  std::optional<std::string> time;

  static constexpr auto schema() {
    return record::schema("Commit", record::field("oid", &Commit::oid),
                          record::field("message", &Commit::message),
                          record::field("author", &Commit::author),
                          record::field("time", &Commit::time));
  }
};

// The SHA cell: "?" without an id, else its first 8 bytes (never splitting a character).
std::string short_oid(const std::optional<std::string>& oid);
// The first line of a message.
using utf8::first_line;

}  // namespace quarn::commands::commit

namespace quarn {

struct CommitArgs {
  commands::commit::CommitCommand command;

  static cli::Command augment_args(cli::Command cmd);
  static CommitArgs from_arg_matches_mut(const cli::Matches& matches);
};

}  // namespace quarn

namespace quarn::commands::commit {

void run(CommitArgs args);

void list(const List& args);

}  // namespace quarn::commands::commit
