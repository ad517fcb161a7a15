/*
 * Implements the `quarn ci` subcommands: runs, jobs with their logs, and secrets. Argument parsing
 * turns the matched subcommand into one of eight command structs, and run dispatches each one to a
 * function. That function resolves the repository, makes its requests through a Client built from
 * the configuration, and prints the decoded reply. Runs and jobs are shown by their short ID when
 * they have one, and server text passes through safe_line before it reaches the terminal. Job logs
 * are fed piece by piece through LogStream into TerminalLog, which batches each stream's lines and
 * is flushed after every piece.
 */
#include "commands/ci.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/client.hpp"
#include "commands/ci_log.hpp"
#include "commands/current_branch.hpp"
#include "config/config.hpp"
#include "errors.hpp"
#include "hiding/hiding.hpp"
#include "json/text.hpp"
#include "output/output.hpp"
#include "record/record.hpp"
#include "utf8/utf8.hpp"

namespace quarn {

cli::Command CiArgs::augment_args(cli::Command cmd) {
  cmd.subcommands = {
      {"list",
       "List CI runs",
       {cli::repo_positional(),
        cli::option("status", "STATUS", "Filter by status: queued, running, passed, failed"),
        cli::option("limit", "LIMIT", "Maximum results").with_default("20").as_u32()},
       {}},
      {"view",
       "View a CI run",
       {cli::positional("id", "ID", "Run short ID or UUID"), cli::repo_option()},
       {}},
      {"run",
       "Trigger a new CI run",
       {cli::repo_positional(), cli::option("sha", "SHA", "Commit SHA to build"),
        cli::option("branch", "BRANCH", "Branch to build")},
       {}},
      {"job-view",
       "View a CI job and stream its build logs",
       {cli::positional("id", "ID", "Job short ID or UUID"),
        cli::flag("no_follow", "Don't follow running jobs, just dump existing logs"),
        cli::repo_option()},
       {}},
      {"cancel",
       "Cancel a running CI run",
       {cli::positional("id", "ID", "Run short ID or UUID"), cli::repo_option()},
       {}},
      {"secrets", "List CI secrets (names only, values hidden)", {cli::repo_positional()}, {}},
      {"set-secret",
       "Set a CI secret",
       {cli::option("name", "NAME", "Secret name").require(),
        cli::option("value", "VALUE", "Secret value").require(),
        cli::option("env", "ENV", "Environment scope (optional)"), cli::repo_option()},
       {}},
      {"delete-secret",
       "Delete a CI secret",
       {cli::option("name", "NAME", "Secret name").require(), cli::repo_option()},
       {}},
  };
  return cmd;
}

CiArgs CiArgs::from_arg_matches_mut(const cli::Matches& m) {
  using namespace commands::ci;
  const std::string& sub = m.path.at(0);
  // limit is registered with a default of "20" and parsed as u32, so it is dereferenced without a
  // check.
  if (sub == "list") return {List{m.text("repo"), m.text("status"), *m.u32("limit")}};
  if (sub == "view") return {View{m.value("id"), m.text("repo")}};
  if (sub == "run") return {Run{m.text("repo"), m.text("sha"), m.text("branch")}};
  if (sub == "job-view") return {JobView{m.value("id"), m.flag("no_follow"), m.text("repo")}};
  if (sub == "cancel") return {Cancel{m.value("id"), m.text("repo")}};
  if (sub == "secrets") return {Secrets{m.text("repo")}};
  if (sub == "set-secret") {
    return {SetSecret{m.value("name"), m.value("value"), m.text("env"), m.text("repo")}};
  }
  // Every other registered name is tested above, so the last of the eight subcommands,
  // delete-secret, ends here.
  return {DeleteSecret{m.value("name"), m.text("repo")}};
}

}  // namespace quarn

