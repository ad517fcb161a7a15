// A job's artifacts: after the command, every regular file of the workspace
// that a declaration names (a path or a pattern with ?, *, ** and [...]) is
// uploaded to the server, one multipart request per file (a text part "name",
// then the file part "file" streamed from disk). Trouble with artifacts never
// changes a job's result; it is written to standard error.
//
//   std::uint32_t sent = artifacts::upload_artifacts(cfg, job.id, workspace, job.artifact_specs);
//
// Artifacts come from the workspace only: absolute paths and ".." are refused,
// and a match that resolves outside the workspace (a symbolic link out of it)
// is skipped with a warning.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runner/config.hpp"
#include "runner/http.hpp"
#include "runner/job_record.hpp"

namespace quarn::runner::artifacts {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kMaxArtifactBytes = 104857600;  // 100 MiB per file

using runner::ArtifactSpec;

// The regular files (a link to one counts) that the declaration's path names
// inside the workspace, in the order found (names in ascending byte order).
// Prints the invalid-pattern, refused-path and skipped-link lines.
std::vector<fs::path> resolve_paths(const fs::path& workspace, const std::string& path);

// Uploads every declaration's files; the number of files uploaded.
std::uint32_t upload_artifacts(const RunnerConfig& cfg, std::string_view job_id, const fs::path& workspace,
                               const std::vector<ArtifactSpec>& specs);

// One file under its upload name. Throws quarn::Error: the operating system's
// text, "file too large ({size} bytes, max 104857600 bytes)", the transport's
// text, or "upload failed ({status}): {reply text}".
void upload_single(Http& http, const RunnerConfig& cfg, std::string_view job_id, const fs::path& file,
                   const std::string& upload_name);

}  // namespace quarn::runner::artifacts
