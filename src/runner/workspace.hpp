// A job's working copy: the repository at the job's commit, in a folder of its
// own under the runner's work folder, {work_dir}/{owner}/{repo}/{slot}, reused
// by the slot's later jobs of the same repository. A job without a repository
// gets an empty folder of its own instead, {work_dir}/.scratch/{slot}-{random}.
//
//   fs::path ws = workspace::prepare(cfg.work_dir, clone_url, sha, slot);  // throws quarn::Error
//   if (container_job) workspace::mark_container_use(cfg.work_dir, ws);
//   ... run the job in ws ...
//   workspace::cleanup(cfg.work_dir, ws);                                  // never fails
//
// git never takes a job's text as one of its options, a failed clone, fetch or
// checkout fails the preparation, and nothing is made, changed or removed
// outside the work folder.
//
// Host git never works in a copy that a job could have made hostile to it: it
// runs with hooks and fsmonitor off, and a working copy is cloned afresh when
// a container job wrote it, when its .git is broken, or when its origin is
// another repository than the job's (scheme, host, port and path; the
// credentials in the URL do not count; a .git that is a link counts as
// broken).
//
// No link is followed below the work folder: every folder is reached from
// the work folder by descriptor, and a link found in place of one of the
// runner's folders (.scratch, .jobs, {owner}, {owner}/{repo}, a workspace) is
// removed as a link, its target untouched. So is a file, fifo or socket in
// place of one of them, and whatever is in place of a workspace's mark file:
// the folder is made afresh and the job goes on. On the way, the runner's user gets
// read, write and search permission on its own folders (the work folder,
// .scratch, .jobs, {owner}, {owner}/{repo}), and before a folder is removed,
// on every folder in it that it owns, so a job that locked its folders
// (chmod 500 .., chmod -R 000 sub) neither fails a later job nor leaves
// anything behind. A folder that still cannot be removed (what another user
// made in it, or what a process left by a job keeps adding to it) is moved
// aside within its parent, {name}.left-{random}, with one warning that names
// it; the next job gets a fresh folder, and the next start removes the copy.
//
// The work folder is the runner's own: a runner starts only on a folder that
// is new, empty, marked as a runner's (kWorkMark, made at its root by the
// first start) or laid out only as a runner lays out its own (see
// check_work_dir). The runner's configuration file may lie in it: where a
// job's folder or mark would go in its place, the job fails and the file
// stays as it is. Every function
// here takes the work folder as an absolute path, never one relative to the
// current folder: a relative one throws quarn::Error "the work directory
// {work_dir} is not an absolute path" (cleanup() warns with it). Outside the
// positions and names above nothing is removed, moved or opened up.
//
// Nothing mounted below the work folder is removed, entered or opened up by
// a removal (io::remove_tree): it stays whole where it is, moved aside with
// the folder that holds it, and one warning line names each mount point. A
// workspace that is itself a mount point is never used for a job.
#pragma once

#include <atomic>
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

// The file that marks a work folder as a runner's own, at its root.
inline constexpr std::string_view kWorkMark = ".quarn-work";

struct RepoName {
  std::string owner;
  std::string repo;
};

// Owner and repository from the clone URL's path (a URL with "://" is parsed;
// otherwise what follows the first ":", or the whole text), ".git" removed from
// the end as often as it is there. Throws quarn::Error: the URL parser's
// message, "cannot parse repo URL: {url}" (fewer than two pieces), or
// "unsafe repository path in clone URL: {url}" (a piece that is empty, "."
// or "..", or holds ":" or NUL), or "cannot use clone URL {url}: its owner
// {owner} is a name the runner keeps for itself" (.jobs, .scratch, the mark).
RepoName repo_name(const std::string& clone_url);

// The clone URL with every "host.docker.internal" replaced by 127.0.0.1.
std::string fetch_url(const std::string& clone_url);

// Whether two clone URLs name the same repository: the same scheme, host, port
// and path (with query), whatever user name and password they hold. Forms
// without a scheme compare host and path ("user@host:path") or the whole text.
bool same_repository(const std::string& a, const std::string& b);

// Clones (or updates) the repository into the slot's workspace and checks out
// the commit; returns the workspace's absolute path. Throws quarn::Error: the
// messages above, "invalid commit SHA: {sha}", "the workspace {path} is a
// mount point: it is neither used for a job nor removed", "cannot remove or
// move aside workspace {path}: something is mounted there ({why})", "the
// runner's configuration file {path} lies where a job's folder goes: it is
// neither removed nor moved", the operating system's text
// (a folder that cannot be made, git that cannot be started) or
// "git {step} failed: {git's error output}". Raising `stop` kills git, which
// fails the preparation.
fs::path prepare(const fs::path& work_dir, const std::string& clone_url, const std::string& sha,
                 std::uint32_t slot, const sync::Latch* stop = nullptr);

// A new empty folder for a job without a repository. Throws quarn::Error with
// the operating system's text.
fs::path prepare_scratch(const fs::path& work_dir, std::uint32_t slot);

