// `quarn label`: the labels of a repository, and labels on issues.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "commands/cli.hpp"
#include "record/record.hpp"

namespace quarn::commands::label {

struct List {
  std::optional<std::string> repo;
};
struct Create {
  std::string name;
  std::string color;
  std::optional<std::string> description;
  std::optional<std::string> repo;
};
struct Add {
  std::uint32_t issue = 0;
  std::string name;
  std::optional<std::string> repo;
};
struct Remove {
  std::uint32_t issue = 0;
  std::string name;
  std::optional<std::string> repo;
};

using LabelCommand = std::variant<List, Create, Add, Remove>;

// The colour a new label gets when --color is not given.
inline constexpr const char* kDefaultColor = "#6b7280";

// One label as the server lists it.
struct Label {
  std::optional<std::string> name;
  std::optional<std::string> color;
  std::optional<std::string> description;

  static constexpr auto schema() {
    return record::schema("Label", record::field("name", &Label::name),
                          record::field("color", &Label::color),
                          record::field("description", &Label::description));
  }
};

}  // namespace quarn::commands::label

namespace quarn {

struct LabelArgs {
  commands::label::LabelCommand command;

  static cli::Command augment_args(cli::Command cmd);
  static LabelArgs from_arg_matches_mut(const cli::Matches& matches);
};

}  // namespace quarn

namespace quarn::commands::label {

void run(LabelArgs args);

void list(const List& args);
void create(const Create& args);
void add(const Add& args);
void remove(const Remove& args);

}  // namespace quarn::commands::label
