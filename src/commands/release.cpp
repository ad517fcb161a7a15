/*
 * Declares, reads and runs the `release` group, whose eleven subcommands list, show, create,
 * update, publish and delete releases, upload, download, list and delete assets, and print a
 * changelog between two tags. augment_args and from_arg_matches_mut translate between the grammar
 * and the group's record, and run visits that record and calls one handler. Most handlers build a
 * Client, resolve the organization and repository, send one request and print the result.
 * format_size and asset_row shape the asset rows shown by both view and assets, and asset_list
 * reads asset lists that a reply may hold under either of two members.
 */
#include "commands/release.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client/client.hpp"
#include "config/config.hpp"
#include "errors.hpp"
#include "hiding/hiding.hpp"
#include "output/output.hpp"
#include "record/record.hpp"
#include "utf8/utf8.hpp"

namespace quarn {
namespace {


// The TAG positional of the eight subcommands that name an existing release; create takes its tag
// as a required option instead.
cli::Arg tag_arg() { return cli::positional("tag", "TAG", "Tag name"); }
// An option limited to "true" or "false", so that update can tell three cases apart: not given,
// set to true and set to false. A plain flag could only turn a value on.
cli::Arg true_or_false(std::string id, std::string value_name, std::string help) {
  return cli::option(std::move(id), std::move(value_name), std::move(help)).one_of({"true", "false"});
}

// Gives nullopt when the option is absent and true only for exactly "true"; because the parser
// restricts the value, false comes only from "false".
std::optional<bool> boolean(const cli::Matches& m, const std::string& id) {
  auto text = m.text(id);
  if (!text) return std::nullopt;
  return *text == "true";
}

}  // namespace

// create's prerelease and draft are flags that are false unless given, while update's are
// true_or_false options, so only update can clear them. list's format is limited to table or json
// and defaults to table.
cli::Command ReleaseArgs::augment_args(cli::Command cmd) {
  cmd.subcommands = {
      {"list",
       "List releases",
       {cli::repo_positional(),
        cli::option("format", "FORMAT", "Output format").one_of({"table", "json"}).with_default("table")},
       {}},
      {"view", "View a release", {tag_arg(), cli::repo_option()}, {}},
      {"create",
       "Create a release",
       {cli::repo_option(), cli::option("tag", "TAG", "Tag name").require(),
        cli::option("title", "TITLE", "Release title"),
        cli::option("body", "BODY", "Release body/notes").with_default(""),
        cli::flag("prerelease", "Mark as prerelease"), cli::flag("draft", "Mark as draft")},
       {}},
      {"delete", "Delete a release", {tag_arg(), cli::repo_option()}, {}},
      {"update",
       "Update a release",
       {tag_arg(), cli::option("title", "TITLE", "New title"), cli::option("body", "BODY", "New body"),
        true_or_false("draft", "DRAFT", "Set draft flag"),
        true_or_false("prerelease", "PRERELEASE", "Set prerelease flag"), cli::repo_option()},
       {}},
      {"publish", "Publish a draft release", {tag_arg(), cli::repo_option()}, {}},
      {"upload",
       "Upload an asset to a release",
       {tag_arg(), cli::positional("file", "FILE", "Path to file to upload"),
        cli::option("name", "NAME", "Override filename (default: file's basename)"), cli::repo_option()},
       {}},
      {"download",
       "Download a release asset by filename",
       {tag_arg(), cli::positional("filename", "FILENAME", "Filename of the asset to download"),
        cli::option("output", "OUTPUT", "Output path (default: current directory)"), cli::repo_option()},
       {}},
      {"assets", "List release assets", {tag_arg(), cli::repo_option()}, {}},
      {"delete-asset",
       "Delete a release asset",
       {tag_arg(), cli::positional("asset_id", "ASSET_ID", "Asset short ID"), cli::repo_option()},
       {}},
      {"changelog",
       "Generate changelog between two tags",
       {cli::positional("base", "BASE", "Base tag (older)"),
        cli::positional("head", "HEAD", "Head tag (newer)"), cli::repo_option()},
       {}},
  };
  return cmd;
}

ReleaseArgs ReleaseArgs::from_arg_matches_mut(const cli::Matches& m) {
  using namespace commands::release;
  const std::string& sub = m.path.at(0);
  if (sub == "list") {
    // Every format other than "json" becomes Table; with the parser's restriction, that means
    // "table".
    return {List{m.text("repo"), m.value("format") == "json" ? OutputFormat::Json : OutputFormat::Table}};
  }
  if (sub == "view") return {View{m.value("tag"), m.text("repo")}};
  if (sub == "create") {
    // title is read as an optional so that create can fall back to the tag; body always has a
    // value because of its default "".
    return {Create{m.text("repo"), m.value("tag"), m.text("title"), m.value("body"),
                   m.flag("prerelease"), m.flag("draft")}};
  }
  if (sub == "delete") return {Delete{m.value("tag"), m.text("repo")}};
  if (sub == "update") {
    return {Update{m.value("tag"), m.text("title"), m.text("body"), boolean(m, "draft"),
                   boolean(m, "prerelease"), m.text("repo")}};
  }
  if (sub == "publish") return {Publish{m.value("tag"), m.text("repo")}};
  if (sub == "upload") return {Upload{m.value("tag"), m.value("file"), m.text("name"), m.text("repo")}};
  if (sub == "download") {
    return {Download{m.value("tag"), m.value("filename"), m.text("output"), m.text("repo")}};
  }
  if (sub == "assets") return {Assets{m.value("tag"), m.text("repo")}};
  if (sub == "delete-asset") return {DeleteAsset{m.value("tag"), m.value("asset_id"), m.text("repo")}};
  // Any subcommand name not tested above is read as changelog.
  return {Changelog{m.value("base"), m.value("head"), m.text("repo")}};
}

}  // namespace quarn

