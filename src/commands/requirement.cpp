/*
 * Parses the requirement subcommands into a variant of argument structs, then runs list, view,
 * create, update, matrix, the coverage gate or seeding against the repository's requirements
 * endpoints. Each command builds a Client from the config, resolves org and repository, sends its
 * requests and prints through the output helpers, with text from the server passed through
 * safe_line first. Matrix and status share one fetch, get_matrix; status tallies the entries
 * through evaluate and throws when the gate fails, so the command exits with an error. Seed walks
 * all_domains, creating a parent requirement per domain and then its rows, and counts a refusal
 * that looks like a duplicate as an existing requirement when a lookup then finds it.
 */
#include "commands/requirement.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "client/client.hpp"
#include "config/config.hpp"
#include "errors.hpp"
#include "output/output.hpp"

namespace quarn {
namespace {

// Shared by the view and update positionals and the create option, so all three help texts read
// alike.
const char* const kIdHelp = "Requirement ID (e.g. REQ-ACCT-001)";


}  // namespace

// The argument names declared here ("id", "requirement_id", "repo", "strict", "clear" and the
// rest) are the keys from_arg_matches_mut reads back, so a rename must be made in both places.
cli::Command RequirementArgs::augment_args(cli::Command cmd) {
  cmd.subcommands = {
      {"list",
       "List requirements for a repository",
       {cli::option("status", "STATUS", "Filter by status (draft, active, deprecated)"),
        cli::option("category", "CATEGORY",
                    "Filter by category (functional, security, performance, reliability, "
                    "usability, integration)"),
        cli::repo_option()},
       {}},
      {"view",
       "View a specific requirement",
       {cli::positional("id", "ID", kIdHelp), cli::repo_option()},
       {}},
      {"create",
       "Create a new requirement",
       {cli::option("requirement_id", "REQUIREMENT_ID", kIdHelp).require(),
        cli::option("title", "TITLE", "Title").require(),
        cli::option("description", "DESCRIPTION", "Description"),
        cli::option("category", "CATEGORY", "Category"),
        cli::option("priority", "PRIORITY", "Priority (critical, high, medium, low)"),
        cli::option("status", "STATUS", "Status (draft, active, deprecated)"),
        cli::option("parent_id", "PARENT_ID", "Parent requirement UUID (for hierarchy)"),
        cli::repo_option()},
       {}},
      {"update",
       "Update an existing requirement",
       {cli::positional("id", "ID", kIdHelp), cli::option("title", "TITLE", "New title"),
        cli::option("description", "DESCRIPTION", "New description"),
        cli::option("category", "CATEGORY", "New category"),
        cli::option("priority", "PRIORITY", "New priority"),
        cli::option("status", "STATUS", "New status"), cli::repo_option()},
       {}},
      {"matrix", "Show the traceability matrix", {cli::repo_option()}, {}},
      {"status",
       "Check requirement coverage status (exit 1 if uncovered requirements exist)",
       {cli::repo_option(),
        cli::flag("strict", "Fail on partial coverage too (default: only fail on uncovered)")},
       {}},
      {"seed",
       "Seed all Quarn platform requirements (204 requirements across 16 domains)",
       {cli::repo_option(), cli::flag("clear", "Clear existing requirements before seeding")},
       {}},
  };
  return cmd;
}

// Values are placed by position in aggregate initialization, so their order must follow the field
// order of each struct. Positional and required arguments are read with value, the ones that may
// be absent with text.
RequirementArgs RequirementArgs::from_arg_matches_mut(const cli::Matches& m) {
  using namespace commands::requirement;
  const std::string& sub = m.path.at(0);
  if (sub == "list") return {List{m.text("status"), m.text("category"), m.text("repo")}};
  if (sub == "view") return {View{m.value("id"), m.text("repo")}};
  if (sub == "create") {
    return {Create{m.value("requirement_id"), m.value("title"), m.text("description"),
                   m.text("category"), m.text("priority"), m.text("status"), m.text("parent_id"),
                   m.text("repo")}};
  }
  if (sub == "update") {
    return {Update{m.value("id"), m.text("title"), m.text("description"), m.text("category"),
                   m.text("priority"), m.text("status"), m.text("repo")}};
  }
  if (sub == "matrix") return {Matrix{m.text("repo")}};
  if (sub == "status") return {StatusArgs{m.text("repo"), m.flag("strict")}};
  // Any subcommand name not matched above becomes Seed, so a new subcommand needs its own check
  // before this line.
  return {Seed{m.text("repo"), m.flag("clear")}};
}

}  // namespace quarn

