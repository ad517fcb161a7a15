// `quarn release`: releases of a repository, their assets and the changelog
// between two tags.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "commands/cli.hpp"
#include "record/record.hpp"

namespace quarn::commands::release {

// How `release list` shows its result.
enum class OutputFormat { Table, Json };

struct List {
  std::optional<std::string> repo;
  OutputFormat format = OutputFormat::Table;
  bool operator==(const List&) const = default;
};
struct View {
  std::string tag;
  std::optional<std::string> repo;
  bool operator==(const View&) const = default;
};
struct Create {
  std::optional<std::string> repo;
  std::string tag;
  std::optional<std::string> title;
  std::string body;
  bool prerelease = false;
  bool draft = false;
  bool operator==(const Create&) const = default;
};
struct Delete {
  std::string tag;
  std::optional<std::string> repo;
  bool operator==(const Delete&) const = default;
};
struct Update {
  std::string tag;
  std::optional<std::string> title;
  std::optional<std::string> body;
  std::optional<bool> draft;
  std::optional<bool> prerelease;
  std::optional<std::string> repo;
  bool operator==(const Update&) const = default;
};
struct Publish {
  std::string tag;
  std::optional<std::string> repo;
  bool operator==(const Publish&) const = default;
};
struct Upload {
  std::string tag;
  std::string file;
  std::optional<std::string> name;
  std::optional<std::string> repo;
  bool operator==(const Upload&) const = default;
};
struct Download {
  std::string tag;
  std::string filename;
  std::optional<std::string> output;
  std::optional<std::string> repo;
  bool operator==(const Download&) const = default;
};
struct Assets {
  std::string tag;
  std::optional<std::string> repo;
  bool operator==(const Assets&) const = default;
};
struct DeleteAsset {
  std::string tag;
  std::string asset_id;
  std::optional<std::string> repo;
  bool operator==(const DeleteAsset&) const = default;
};
struct Changelog {
  std::string base;
  std::string head;
  std::optional<std::string> repo;
  bool operator==(const Changelog&) const = default;
};

// The subcommands, in the order of the group's help.
using ReleaseCommand = std::variant<List, View, Create, Delete, Update, Publish, Upload, Download,
                                    Assets, DeleteAsset, Changelog>;

// ---- Reply records -------------------------------------------------------------------

// One file attached to a release. Its array form may stop after any element.
struct Asset {
  std::optional<std::string> id{};
  std::optional<std::string> short_id{};
  std::optional<std::string> filename{};
  std::optional<std::uint64_t> size_bytes{};
  std::optional<std::uint64_t> download_count{};
  std::optional<std::string> content_type{};
  std::optional<std::string> inserted_at{};

  static constexpr auto schema() {
    return record::schema("Asset", record::field("id", &Asset::id),
                          record::field("short_id", &Asset::short_id),
                          record::field("filename", &Asset::filename),
                          record::field("size_bytes", &Asset::size_bytes),
                          record::field("download_count", &Asset::download_count),
                          record::field("content_type", &Asset::content_type),
                          record::field("inserted_at", &Asset::inserted_at))
        .array_minimum(0);
  }
  bool operator==(const Asset&) const = default;
};

// The user who created a release.
struct ReleaseAuthor {
  std::optional<std::string> username{};

  static constexpr auto schema() {
    return record::schema("ReleaseAuthor", record::field("username", &ReleaseAuthor::username));
  }
  bool operator==(const ReleaseAuthor&) const = default;
};

// One release. Its array form needs the elements up to `author`.
struct Release {
  std::optional<std::string> tag_name{};
  std::optional<std::string> title{};
  std::optional<std::string> body{};
  std::optional<bool> prerelease{};
  std::optional<bool> draft{};
  std::optional<std::string> inserted_at{};
  std::optional<ReleaseAuthor> author{};
  std::optional<std::string> short_id{};
  std::optional<record::List<Asset>> assets{};

  static constexpr auto schema() {
    return record::schema("Release", record::field("tag_name", &Release::tag_name),
                          record::field("title", &Release::title),
                          record::field("body", &Release::body),
                          record::field("prerelease", &Release::prerelease),
                          record::field("draft", &Release::draft),
                          record::field("inserted_at", &Release::inserted_at),
                          record::field("author", &Release::author),
                          record::field("short_id", &Release::short_id),
                          record::field("assets", &Release::assets))
        .array_minimum(7);
  }
  bool operator==(const Release&) const = default;
};

// A byte count for people: "{n} B" below 1024, else one decimal (a tie takes
// the even digit) of KB, MB or GB, the unit chosen before rounding
// (1048575 is "1024.0 KB").
std::string format_size(std::uint64_t bytes);

// The row of an asset in an assets table (FILENAME, SIZE, DOWNLOADS, ID).
std::vector<std::string> asset_row(const Asset& a);

}  // namespace quarn::commands::release

namespace quarn {

struct ReleaseArgs {
  commands::release::ReleaseCommand command;

  static cli::Command augment_args(cli::Command cmd);
  static ReleaseArgs from_arg_matches_mut(const cli::Matches& matches);
};

}  // namespace quarn

namespace quarn::commands::release {

// Runs the chosen subcommand; every failure propagates unchanged.
void run(ReleaseArgs args);

void list(const List& args);
void view(const View& args);
void create(const Create& args);
void update(const Update& args);
void publish(const Publish& args);
void delete_release(const Delete& args);
void upload(const Upload& args);
void download(const Download& args);
void assets(const Assets& args);
void delete_asset(const DeleteAsset& args);
void changelog(const Changelog& args);

}  // namespace quarn::commands::release