namespace quarn::commands::release {

// Binary units shown with one decimal: 1023 gives "1023 B", 1536 gives "1.5 KB", and 3000000 gives
// "2.9 MB" (3000000 / 1048576 ≈ 2.86). Sizes of a GiB and more stay in GB, for example "5.0 GB".
std::string format_size(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024;
  constexpr std::uint64_t kMiB = kKiB * 1024;
  constexpr std::uint64_t kGiB = kMiB * 1024;
  if (bytes < kKiB) return std::to_string(bytes) + " B";
  const char* unit = "GB";
  std::uint64_t scale = kGiB;
  // Picks the largest unit that is not above the value; because each scale is a power of two,
  // multiplying by its reciprocal gives the same result as dividing.
  if (bytes < kMiB) {
    unit = "KB", scale = kKiB;
  } else if (bytes < kGiB) {
    unit = "MB", scale = kMiB;
  }
  // printf rounds the exact binary value to one decimal, a tie to the even
  // digit; the program never leaves the "C" locale, so the point is a point.
  char text[64];
  // 64 bytes holds the longest possible result, which is under 20 characters even for the largest
  // 64-bit count, so snprintf never truncates.
  std::snprintf(text, sizeof text, "%.1f %s",
                static_cast<double>(bytes) * (1.0 / static_cast<double>(scale)), unit);
  return text;
}

// The cells follow the order of kAssetColumns. A missing filename or ID gives an empty cell, a
// missing size "0 B", and a missing count "0".
std::vector<std::string> asset_row(const Asset& a) {
  // Built cell by cell: a list in braces would copy each cell.
  std::vector<std::string> row;
  row.reserve(4);
  row.push_back(output::safe_line(a.filename.value_or("")));
  row.push_back(format_size(a.size_bytes.value_or(0)));
  row.push_back(std::to_string(a.download_count.value_or(0)));
  row.push_back(output::safe_line(a.short_id.value_or("")));
  return row;
}

namespace {

// The order of these headings must stay the same as the order of the cells pushed by asset_row.
const std::vector<std::string> kAssetColumns = {"FILENAME", "SIZE", "DOWNLOADS", "ID"};

// A template so that it accepts both the record::List from asset_list and the release's own asset
// list in view.
template <class Assets>
void print_assets(const Assets& assets) {
  output::print_table(kAssetColumns, [&assets](const output::RowSink& add) {
    for (const Asset& a : assets) add(asset_row(a));
  });
}

// The assets of a reply: its member "assets", else its member "data"; a reply
// with neither, or a list that does not decode, is an empty list with a warning.
record::List<Asset> asset_list(const json::Value& reply) {
  if (const std::optional<json::Value> value = record::first_present(reply, {"assets", "data"})) {
    return record::list_or_warn<Asset>(*value);
  }
  // When neither member is present, asking for "assets" again is what produces the empty list and
  // its warning.
  return record::list_or_warn<Asset>(reply, "assets");
}

}  // namespace

void list(const List& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  const std::string path = http::path("/{}/{}/releases", org, repo);
  // JSON output prints the picked releases member as received, without decoding it into Release
  // records, so fields the table ignores are kept.
  if (args.format == OutputFormat::Json) {
    json::print_json(record::pick(client.get(path), {"releases", "data"}), -1);
    return;
  }
  const json::Document reply = client.get(path);
  const auto releases = record::list_or_warn<Release>(record::pick(reply, {"releases", "data"}));

  output::header(fmt::format("Releases ({}/{})", org, repo));
  output::print_table({"TAG", "TITLE", "FLAGS", "CREATED"}, [&](const output::RowSink& add) {
    for (const Release& r : releases) {
      std::string flags;
      // For example, a release that is both prerelease and draft gives "pre, draft", a draft alone
      // gives "draft", and neither gives an empty cell.
      if (r.prerelease.value_or(false)) flags = "pre";
      if (r.draft.value_or(false)) flags += flags.empty() ? "draft" : ", draft";
      add({output::safe_line(r.tag_name.value_or("")), output::safe_line(r.title.value_or("")), flags,
           output::shown_time(r.inserted_at)});
    }
  });
}

void view(const View& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  // The release's assets are read from the reply as they are shown.
  const json::Document reply = client.get(http::path("/{}/{}/releases/{}", org, repo, args.tag));
  const Release r = record::decode<Release>(record::pick(reply, {"release", "data"}));

  // A reply without tag_name falls back to the tag the user asked for.
  output::header("Release " + (r.tag_name ? output::safe_line(*r.tag_name) : args.tag));
  if (r.title) output::detail("Title", output::safe_line(*r.title));
  if (r.short_id) output::detail("ID", output::safe_line(*r.short_id));
  if (r.prerelease.value_or(false)) output::detail("Prerelease", "yes");
  if (r.draft.value_or(false)) output::detail("Draft", "yes");
  if (r.author && r.author->username) output::detail("Author", output::safe_line(*r.author->username));
  if (r.inserted_at) output::detail("Created", output::shown_time(r.inserted_at));
  if (r.body && !r.body->empty()) output::text_block(*r.body);
  // The Assets section, after a blank line, appears only when the release has at least one asset.
  if (r.assets && !r.assets->empty()) {
    output::print("\n");
    output::header("Assets");
    print_assets(*r.assets);
  }
}

void create(const Create& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  // Without --title, the release's title is its tag.
  const nlohmann::json body = {{"tag_name", args.tag},
                     {"title", args.title.value_or(args.tag)},
                     {"body", args.body},
                     {"prerelease", args.prerelease},
                     {"draft", args.draft}};
  client.post_status(http::path("/{}/{}/releases", org, repo), body);
  output::success("Created release " + args.tag);
  // Prints the release's web address: the client's base URL with trailing slashes removed,
  // followed by the same path that was posted to, so the join has a single slash.
  output::print("\n  " + std::string(http::without_trailing_slashes(client.base_url())) +
                http::path("/{}/{}/releases/{}", org, repo, args.tag) + "\n");
}

void update(const Update& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  // Starts as an empty object, and only the fields that were given are added; a draft or
  // prerelease set to false is still sent, because the optional holds a value.
  nlohmann::json body = nlohmann::json::object();
  if (args.title) body["title"] = *args.title;
  if (args.body) body["body"] = *args.body;
  if (args.draft) body["draft"] = *args.draft;
  if (args.prerelease) body["prerelease"] = *args.prerelease;
  // With nothing to change, it warns, sends no request and returns normally.
  if (body.empty()) {
    output::warn("No fields to update. Use --title, --body, --draft, or --prerelease.");
    return;
  }
  client.put_status(http::path("/{}/{}/releases/{}", org, repo, args.tag), body);
  output::success("Updated release " + args.tag);
}

void publish(const Publish& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  // post_empty sends no body; the tag in the path is the only input.
  client.post_empty(http::path("/{}/{}/releases/{}/publish", org, repo, args.tag));
  output::success("Published release " + args.tag);
}

void delete_release(const Delete& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  client.delete_empty(http::path("/{}/{}/releases/{}", org, repo, args.tag));
  output::success("Deleted release " + args.tag);
}

void upload(const Upload& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  // Present is whatever the file system describes, links followed: a folder
  // passes here and fails when it is read.
  struct stat st {};
  if (::stat(args.file.c_str(), &st) != 0) throw Error("File not found: " + args.file);
  // The file is sent as it is; --name only names the part.
  // The asset is attached once the server said 2xx: a reply that cannot be
  // read only leaves its name and size unknown.
  const json::Document reply = record::reply_or_warn(client.upload_file(
                                               http::path("/{}/{}/releases/{}/assets", org, repo, args.tag),
                                               args.file, args.name))
                         .value_or(json::Document::null());
  // The uploaded asset is read from member asset or data; when neither is there, the line shows
  // "(unknown)" and "0 B".
  const std::optional<json::Value> asset = record::first_present(reply, {"asset", "data"});
  std::string filename = "(unknown)";
  std::uint64_t size = 0;
  if (asset) {
    // value_or(filename) keeps "(unknown)" when the asset has no string filename.
    filename = record::as_string(record::member(*asset, "filename")).value_or(filename);
    size = record::as_u64(record::member(*asset, "size_bytes")).value_or(0);
  }
  output::success(fmt::format("Uploaded {} ({})", output::safe_line(filename), format_size(size)));
}

void download(const Download& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  // Download takes two requests: this one lists the release's assets to find the ID, and
  // download_file fetches the content.
  const json::Document reply = client.get(http::path("/{}/{}/releases/{}/assets", org, repo, args.tag));
  std::optional<Asset> found;
  // The first asset whose filename matches exactly, byte for byte, is chosen; later assets with
  // the same name are ignored.
  for (const Asset& a : asset_list(reply)) {
    if (a.filename && *a.filename == args.filename) {
      found = a;
      break;
    }
  }
  if (!found) {
    throw Error(fmt::format("Asset '{}' not found in release {}", args.filename, args.tag));
  }
  // The short ID is preferred and the full id is the fallback; an asset with neither cannot be
  // downloaded.
  const std::optional<std::string>& id = found->short_id ? found->short_id : found->id;
  if (!id) throw Error("Asset has no ID");

  // Without --output, the file is saved under the asset's own name, relative to the current
  // directory; --output is used as given, as a path.
  const std::filesystem::path dest(args.output.value_or(args.filename));
  client.download_file(
      http::path("/{}/{}/releases/{}/assets/{}/download", org, repo, args.tag, *id), dest);
  // The destination path is converted with utf8::lossy so that a path that is not valid UTF-8 can
  // still be printed.
  output::success(fmt::format("Downloaded {} to {}", args.filename, utf8::lossy(dest.native())));
}

void assets(const Assets& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  const json::Document reply = client.get(http::path("/{}/{}/releases/{}/assets", org, repo, args.tag));
  const record::List<Asset> list = asset_list(reply);
  output::header(fmt::format("Assets for {} ({}/{})", args.tag, org, repo));
  print_assets(list);
}

void delete_asset(const DeleteAsset& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  // The asset ID is sent as typed, without checking it against the release's asset list.
  client.delete_empty(
      http::path("/{}/{}/releases/{}/assets/{}", org, repo, args.tag, args.asset_id));
  output::success(fmt::format("Deleted asset {} from release {}", args.asset_id, args.tag));
}

void changelog(const Changelog& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  const json::Document reply =
      client.get_with_query(http::path("/{}/{}/releases/changelog", org, repo),
                            {{"base", args.base}, {"head", args.head}});
  const std::string title = fmt::format("Changelog: {}..{}", args.base, args.head);

  // The first of these members that holds a string is printed as text, so "changelog" wins over
  // "body", and "body" over "data".
  for (const char* name : {"changelog", "body", "data"}) {
    if (auto text = record::as_string(record::member(reply, name))) {
      output::header(title);
      output::text_block(*text);
      return;
    }
  }
  // When there is no text member, a commits array is listed one commit per line, such as "
  // abc1234  Fix parser": the first 7 bytes of sha, or of id, then the first line of the message.
  if (const std::optional<json::Value> commits = record::member(reply, "commits");
      commits && commits->is_array()) {
    output::header(fmt::format("{} ({} commits)", title, commits->size()));
    output::PrintBuffer out;
    for (const json::Value& commit : record::elements(*commits)) {
      const std::optional<json::Value> id = record::first_present(commit, {"sha", "id"});
      auto sha = record::as_string(id);
      auto message = record::as_string(record::member(commit, "message"));
      out.add("  ");
      out.add(sha ? output::safe_line(hiding::cut_bytes(*sha, 7)) : std::string("???????"));
      out.add("  ");
      if (message) out.add(output::safe_line(utf8::first_line(*message)));
      out.add("\n");
    }
    return;
  }
  // A reply that matches neither shape is printed as JSON, so its content is still shown.
  json::print_json(reply, 2);
}

void run(ReleaseArgs args) {
  struct Dispatch {
    void operator()(const List& c) const { list(c); }
    void operator()(const View& c) const { view(c); }
    void operator()(const Create& c) const { create(c); }
    void operator()(const Delete& c) const { delete_release(c); }
    void operator()(const Update& c) const { update(c); }
    void operator()(const Publish& c) const { publish(c); }
    void operator()(const Upload& c) const { upload(c); }
    void operator()(const Download& c) const { download(c); }
    void operator()(const Assets& c) const { assets(c); }
    void operator()(const DeleteAsset& c) const { delete_asset(c); }
    void operator()(const Changelog& c) const { changelog(c); }
  };
  // Each alternative of the group's record has its own overload in Dispatch; a new subcommand
  // needs one added here, or std::visit does not compile.
  std::visit(Dispatch{}, args.command);
}

}  // namespace quarn::commands::release
