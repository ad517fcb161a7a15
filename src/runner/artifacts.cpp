/*
 * Uploads a job's declared artifacts to the server, one file per request. upload_artifacts goes
 * through the declarations in order: matched checks each path, expands it under the workspace with
 * glob::find and prints any warnings, then each match is opened with glob::open_regular and sent
 * by upload_open as a multipart POST. A single Http session is shared by all uploads of the call.
 * Once an upload stalls, later files are only counted, and one summary line reports them.
 */
#include "runner/artifacts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>
#include <utility>

#include "errors.hpp"
#include "http/session.hpp"
#include "http/status.hpp"
#include "http/url.hpp"
#include "io/fd.hpp"
#include "output/output.hpp"
#include "runner/glob.hpp"
#include "sync/latch.hpp"
#include "utf8/utf8.hpp"

namespace quarn::runner::artifacts {

namespace {

// Names, paths and reply texts come from the server: filtered for the terminal.
void note(const std::string& line) { output::eprint_line("  [artifacts] " + line); }

// True for an empty or absolute path, or when any slash-separated piece is exactly "..": "out/.."
// is refused at its last piece, while "a/..b" passes because its piece "..b" is not "..".
bool refused(const std::string& path) {
  if (path.empty() || path.front() == '/') return true;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    // The length runs to the next slash, or to the end for the last piece, so only a whole piece
    // equal to ".." matches.
    if (path.compare(start, slash == std::string::npos ? std::string::npos : slash - start, "..") == 0) return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

}  // namespace

// ---- Upload ----------------------------------------------------------------------

namespace {

// The files that a declaration's path names, relative to the workspace; what
// stands in the way is told of unless `quiet` (when only the count matters).
std::vector<std::string> matched(const fs::path& workspace, const std::string& path, const sync::Latch* stop,
                                 bool quiet = false) {
  // In quiet mode every warning is dropped, so a call made only to count files prints nothing.
  const auto tell = [quiet](const std::string& text) {
    if (!quiet) note(text);
  };
  if (refused(path)) {
    tell("Refused path '" + utf8::lossy(path) + "': artifacts must lie inside the workspace");
    return {};
  }
  // The search stops at kMaxFilesPerArtifact files or when the stop latch is raised; a bad pattern
  // gives no files rather than an error.
  glob::Found found;
  try {
    found = glob::find(workspace, glob::Pattern(path), kMaxFilesPerArtifact, stop);
  } catch (const glob::PatternError& e) {
    tell("Invalid glob pattern '" + utf8::lossy(path) + "': " + e.text());
    return {};
  }
  const std::string limit = std::to_string(kMaxFilesPerArtifact);
  if (found.truncated) {
    tell("Warning: more than " + limit + " files matched '" + utf8::lossy(path) + "'; only the first " + limit +
         " are uploaded");
  }
  if (found.too_deep) {
    tell("Warning: folders more than " + std::to_string(glob::kMaxDepth) + " levels deep were not searched for '" +
         utf8::lossy(path) + "'");
  }
  if (found.folders_made_since > 0) {
    tell("Warning: folders made after the search for '" + utf8::lossy(path) + "' began were not searched");
  }
  if (found.out_of_time) {
    tell("Warning: after " + std::to_string(glob::kWalkTime.count()) + " s the search for '" + utf8::lossy(path) +
         "' left out folders that were still changing; files it had not reached are not uploaded");
  }
  return std::move(found.files);
}

// Sends an opened file.
void upload_open(Http& http, const RunnerConfig& cfg, std::string_view job_id, const io::Fd& fd,
                 const std::string& upload_name, const sync::Latch* stop) {
  // The size comes from the descriptor that is already open, so the limit applies to the very file
  // that will be streamed. For example, 104857601 bytes is one over the limit and throws.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw Error(os_error_text(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxArtifactBytes) {
    throw Error("file too large (" + std::to_string(size) + " bytes, max " + std::to_string(kMaxArtifactBytes) +
                " bytes)");
  }
  http::Request request;
  request.method = "POST";
  request.url = cfg.api_url(http::path("/runners/jobs/{}/artifacts", job_id));
  request.headers = {{"Authorization", cfg.auth_header()}};
  http::FilePart part;
  part.fields = {{"name", upload_name}};
  // The part only borrows the descriptor; the caller's io::Fd keeps it open until send returns.
  part.fd = fd.get();
  part.size = static_cast<std::int64_t>(size);
  part.part_name = "file";
  part.file_name = upload_name;
  request.body = std::move(part);
  const HttpReply reply = http.send(std::move(request), stop, Read::error_text);
  // A reply that is not a success becomes an Error carrying the status text and the reply body,
  // which the caller reports for this file alone.
  if (!reply.success()) {
    throw Error("upload failed (" + quarn::http::status_text(static_cast<int>(reply.status)) + "): " + reply.text());
  }
}

}  // namespace

std::vector<fs::path> resolve_paths(const fs::path& workspace, const std::string& path, const sync::Latch* stop) {
  std::vector<fs::path> files;
  // Matches are relative to the workspace; joining gives full paths, and the warnings are printed.
  for (const auto& rel : matched(workspace, path, stop)) files.push_back(workspace / rel);
  return files;
}

std::uint32_t upload_artifacts(const RunnerConfig& cfg, std::string_view job_id, const fs::path& workspace,
                               const std::vector<ArtifactSpec>& specs, const sync::Latch* stop) {
  // The session is built only when the first file is about to be sent, so a job whose declarations
  // match nothing opens no connection.
  std::optional<Http> http;
  std::uint32_t count = 0;
  // A null latch means the loop never stops early.
  const auto stopped = [stop] { return stop != nullptr && stop->raised(); };
  // After an upload that stalled the route is taken for stalled: the files
  // after it are counted, not tried, so a stalled route costs one stall
  // however many files the job declared.
  bool stalled = false;
  std::size_t left_out = 0;
  for (const auto& spec : specs) {
    if (stopped()) break;
    if (stalled) {
      left_out += matched(workspace, spec.path, stop, true).size();
      continue;
    }
    const std::vector<std::string> files = matched(workspace, spec.path, stop);
    if (files.empty()) {
      // An empty result caused by a raised latch is not reported as an unmatched declaration.
      if (!stopped()) {
        note("Warning: no files matched '" + utf8::lossy(spec.path) + "' for artifact '" + utf8::lossy(spec.name) +
             "'");
      }
      continue;
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (stopped()) break;
      const std::string& rel = files[i];
      // A lone match is uploaded under the declaration's name. With several matches each gets
      // "name/rel": for name "logs", "a.txt" and "b/c.txt" become "logs/a.txt" and "logs/b/c.txt".
      const std::string upload_name = files.size() > 1 ? spec.name + "/" + utf8::lossy(rel) : spec.name;
      try {
        if (!http) http.emplace();
        // A file that cannot be opened as a regular file throws here and is reported like a failed
        // send; the next file is still tried.
        upload_open(*http, cfg, job_id, glob::open_regular(workspace, rel), upload_name, stop);
        note("Uploaded '" + upload_name + "'");
        ++count;
      } catch (const Cancelled&) {
        break;
      } catch (const Stalled& e) {
        note("Failed to upload '" + upload_name + "': upload stalled: " + e.how());
        stalled = true;
        // Counts the files of this declaration after the stalled one: with 5 files and a stall at
        // i = 1, 3 are left out.
        left_out += files.size() - i - 1;
        break;
      } catch (const std::bad_alloc&) {
        // Running out of memory is passed up rather than treated as one file's failure.
        throw;
      } catch (const std::exception& e) {
        note("Failed to upload '" + upload_name + "': " + std::string(error_text(e)));
      }
    }
  }
  if (left_out > 0 && !stopped()) {
    note("Skipped the remaining uploads after a stalled one: " + std::to_string(left_out) + " file(s) not uploaded");
  }
  return count;
}

}  // namespace quarn::runner::artifacts
