// The `ci` command group: list, show, trigger and cancel CI runs, show one job
// and follow its build log live, and manage a repository's CI secrets.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "commands/cli.hpp"
#include "record/record.hpp"

namespace quarn {
class Client;
}  // namespace quarn

namespace quarn::commands::ci {

struct List {
  std::optional<std::string> repo;
  std::optional<std::string> status;
  std::uint32_t limit = 20;
  bool operator==(const List&) const = default;
};
struct View {
  std::string id;
  std::optional<std::string> repo;
  bool operator==(const View&) const = default;
};
struct Run {
  std::optional<std::string> repo;
  std::optional<std::string> sha;
  std::optional<std::string> branch;
  bool operator==(const Run&) const = default;
};
struct JobView {
  std::string id;
  bool no_follow = false;
  std::optional<std::string> repo;
  bool operator==(const JobView&) const = default;
};
struct Cancel {
  std::string id;
  std::optional<std::string> repo;
  bool operator==(const Cancel&) const = default;
};
struct Secrets {
  std::optional<std::string> repo;
  bool operator==(const Secrets&) const = default;
};
struct SetSecret {
  std::string name;
  std::string value;
  std::optional<std::string> env;
  std::optional<std::string> repo;
  bool operator==(const SetSecret&) const = default;
};
struct DeleteSecret {
  std::string name;
  std::optional<std::string> repo;
  bool operator==(const DeleteSecret&) const = default;
};

// The subcommands, in the order of the group's help.
using CiCommand =
    std::variant<List, View, Run, JobView, Cancel, Secrets, SetSecret, DeleteSecret>;

// One job of a CI run as the server reports it.
struct CiJob {
  std::optional<std::string> id{};
  std::optional<std::string> short_id{};
  std::optional<std::string> name{};
  std::optional<std::string> status{};
  std::optional<std::uint32_t> step_index{};
  std::optional<std::string> started_at{};
  std::optional<std::string> completed_at{};
  std::optional<double> duration_seconds{};
  std::optional<record::NamedText> runner{};  // any value but null
  std::optional<std::int32_t> exit_code{};

  static constexpr auto schema() {
    return record::schema(
        "CiJob", record::field("id", &CiJob::id), record::field("short_id", &CiJob::short_id),
        record::field("name", &CiJob::name), record::field("status", &CiJob::status),
        record::field("step_index", &CiJob::step_index),
        record::field("started_at", &CiJob::started_at),
        record::field("completed_at", &CiJob::completed_at),
        record::field("duration_seconds", &CiJob::duration_seconds),
        record::field("runner", &CiJob::runner), record::field("exit_code", &CiJob::exit_code));
  }
  bool operator==(const CiJob&) const = default;
};

// One CI run with its jobs.
struct CiRun {
  std::optional<std::string> id{};
  std::optional<std::string> short_id{};
  std::optional<std::string> status{};
  std::optional<std::string> commit_sha{};
  std::optional<std::string> branch{};
  std::optional<std::string> inserted_at{};
  std::optional<double> duration_seconds{};
  std::optional<std::string> validation_status{};
  std::optional<record::List<std::string>> validation_messages{};
  std::optional<record::List<CiJob>> jobs{};

  static constexpr auto schema() {
    return record::schema(
        "CiRun", record::field("id", &CiRun::id), record::field("short_id", &CiRun::short_id),
        record::field("status", &CiRun::status), record::field("commit_sha", &CiRun::commit_sha),
        record::field("branch", &CiRun::branch),
        record::field("inserted_at", &CiRun::inserted_at),
        record::field("duration_seconds", &CiRun::duration_seconds),
        record::field("validation_status", &CiRun::validation_status),
        record::field("validation_messages", &CiRun::validation_messages),
        record::field("jobs", &CiRun::jobs));
  }
  bool operator==(const CiRun&) const = default;
};

}  // namespace quarn::commands::ci

namespace quarn {

struct CiArgs {
  commands::ci::CiCommand command;

  static cli::Command augment_args(cli::Command cmd);
  static CiArgs from_arg_matches_mut(const cli::Matches& matches);
};

}  // namespace quarn

namespace quarn::commands::ci {

// Runs the chosen subcommand; every failure propagates unchanged.
void run(CiArgs args);

void list(const List& args);
void view(const View& args);
void trigger(const Run& args);
void job_view(const JobView& args);
void cancel(const Cancel& args);
void secrets(const Secrets& args);
void set_secret(const SetSecret& args);
void delete_secret(const DeleteSecret& args);

// Writes the job's log from the server to standard output and standard error,
// following a running job until it is done unless follow is false.
void stream_job_logs(Client& client, const std::string& org, const std::string& repo,
                     const std::string& id, bool follow);

}  // namespace quarn::commands::ci