namespace quarn::commands::ci {

namespace {

// A run's or a job's display identity: its short ID, else its ID.
template <class R>
std::optional<std::string> identity(const R& r) {
  // Both members are optional; a record with neither gives nullopt, and callers fall back to "?"
  // or to the ID they asked for.
  return r.short_id ? r.short_id : r.id;
}

std::string status_cell(const std::optional<std::string>& status) {
  return output::colorize_status(output::safe_line(status.value_or("?")));
}

// Formats the seconds with the given number of decimals: 12.34 gives "12s" with 0 decimals and
// "12.3s" with 1. A missing duration gives an empty cell.
std::string seconds(const std::optional<double>& duration, int decimals) {
  if (!duration) return "";
  return fmt::format("{:.{}f}s", *duration, decimals);
}

std::string safe_or_empty(const std::optional<std::string>& text) {
  return text ? output::safe_line(*text) : std::string();
}

}  // namespace

void list(const List& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  // per_page is always sent, from --limit. status is added only when given, and it is sent as
  // typed, so the server decides which values it accepts.
  Client::Query query{{"per_page", std::to_string(args.limit)}};
  if (args.status) query.emplace_back("status", *args.status);
  const json::Document reply = client.get_with_query(http::path("/{}/{}/ci/runs", org, repo), query);
  const auto runs = record::list_or_warn<CiRun>(record::pick(reply, {"ci_runs", "data"}));

  output::header(output::safe_line(fmt::format("CI runs ({}/{})", org, repo)));
  output::print_table(
      {"ID", "STATUS", "BRANCH", "SHA", "DURATION", "STARTED"}, [&](const output::RowSink& add) {
        for (const CiRun& run : runs) {
          // A run without a commit shows "?" in the SHA column; otherwise the SHA is cut to 8
          // characters.
          add({output::safe_line(identity(run).value_or("?")), status_cell(run.status),
               safe_or_empty(run.branch),
               run.commit_sha ? output::safe_line(hiding::cut_chars(*run.commit_sha, 8))
                              : "?",
               seconds(run.duration_seconds, 0), output::shown_time(run.inserted_at)});
        }
      });
}

void view(const View& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  // The run's lists are read from the reply as they are shown.
  const json::Document reply = client.get(http::path("/{}/{}/ci/runs/{}", org, repo, args.id));
  const CiRun run = record::decode<CiRun>(record::pick(reply, {"ci_run", "data"}));

  output::header(output::safe_line("CI Run " + identity(run).value_or(args.id)));
  output::detail("Status", status_cell(run.status));
  if (run.validation_status) output::detail("Validation", output::safe_line(*run.validation_status));
  if (run.validation_messages) {
    for (const std::string& message : *run.validation_messages) {
      output::detail("  -", output::safe_line(message));
    }
  }
  if (run.branch) output::detail("Branch", output::safe_line(*run.branch));
  if (run.commit_sha) output::detail("Commit", output::safe_line(*run.commit_sha));
  if (run.duration_seconds) output::detail("Duration", seconds(run.duration_seconds, 1));
  if (run.inserted_at) output::detail("Started", output::shown_time(run.inserted_at));

  // A run whose jobs are missing or empty ends after its details, with no Jobs table.
  if (!run.jobs || run.jobs->empty()) return;
  output::header("Jobs");
  output::print_table({"ID", "NAME", "STATUS", "DURATION"}, [&](const output::RowSink& add) {
    for (const CiJob& job : *run.jobs) {
      add({output::safe_line(identity(job).value_or("?")), safe_or_empty(job.name),
           status_cell(job.status), seconds(job.duration_seconds, 1)});
    }
  });
}

void trigger(const Run& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  // Without --branch, the branch comes from current_branch, which is handed the option's name.
  std::string branch = args.branch ? *args.branch : commands::current_branch("--branch");
  nlohmann::json body{{"branch", branch}};
  // commit_sha is sent only when given. Otherwise the server picks the commit, which is shown
  // below as "(server-resolved)".
  if (args.sha) body["commit_sha"] = *args.sha;
  // The run is queued once the server said 2xx: a reply that cannot be read
  // only leaves its identity unknown.
  const json::Document reply =
      record::reply_or_warn(client.post_change(http::path("/{}/{}/ci/runs", org, repo), body))
          .value_or(json::Document::null());
  // The identity is searched for in each listed place in turn. For example, a reply holding only
  // data.id shows that ID, and a reply holding none of them prints "?".
  const std::optional<json::Value> found = record::first_present(
      reply, {"/ci_run/short_id", "/ci_run/id", "/data/short_id", "/data/id", "id"});
  output::success("Triggered CI run " + output::safe_line(record::as_string(found).value_or("?")));
  output::detail("Branch", branch);
  output::detail("Commit", args.sha ? std::string(utf8::cut_bytes(*args.sha, 8))
                                    : std::string("(server-resolved)"));
}

void cancel(const Cancel& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  // Likewise the run is cancelled once the server said 2xx, whatever its reply.
  const json::Document reply = record::reply_or_warn(client.post_change(
                                               http::path("/{}/{}/ci/runs/{}/cancel", org, repo, args.id),
                                               nlohmann::json::object()))
                         .value_or(json::Document::null());
  // Falls back to the requested ID and to "cancelled" when the reply lacks these members or could
  // not be read.
  std::string ident = record::as_string(record::member(reply, "short_id")).value_or(args.id);
  std::string status = record::as_string(record::member(reply, "status")).value_or("cancelled");
  output::success(output::safe_line(fmt::format("Cancelled CI run {} (status: {})", ident, status)));
}

void secrets(const Secrets& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  const json::Document reply = client.get(http::path("/{}/{}/ci/secrets", org, repo));
  // Only each secret's name, environment and update time are shown. A secret without an
  // environment shows "*".
  auto listed = record::list_or_warn<json::Value>(reply, "secrets");

  output::header(output::safe_line(fmt::format("CI Secrets ({}/{})", org, repo)));
  output::print_table({"NAME", "ENVIRONMENT", "UPDATED"}, [&](const output::RowSink& add) {
    for (const json::Value& secret : listed) {
      add({output::safe_line(record::as_string(record::member(secret, "name")).value_or("?")),
           output::safe_line(record::as_string(record::member(secret, "environment"))
                            .value_or("*")),
           output::shown_time(record::as_string(record::member(secret, "updated_at")))});
    }
  });
}

void set_secret(const SetSecret& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  // The value is sent: whatever a server shows of it is hidden, as the
  // login's token is, and the one of fewer than 8 bytes in the texts below.
  hiding::hide_everywhere(args.value);
  // The value is hidden before the request is sent, so any text shown during or after the request
  // has already been registered for hiding.
  nlohmann::json body{{"name", args.name}, {"value", args.value}};
  if (args.env) body["environment"] = *args.env;
  try {
    client.post_status(http::path("/{}/{}/ci/secrets", org, repo), body);
  } catch (const ApiError& e) {
    // The server's texts: its reply (of which the first 64 KiB were kept),
    // and what the transport reports of it, such as the location of a
    // redirect that was not followed.
    if (e.kind() == ApiError::Kind::Api) {
      throw ApiError::api(e.status(), e.message(), e.unread(),
                          hiding::shown_error_text(e.message(), e.unread(), args.value));
    }
    if (e.kind() == ApiError::Kind::Http) {
      throw ApiError::http(hiding::without_value(e.message(), args.value));
    }
    throw;
  }
  output::success(fmt::format("Set secret '{}'", args.name));
}

void delete_secret(const DeleteSecret& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  client.delete_empty(http::path("/{}/{}/ci/secrets/{}", org, repo, args.name));
  output::success(fmt::format("Deleted secret '{}'", args.name));
}

namespace {

// The log as the job wrote it, to the process's standard output and standard
// error. What is handed over between two flushes goes out in one write per
// run of lines of the same stream, standard output always before anything
// that follows it on standard error, so `2>&1` keeps the server's order. A run
// goes out as soon as it reaches kBatch bytes, and a piece that long goes out
// as it is: a long line is never held twice. The job's colours end with each
// line, and an interruption in the middle of one resets them (JobLines).
class TerminalLog : public LogOutput {
 public:
  // Pending standard error is written before standard output takes new text, and the reverse in
  // err, so only one stream ever holds a run. That keeps the order in which the server sent the
  // text.
  void out(std::string_view text) override {
    if (!err_.empty()) write_err();
    add(out_, text, &output::JobLines::print);
  }
  void err(std::string_view text) override {
    if (!out_.empty()) write_out();
    add(err_, text, &output::JobLines::eprint);
  }
  // Writes at most one of the two runs, since only one can hold text. It is called after every
  // streamed piece and on every way out of stream_job_logs.
  void flush() {
    if (!out_.empty()) write_out();
    if (!err_.empty()) write_err();
  }

