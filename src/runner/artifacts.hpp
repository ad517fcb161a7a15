// A job's artifacts: after the command, every regular file of the workspace
// that a declaration names (a path or a pattern with ?, *, ** and [...]) is
// uploaded to the server, one multipart request per file (a text part "name",
// then the file part "file" streamed from disk). Trouble with artifacts never
// changes a job's result; it is written to standard error.
//
//   std::uint32_t sent = artifacts::upload_artifacts(cfg, job.id, workspace, job.artifact_specs);
//
// Artifacts come from the workspace only: absolute paths and ".." are refused,
// and no symbolic link is followed, in any piece of a path or pattern (a link
// is neither matched nor searched). A declaration takes at most 10000 files;
// each is opened without following a link or blocking and must be a regular
// file once open. A declaration's search reads the workspace as it was when
// the search began, so folders that a process left by the job keeps adding
// cannot hold it; after glob::kWalkTime (30 s) it leaves out what is still
// changing.
// Raising the stop latch ends the search and the uploads.
//
// An upload is cut only when nothing moves for 30 s, however long it takes
// in all, so a large file goes through a slow link. After an upload that
// stalled no further upload of the job is tried: one line says how many files
// were left out, and a stalled route costs the job one stall, not one per file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runner/config.hpp"
#include "runner/http.hpp"
#include "runner/job_record.hpp"

namespace quarn::sync {
class Latch;
}

namespace quarn::runner::artifacts {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kMaxArtifactBytes = 104857600;  // 100 MiB per file
inline constexpr std::size_t kMaxFilesPerArtifact = 10000;

using runner::ArtifactSpec;

// The regular files (not links) that the declaration's path names inside the
// workspace, in the order found (in each folder its files in ascending byte
// order, then the folders below it). Prints the invalid-pattern,
// refused-path, too-many-files and too-deep lines.
std::vector<fs::path> resolve_paths(const fs::path& workspace, const std::string& path,
                                    const sync::Latch* stop = nullptr);

// Uploads every declaration's files; the number of files uploaded. Raising
// `cancel` ends an upload under way (and so those after it).
std::uint32_t upload_artifacts(const RunnerConfig& cfg, std::string_view job_id, const fs::path& workspace,
                               const std::vector<ArtifactSpec>& specs, const sync::Latch* stop = nullptr);

}  // namespace quarn::runner::artifacts
