// `quarn requirement`: the requirements of a repository, the traceability
// matrix, the coverage gate of CI builds and the built-in catalogue seeded
// into a repository.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/cli.hpp"
#include "record/record.hpp"

namespace quarn::commands::requirement {

struct List {
  std::optional<std::string> status;
  std::optional<std::string> category;
  std::optional<std::string> repo;
};
struct View {
  std::string id;
  std::optional<std::string> repo;
};
struct Create {
  std::string requirement_id;
  std::string title;
  std::optional<std::string> description;
  std::optional<std::string> category;
  std::optional<std::string> priority;
  std::optional<std::string> status;
  std::optional<std::string> parent_id;
  std::optional<std::string> repo;
};
struct Update {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> category;
  std::optional<std::string> priority;
  std::optional<std::string> status;
  std::optional<std::string> repo;
};
struct Matrix {
  std::optional<std::string> repo;
};
// The coverage gate's arguments.
struct StatusArgs {
  std::optional<std::string> repo;
  bool strict = false;
};
struct Seed {
  std::optional<std::string> repo;
  bool clear = false;
};

using RequirementCommand = std::variant<List, View, Create, Update, Matrix, StatusArgs, Seed>;

// One row of the requirement list. A JSON array of exactly these seven values,
// in this order, is read as the record too.
struct Requirement {
  std::optional<std::string> id;  // the server's UUID
  std::optional<std::string> requirement_id;
  std::optional<std::string> title;
  std::optional<std::string> category;
  std::optional<std::string> priority;
  std::optional<std::string> status;
  std::optional<std::uint32_t> test_count;

  static constexpr auto schema() {
    return record::schema("Requirement", record::field("id", &Requirement::id),
                          record::field("requirement_id", &Requirement::requirement_id),
                          record::field("title", &Requirement::title),
                          record::field("category", &Requirement::category),
                          record::field("priority", &Requirement::priority),
                          record::field("status", &Requirement::status),
                          record::field("test_count", &Requirement::test_count))
        .exact_array_length();
  }
};

// One requirement as view, create, update and the seeding's lookups return
// it. Decoded straight from the reply text, so a member given twice fails it;
// the children and linked tests are only counted.
struct RequirementDetail {
  std::optional<std::string> id;
  std::optional<std::string> requirement_id;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> category;
  std::optional<std::string> priority;
  std::optional<std::string> status;
  std::optional<std::string> version;
  std::optional<std::string> parent_id;
  std::optional<record::Length> children;
  std::optional<record::Length> test_links;

  static constexpr auto schema() {
    using R = RequirementDetail;
    return record::schema("RequirementDetail", record::field("id", &R::id),
                          record::field("requirement_id", &R::requirement_id),
                          record::field("title", &R::title),
                          record::field("description", &R::description),
                          record::field("category", &R::category),
                          record::field("priority", &R::priority),
                          record::field("status", &R::status),
                          record::field("version", &R::version),
                          record::field("parent_id", &R::parent_id),
                          record::field("children", &R::children),
                          record::field("test_links", &R::test_links))
        .exact_array_length();
  }
};

// ---- The built-in catalogue ----------------------------------------------------

// One requirement of the catalogue.
struct RequirementDef {
  std::string_view requirement_id;  // "{prefix}-{NNN}", NNN its position from 001
  std::string_view category;
  std::string_view title;
  std::string_view priority;

  bool operator==(const RequirementDef&) const = default;
};

// One domain: it becomes a parent requirement (its id the prefix) with the
// rows as its children.
struct DomainDef {
  std::string_view prefix;
  std::string_view title;
  std::string_view description;
  std::span<const RequirementDef> rows;

  bool operator==(const DomainDef& other) const;
};

// The sixteen domains in catalogue order, each with its rows in order.
std::vector<DomainDef> all_domains();

}  // namespace quarn::commands::requirement

namespace quarn {

struct RequirementArgs {
  commands::requirement::RequirementCommand command;

  static cli::Command augment_args(cli::Command cmd);
  static RequirementArgs from_arg_matches_mut(const cli::Matches& matches);
};

}  // namespace quarn

namespace quarn::commands::requirement {

void run(RequirementArgs args);

void list(const List& args);
void view(const View& args);
void create(const Create& args);
void update(const Update& args);
void matrix(const Matrix& args);
// Throws Error "{n} uncovered requirement(s)" when the check fails.
void status(const StatusArgs& args);
void seed(const std::optional<std::string>& repo, bool clear);

}  // namespace quarn::commands::requirement
