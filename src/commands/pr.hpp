// The `pr` command group: list, view, open, close, reopen and merge pull
// requests, submit and list reviews, and put inline comments on them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "commands/cli.hpp"
#include "utf8/utf8.hpp"

namespace quarn::commands::pr {

struct List {
  std::optional<std::string> repo;
  std::string state;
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
  std::string base;
  std::optional<std::string> head;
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
struct Merge {
  std::uint32_t number = 0;
  std::optional<std::string> repo;
  std::string strategy;
  bool operator==(const Merge&) const = default;
};
struct Review {
  std::uint32_t number = 0;
  std::string action;
  std::string body;
  std::optional<std::string> repo;
  bool operator==(const Review&) const = default;
};
struct Reviews {
  std::uint32_t number = 0;
  std::optional<std::string> repo;
  bool operator==(const Reviews&) const = default;
};
// `pr comment`: an inline comment on one line of one file.
struct CommentCode {
  std::uint32_t number = 0;
  std::string file;
  std::uint32_t line = 0;
  std::string body;
  std::optional<std::string> repo;
  bool operator==(const CommentCode&) const = default;
};

// The subcommands, in the order of the group's help.
using PrCommand =
    std::variant<List, View, Create, Close, Reopen, Merge, Review, Reviews, CommentCode>;

}  // namespace quarn::commands::pr

namespace quarn {

struct PrArgs {
  commands::pr::PrCommand command;

  static cli::Command augment_args(cli::Command cmd);
  static PrArgs from_arg_matches_mut(const cli::Matches& matches);
};

}  // namespace quarn

namespace quarn::commands::pr {

// Runs the chosen subcommand; every failure propagates unchanged.
void run(PrArgs args);

// The verb of the success line of `pr review`, by exact comparison of the
// action: "Approved", "Requested changes on" or "Commented on".
const char* review_verb(const std::string& action);

// The first line of a review body.
using utf8::first_line;

}  // namespace quarn::commands::pr