namespace quarn::commands::requirement {
namespace {

// A text of the reply, made safe for the terminal; the fallback (our own
// text) when the reply has none.
std::string shown(const std::optional<std::string>& server_text, std::string_view fallback) {
  return server_text ? output::safe_line(*server_text) : std::string(fallback);
}

// A list the reply did not contain counts as zero, so a requirement without a children member
// shows "0", not a blank.
std::string count_of(const std::optional<record::Length>& list) {
  return std::to_string(list ? list->count : 0);
}

// A text member of a matrix entry's "requirement" object.
std::optional<std::string> requirement_text(const json::Value& entry, std::string_view name) {
  // Gives nullopt when the entry has no "requirement" object as well as when that object lacks the
  // named member.
  const std::optional<json::Value> requirement = record::member(entry, "requirement");
  return requirement ? record::as_string(record::member(*requirement, name)) : std::nullopt;
}

std::optional<std::string> coverage_status(const json::Value& entry) {
  return record::as_string(record::member(entry, "coverage_status"));
}

// The matrix of the repository, as the server sends it.
json::Document get_matrix(const std::optional<std::string>& repo_arg, std::string& org,
                         std::string& repo) {
  Client client = Client::from_config();
  // org and repo are written back through the references so the caller can name the repository in
  // its header.
  std::tie(org, repo) = config::resolve_repo(repo_arg);
  return client.get(http::path("/{}/{}/requirements/matrix", org, repo));
}

// A failed create that may only mean the requirement is there already: the
// server's own refusal, in words that say so.
bool may_be_duplicate(const ApiError& e) {
  // Only the server's own refusals qualify; the words are matched as plain, case-sensitive
  // substrings, so a text such as "422: requirement_id already exists" matches on two counts.
  if (e.kind() != ApiError::Kind::Api) return false;
  const std::string_view text = e.text();
  return text.find("422") != std::string_view::npos ||
         text.find("unique") != std::string_view::npos ||
         text.find("already") != std::string_view::npos;
}

// What the gate makes of the matrix entries.
struct Coverage {
  // The four counters cover only the known statuses; an entry with any other or no status adds to
  // total alone. Statuses covered, "blocked" and a missing one give total 3 and covered 1.
  std::uint64_t covered = 0;
  std::uint64_t partial = 0;
  std::uint64_t uncovered = 0;
  std::uint64_t no_tests = 0;
  std::uint64_t total = 0;
  bool failed = false;
  // Entries that fail the gate, in the matrix's order.
  std::vector<json::Value> listed;
};

// Without strict, only "uncovered" fails the gate. For statuses partial, uncovered and no_tests,
// strict false lists one entry and strict true lists all three; either way failed is true.
Coverage evaluate(const record::List<json::Value>& entries, bool strict) {
  Coverage c;
  c.total = entries.size();
  for (const json::Value& entry : entries) {
    const std::string status = coverage_status(entry).value_or("unknown");
    if (status == "covered") ++c.covered;
    else if (status == "partial") ++c.partial;
    else if (status == "uncovered") ++c.uncovered;
    else if (status == "no_tests") ++c.no_tests;
    // An entry listed here is exactly one that makes the gate fail, so the
    // list stays empty when it passes.
    if (status == "uncovered" || (strict && (status == "partial" || status == "no_tests"))) {
      c.listed.push_back(entry);
    }
  }
  c.failed = !c.listed.empty();
  return c;
}

}  // namespace

// The rows are compared element by element, which also requires both sides to have the same number
// of rows.
bool DomainDef::operator==(const DomainDef& other) const {
  return prefix == other.prefix && title == other.title && description == other.description &&
         std::ranges::equal(rows, other.rows);
}

void list(const List& args) {
  Client client = Client::from_config();
  const auto [org, repo] = config::resolve_repo(args.repo);
  Client::Query query;
  // A filter goes into the query only when given, so an unfiltered list sends no empty status or
  // category parameter.
  if (args.status) query.emplace_back("status", *args.status);
  if (args.category) query.emplace_back("category", *args.category);
  const json::Document reply = client.get_with_query(http::path("/{}/{}/requirements", org, repo), query);
  const auto requirements = record::list_or_warn<Requirement>(reply, "requirements");

  output::header(fmt::format("Requirements ({}/{})", org, repo));
  output::print_table({"ID", "TITLE", "CATEGORY", "PRIORITY", "STATUS", "TESTS"},
                      [&](const output::RowSink& add) {
                        for (const Requirement& r : requirements) {
                          // A missing cell stays blank; a missing test_count is blank too, not
                          // "0".
                          add({shown(r.requirement_id, ""), shown(r.title, ""),
                               shown(r.category, ""), shown(r.priority, ""), shown(r.status, ""),
                               r.test_count ? std::to_string(*r.test_count) : std::string()});
                        }
                      });
  // The count is of the records decoded from the reply, which is the number of rows printed.
  output::print(fmt::format("\n{} requirements\n", requirements.size()));
}

void view(const View& args) {
  Client client = Client::from_config();
  const auto [org, repo] = config::resolve_repo(args.repo);
  // Decoded strictly: a reply that is not a RequirementDetail fails the command, unlike create and
  // update, which only warn.
  const auto r = record::from_reply_text<RequirementDetail>(
      client.get_text(http::path("/{}/{}/requirements/{}", org, repo, args.id)));

  // The header falls back to "?" while the detail lines below use "-" or a descriptive word.
  output::header(fmt::format("Requirement {} \u2014 {}", shown(r.requirement_id, "?"),
                             shown(r.title, "?")));
  output::detail("ID", shown(r.requirement_id, "-"));
  output::detail("Title", shown(r.title, "-"));
  output::detail("Description", shown(r.description, "(none)"));
  output::detail("Category", shown(r.category, "-"));
  output::detail("Priority", shown(r.priority, "-"));
  output::detail("Status", shown(r.status, "-"));
  output::detail("Version", shown(r.version, "-"));
  output::detail("Parent", shown(r.parent_id, "(top-level)"));
  output::detail("Children", count_of(r.children));
  output::detail("Linked Tests", count_of(r.test_links));
  if (r.id) output::detail("UUID", output::safe_line(*r.id));
}

void create(const Create& args) {
  Client client = Client::from_config();
  const auto [org, repo] = config::resolve_repo(args.repo);
  // Only the two required members are always sent; an option not given is left out of the body
  // rather than sent as null.
  nlohmann::json body = {{"requirement_id", args.requirement_id}, {"title", args.title}};
  if (args.description) body["description"] = *args.description;
  if (args.category) body["category"] = *args.category;
  if (args.priority) body["priority"] = *args.priority;
  if (args.status) body["status"] = *args.status;
  if (args.parent_id) body["parent_id"] = *args.parent_id;
  // The requirement exists once the server said 2xx: a reply that cannot be
  // read only leaves its values unknown.
  const auto r = record::reply_or_warn<RequirementDetail>(
                     client.post_change(http::path("/{}/{}/requirements", org, repo), body))
                     .value_or(RequirementDetail{});

  output::success(fmt::format("Created requirement '{}' \u2014 {}",
                              shown(r.requirement_id, args.requirement_id),
                              shown(r.title, args.title)));
  if (r.id) output::detail("UUID", output::safe_line(*r.id));
}

void update(const Update& args) {
  Client client = Client::from_config();
  const auto [org, repo] = config::resolve_repo(args.repo);
  // Starts as an empty object, so an update given no options still sends a JSON object, "{}".
  nlohmann::json body = nlohmann::json::object();
  if (args.title) body["title"] = *args.title;
  if (args.description) body["description"] = *args.description;
  if (args.category) body["category"] = *args.category;
  if (args.priority) body["priority"] = *args.priority;
  if (args.status) body["status"] = *args.status;
  const auto r = record::reply_or_warn<RequirementDetail>(
                     client.put_change(http::path("/{}/{}/requirements/{}", org, repo, args.id), body))
                     .value_or(RequirementDetail{});

  // Falls back to the ID typed when the reply has no requirement_id, and to "?" for the title,
  // since the update may not have changed or returned one.
  output::success(fmt::format("Updated requirement '{}' \u2014 {}", shown(r.requirement_id, args.id),
                              shown(r.title, "?")));
}

void matrix(const Matrix& args) {
  std::string org;
  std::string repo;
  const json::Document reply = get_matrix(args.repo, org, repo);
  // The table is lenient about the reply; status below refuses one that has no matrix array.
  const auto entries = record::list_or_warn<json::Value>(reply, "matrix");

  output::header(fmt::format("Traceability Matrix ({}/{})", org, repo));
  output::print_table({"ID", "TITLE", "COVERAGE", "TESTS"}, [&](const output::RowSink& add) {
    for (const json::Value& entry : entries) {
      // A tests member that is missing or not an array counts as zero tests.
      const std::optional<json::Value> tests = record::member(entry, "tests");
      add({shown(requirement_text(entry, "requirement_id"), "-"),
           shown(requirement_text(entry, "title"), "-"),
           shown(coverage_status(entry), "unknown"),
           std::to_string(tests && tests->is_array() ? tests->size() : 0)});
    }
  });
  output::print(fmt::format("\n{} requirements in matrix\n", entries.size()));
}

void status(const StatusArgs& args) {
  std::string org;
  std::string repo;
  const json::Document reply = get_matrix(args.repo, org, repo);
  // A gate never passes on a reply it cannot read.
  const std::optional<json::Value> matrix = record::member(reply, "matrix");
  // Throwing here makes a missing or malformed matrix fail the gate instead of passing with zero
  // entries.
  if (!matrix || !matrix->is_array()) {
    throw Error("unexpected matrix reply: no \"matrix\" array");
  }
  const record::List<json::Value> entries = record::elements(*matrix);
  // An empty matrix only warns and returns, so the command succeeds when there is nothing to
  // check.
  if (entries.empty()) {
    output::warn("No requirements found. Create requirements first.");
    return;
  }

  const Coverage c = evaluate(entries, args.strict);
  output::header("Requirement Coverage Status");
  output::print(fmt::format(
      "  Covered:    {} \u2713\n  Partial:    {} \u25d0\n  Uncovered:  {} \u2717\n"
      "  No tests:   {} \u25cb\n  Total:      {}\n\n",
      c.covered, c.partial, c.uncovered, c.no_tests, c.total));
  if (!c.failed) {
    output::success("Requirement coverage check passed");
    return;
  }
  output::error("Requirement coverage check FAILED");
  output::print("\n");
  // Lists exactly the entries evaluate marked as failing, in the matrix's order.
  for (const json::Value& entry : c.listed) {
    output::detail(shown(requirement_text(entry, "requirement_id"), "?"),
                   shown(requirement_text(entry, "title"), "?") + " \u2014 " +
                       output::safe_line(coverage_status(entry).value_or("")));
  }
  // The throw makes the command fail after the listing is printed; its count is taken from the
  // uncovered tally alone.
  throw Error(fmt::format("{} uncovered requirement(s)", c.uncovered));
}

void seed(const std::optional<std::string>& repo_arg, bool clear) {
  Client client = Client::from_config();
  // Plain variables, not a structured binding: the lambda below captures them.
  std::string org;
  std::string repo;
  std::tie(org, repo) = config::resolve_repo(repo_arg);
  const std::string list_path = http::path("/{}/{}/requirements", org, repo);

  if (clear) {
    output::warn("Clearing existing requirements...");
    const json::Document reply = client.get(list_path);
    const std::optional<json::Value> existing = record::member(reply, "requirements");
    // n is zero when the reply has no "requirements" member or it is not an array.
    const std::size_t n = existing && existing->is_array() ? existing->size() : 0;
    if (n > 0) {
      output::warn(fmt::format("Found {} existing requirements. Duplicates will be skipped.", n));
    }
  }

  // Creates one requirement; when the server refuses it as a duplicate and
  // the requirement can then be looked up, the lookup's record instead, with
  // `existed` set. Any other failure is the create's own error.
  const auto create_or_find = [&](const nlohmann::json& body, std::string_view id, bool& existed) {
    // existed is reset first because the caller passes the same flag for the parent and for each
    // row.
    try {
      existed = false;
      // Created once the server said 2xx: an unreadable reply only leaves the id unknown.
      return record::reply_or_warn<RequirementDetail>(client.post_change(list_path, body))
          .value_or(RequirementDetail{});
    } catch (const ApiError& e) {
      if (!may_be_duplicate(e)) throw;
      try {
        // Set before the lookup, so it reads true only when the lookup's record is the one
        // returned.
        existed = true;
        return record::from_reply_text<RequirementDetail>(
            client.get_text(http::path("/{}/{}/requirements/{}", org, repo, id)));
      } catch (const Error&) {
        // A failed lookup rethrows the create's error, not the lookup's, so the message shown is
        // the server's refusal.
        throw e;
      }
    }
  };

  std::int32_t created = 0;
  std::int32_t skipped = 0;
  for (const DomainDef& domain : all_domains()) {
    const nlohmann::json parent = {{"requirement_id", domain.prefix}, {"title", domain.title},
                         {"description", domain.description}, {"category", "functional"},
                         {"priority", "high"}, {"status", "active"}};
    bool existed = false;
    // The parent's id comes from the created or found record; when the create reply could not be
    // read it is absent, and the rows below are then sent without parent_id.
    const std::optional<std::string> parent_id =
        create_or_find(parent, domain.prefix, existed).id;
    if (existed) {
      output::info(fmt::format("Exists: {} \u2014 {}", domain.prefix, domain.title));
      ++skipped;
    } else {
      output::success(fmt::format("Created parent: {} \u2014 {}", domain.prefix, domain.title));
      ++created;
    }

    for (const RequirementDef& row : domain.rows) {
      nlohmann::json body = {{"requirement_id", row.requirement_id}, {"title", row.title},
                   {"category", row.category}, {"priority", row.priority}, {"status", "active"}};
      if (parent_id) body["parent_id"] = *parent_id;
      // Any failure on a row names that row on stderr and rethrows, which stops seeding;
      // requirements created before it remain on the server.
      try {
        // The returned record is not needed; only the existed flag decides which counter and
        // progress mark apply.
        create_or_find(body, row.requirement_id, existed);
      } catch (const Error& e) {
        output::eprint(fmt::format("\nError creating {}: {}\n", row.requirement_id,
                                   output::safe(e.text())));
        throw;
      }
      if (existed) {
        ++skipped;
        output::progress_mark("s");
      } else {
        ++created;
        output::progress_mark(".");
      }
    }
    // Closes the line of progress marks after each domain's rows.
    output::end_progress();
  }

  output::print("\n");
  // Parents are counted along with rows, so the total is every create or lookup the run made.
  output::success(fmt::format("Done! Created: {}, Skipped (existing): {}, Total: {}", created,
                              skipped, created + skipped));
}

// The Seed branch is the final else, taking its two fields rather than the struct.
void run(RequirementArgs args) {
  std::visit(
      [](const auto& cmd) {
        using C = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<C, List>) list(cmd);
        else if constexpr (std::is_same_v<C, View>) view(cmd);
        else if constexpr (std::is_same_v<C, Create>) create(cmd);
        else if constexpr (std::is_same_v<C, Update>) update(cmd);
        else if constexpr (std::is_same_v<C, Matrix>) matrix(cmd);
        else if constexpr (std::is_same_v<C, StatusArgs>) status(cmd);
        else seed(cmd.repo, cmd.clear);
      },
      args.command);
}

}  // namespace quarn::commands::requirement