 private:
  static constexpr std::size_t kBatch = std::size_t{64} << 10;
  using Write = void (output::JobLines::*)(std::string_view);

  // Worked example with kBatch of 65536: a run of 60000 bytes that is given 10000 more is first
  // written and cleared, and then the 10000 are kept. A single 70000-byte piece arriving with an
  // empty run is written at once and never copied into the run.
  void add(std::string& run, std::string_view text, Write write) {
    if (run.size() + text.size() > kBatch && !run.empty()) {
      (lines_.*write)(run);
      run.clear();
    }
    if (text.size() >= kBatch) {
      (lines_.*write)(text);
    } else {
      run.append(text);
    }
  }
  void write_out() {
    lines_.print(out_);
    out_.clear();
  }
  void write_err() {
    lines_.eprint(err_);
    err_.clear();
  }
  output::JobLines lines_;
  std::string out_;
  std::string err_;
};

}  // namespace

void job_view(const JobView& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  CiJob job = record::decode<CiJob>(
      record::pick(client.get(http::path("/{}/{}/ci/jobs/{}", org, repo, args.id)), {"job", "data"}));

  output::header(output::safe_line("CI Job " + identity(job).value_or(args.id)));
  if (job.name) output::detail("Name", output::safe_line(*job.name));
  output::detail("Status", status_cell(job.status));
  if (job.step_index) output::detail("Step", std::to_string(*job.step_index));
  if (job.duration_seconds) output::detail("Duration", seconds(job.duration_seconds, 1));
  if (job.runner) output::detail("Runner", output::safe_line(job.runner->text.value_or("?")));
  if (job.exit_code) output::detail("Exit Code", std::to_string(*job.exit_code));
  if (job.started_at) output::detail("Started", output::shown_time(job.started_at));
  if (job.completed_at) output::detail("Completed", output::shown_time(job.completed_at));

  // The job's details are printed before its log, which follows a running job unless --no-follow
  // is given.
  stream_job_logs(client, org, repo, args.id, !args.no_follow);
}

void stream_job_logs(Client& client, const std::string& org, const std::string& repo,
                     const std::string& id, bool follow) {
  std::string path = http::path("/{}/{}/ci/jobs/{}/logs", org, repo, id);
  // With follow on, no query is added and the server's default applies; follow=false asks for the
  // existing log only.
  if (!follow) path += "?follow=false";
  // A blank line on standard error separates the job's details from its log.
  output::eprint("\n");

  TerminalLog terminal;
  LogStream stream(terminal);
  try {
    // Every line of a piece is written before the next piece is awaited.
    client.get_event_stream(path, [&](std::string_view piece) {
      // The callback returns false once feed reports the stream done, and true while more is
      // expected.
      const bool done = stream.feed(piece);
      terminal.flush();
      return !done;
    });
    // finish is reached only when the transfer ends without an exception.
    stream.finish();
  } catch (...) {
    // On any exception, text already buffered is written before rethrowing, so log lines received
    // before a failure are still shown.
    terminal.flush();
    throw;
  }
  terminal.flush();
}

void run(CiArgs args) {
  struct Dispatch {
    void operator()(const List& c) const { list(c); }
    void operator()(const View& c) const { view(c); }
    void operator()(const Run& c) const { trigger(c); }
    void operator()(const JobView& c) const { job_view(c); }
    void operator()(const Cancel& c) const { cancel(c); }
    void operator()(const Secrets& c) const { secrets(c); }
    void operator()(const SetSecret& c) const { set_secret(c); }
    void operator()(const DeleteSecret& c) const { delete_secret(c); }
  };
  // std::visit needs a callable for every alternative, so Dispatch must keep one overload for each
  // of the eight commands, or this will not compile.
  std::visit(Dispatch{}, args.command);
}

}  // namespace quarn::commands::ci