// Notes, beside the workspace, that a container job is about to write it: host
// git clones it afresh before it works there again. The mark, {slot}.container,
// is reached from the work folder as the workspace is; whatever is in its
// place that is not a file (a folder, a link, a fifo) is removed or moved
// aside first. Throws quarn::Error with the operating system's text.
void mark_container_use(const fs::path& work_dir, const fs::path& workspace);

// A new folder of the job's own, mode 0700, under {work_dir}/.jobs: its Docker
// configuration and variable files. Throws quarn::Error with the operating
// system's text. Removed with cleanup().
fs::path make_job_folder(const fs::path& work_dir);

// What the start-up sweep did: the entries it removed, those it could not
// (folders and other entries: files, links, ...), and those a stop left for
// the next start.
struct Swept {
  std::uint32_t removed = 0;
  std::uint32_t failed = 0;
  std::uint32_t removed_files = 0;  // of `removed`, those that were no folder
  std::uint32_t failed_files = 0;   // of `failed`, those that were no folder
  std::uint32_t left = 0;
  fs::path first_failed;    // the first it could not remove
  std::string first_error;  // and why, the operating system's text
};

// What jobs of an earlier run of a runner on this work folder left, under
// the names the runner gives them: the entries of .jobs and .scratch, and
// {slot}.left-{16 hex} and {slot}.container.left-{16 hex} (what was moved
// aside) in {owner}/{repo}; each folder's entries as they were listed (so
// nothing that a job of this run makes later is among them).
struct Leftovers {
  struct Folder {
    std::vector<std::string> pieces;  // the folder below the work folder: {".jobs"}, {owner, repo}
    std::vector<std::string> names;   // its entries to remove
  };
  fs::path base;  // the work folder, absolute
  std::vector<Folder> folders;
};

// Lists them. .jobs and .scratch are reached as a job reaches them (a link
// in place of one is removed as a link, the folder opened up); {owner} and
// {owner}/{repo} are only read: a link in place of one is left alone, never
// followed, and nothing there is changed. Never fails: what cannot be read
// is not listed.
Leftovers list_leftovers(const fs::path& work_dir);

// Removes what was listed, each folder reached again from the work folder
// without following a link (and opened up); an entry that is a link is
// removed as one. Each
// entry gets one removal and its bound (io::remove_tree): one that a process
// still keeps adding to is given up and stays, counted in Swept::failed. A
// raised `stop` ends the sweep where it stands: the entry it was removing
// and those after it are left for the next start, and are no failure
// (Swept::left counts them).
Swept remove_leftovers(const Leftovers& leftovers, const std::atomic<bool>* stop = nullptr);

// Runs git in the folder, standard input /dev/null, output captured. Throws
// process::SpawnError when git cannot be started and quarn::Error
// "git {label} failed: {standard error}" when it fails (or `stop` killed it).
void run_git(const fs::path& dir, const std::vector<std::string>& args, std::string_view label,
             const sync::Latch* stop = nullptr);

// Looks at the folder as a work folder for a runner, changing nothing and
// following no link below it: fine when it is missing, marked, empty (a
// lost+found counts as nothing where the folder is the root of a file
// system), or laid out only as a runner lays out its own: .jobs and
// .scratch (folders), the mark and a log file the runner made (files), and
// {owner}/{repo} folders holding only the slots' workspaces {slot} (folders
// named by a slot's number as the runner writes it, 1, 2, ..., each empty or
// holding the runner's clone, a .git folder), their marks {slot}.container
// (files) and what was moved aside or left by a removal cut short. A link
// at any of these places is none of the runner's. The runner's
// configuration file `config` (as `configure` writes it or `start` was
// given it; empty for none), the file at the end of its links and what an
// interrupted save of it leaves count as the runner's wherever they lie in
// that layout. Anything else (what another program or the admin put there)
// throws quarn::Error "the work directory {work_dir} holds {entry}, which is
// not a runner's: give a new or empty folder", or "the work directory
// {work_dir} cannot be used: {why}" (the operating system's text, or, as for
// a download's output, "{path} is a symbolic link of another user in a
// shared folder; it is not followed"). The work folder must be absolute; it
// is reached as a download's output is (io::find_entry) and then
// looked at through the folder found.
void check_work_dir(const fs::path& work_dir, const fs::path& config);

// Takes the work folder for one runner: reaches and checks it as
// check_work_dir does before anything is made or changed, makes a missing
// one (its last piece 0700, in the folder found), takes the exclusive lock of
// one runner on it (an flock on the folder itself, held while the returned
// descriptor is open, close-on-exec so no job inherits it, dropped by the
// system when the runner dies) and marks it as a runner's (kWorkMark) when it
// is not yet, all through that folder's descriptor. Throws quarn::Error: what
// check_work_dir throws, "the work directory {work_dir} is in use by another
// runner", or the operating system's text.
io::Fd lock_work_dir(const fs::path& work_dir, const fs::path& config);

// Removes the workspace (or the job's folder, .jobs/{id}, or a folder in it)
// with everything in it, when it lies inside the work folder; when that
// fails, what is left is moved aside and one warning line on standard error
// names it ("warning: failed to clean workspace {path}: ...", "... job folder
// ...", "... folder ..."). Its container mark goes only once the workspace
// is gone or moved aside.
void cleanup(const fs::path& work_dir, const fs::path& path);

}  // namespace quarn::runner::workspace
