// A job's working copy: the repository at the job's commit, in a folder of its
// own under the runner's work folder, {work_dir}/{owner}/{repo}/{slot}, reused
// by the slot's later jobs of the same repository. A job without a repository
// gets an empty folder of its slot instead, {work_dir}/.scratch/{slot}.
//
//   fs::path ws = workspace::prepare(cfg.work_dir, clone_url, sha, slot);  // throws quarn::Error
//   ... run the job in ws ...
//   workspace::cleanup(cfg.work_dir, ws);                                  // never fails
//
// git never takes a job's text as one of its options, a failed clone, fetch or
// checkout fails the preparation, and nothing is made, changed or removed
// outside the work folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "io/fd.hpp"

namespace quarn::sync {
class Latch;
}

namespace quarn::runner::workspace {

namespace fs = std::filesystem;

struct RepoName {
  std::string owner;
  std::string repo;
};

// Owner and repository from the clone URL's path (a URL with "://" is parsed;
// otherwise what follows the first ":", or the whole text), ".git" removed from
// the end as often as it is there. Throws quarn::Error: the URL parser's
// message, "cannot parse repo URL: {url}" (fewer than two pieces), or
// "unsafe repository path in clone URL: {url}" (a piece that is empty, "."
// or "..", or holds ":" or NUL).
RepoName repo_name(const std::string& clone_url);

// The clone URL with every "host.docker.internal" replaced by 127.0.0.1.
std::string fetch_url(const std::string& clone_url);

// Clones (or updates) the repository into the slot's workspace and checks out
// the commit; returns the workspace's absolute path. Throws quarn::Error: the
// messages above, "invalid commit SHA: {sha}", the operating system's text
// (a folder that cannot be made, git that cannot be started) or
// "git {step} failed: {git's error output}". Raising `stop` kills git, which
// fails the preparation.
fs::path prepare(const fs::path& work_dir, const std::string& clone_url, const std::string& sha,
                 std::uint32_t slot, const sync::Latch* stop = nullptr);

// An empty folder for a job without a repository (emptied first when a
// crashed job left one). Throws quarn::Error with the operating system's text.
fs::path prepare_scratch(const fs::path& work_dir, std::uint32_t slot);

// Runs git in the folder, standard input /dev/null, output captured. Throws
// process::SpawnError when git cannot be started and quarn::Error
// "git {label} failed: {standard error}" when it fails (or `stop` killed it).
void run_git(const fs::path& dir, const std::vector<std::string>& args, std::string_view label,
             const sync::Latch* stop = nullptr);

// Takes the exclusive lock of one runner on its work folder: an flock on the
// folder itself, held while the returned descriptor is open (close-on-exec,
// so no job inherits it) and dropped by the system when the runner dies. A
// missing work folder is made first, its last piece 0700. Throws
// quarn::Error "the work directory {work_dir} is in use by another runner",
// or the operating system's text.
io::Fd lock_work_dir(const fs::path& work_dir);

// Removes the workspace with everything in it, when it lies inside the work
// folder; a failure is a warning line on standard error.
void cleanup(const fs::path& work_dir, const fs::path& path);

}  // namespace quarn::runner::workspace
