// Files that hold secrets (tokens): read whole, and saved so that no one but
// the owner can read them and no failure leaves a truncated file behind.
//
//   if (int err = io::check_private_save(path, refusal)) ...    // before a request
//   if (int err = io::save_private_file_through_links(path, text, refusal)) ...
//
// Every function returns 0, or the errno of the failure (or, where said,
// io::kForeignEntry with a text of what was refused).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quarn::io {

// Creates the folder and every missing ancestor, each with mode 0700, each
// in the folder found before it (see io/destination.hpp): another user's link
// in a shared folder on the way is kForeignEntry, with `refusal` set. An
// existing folder is left as it is; a non-folder in the way is ENOTDIR. An
// empty path is nothing to create.
int create_private_dirs(const std::filesystem::path& dir, std::string& refusal);

// Writes the text to a new 0600 file beside `path`, puts it on disk and renames
// it over `path` (the folder must exist). Either the old file or the whole new
// one is there afterwards, never a part; a signal that ends the process in
// between removes the new file (see RemovedOnSignal).
int save_private_file(const std::filesystem::path& path, std::string_view text);

// The same for a file anyone may read: the new file gets `mode` (not reduced
// by the umask). A link at `path` is replaced, not written through. The
// folders on the way are walked as find_destination walks them: another
// user's link in a shared folder there, or their entry at `path`, is
// kForeignEntry, with `refusal` (when given) set.
int save_file(const std::filesystem::path& path, std::string_view text, mode_t mode,
              std::string* refusal = nullptr);

// Whether the entry `entry` of a folder (`st` as it is, not followed) is what
// an interrupted save of its file `file` left there: a regular file named
// "." + file + "." + six letters or digits (it may hold a secret), of our own
// user and mode 0600 as the save makes it. A file of that name that someone
// else made, or that was given another mode since, is none.
bool save_leftover_name(std::string_view file, std::string_view entry);
bool save_leftover(std::string_view file, std::string_view entry, const struct stat& st);

// save_private_file on the file at the end of the links from `path`: the
// links stay, the missing folders on the way are made (0700) as the walk goes,
// and the new file is made in the target's own folder. In a shared folder
// (see io/destination.hpp) another user's link on the way is not followed and
// their entry at the end is not replaced: kForeignEntry, nothing written, and
// `refusal` says what was refused.
int save_private_file_through_links(const std::filesystem::path& path, std::string_view text,
                                    std::string& refusal);

// The checks of save_private_file_through_links, with nothing made or
// written, for a command to make before it sends anything: 0 (a missing
// folder is one the save makes), kForeignEntry with `refusal`, EISDIR for a
// folder at the path, or another errno of the walk.
int check_private_save(const std::filesystem::path& path, std::string& refusal);

// What remove_private_file found and did.
struct Removal {
  bool found = false;               // there was a file (the path, or a link's end)
  std::filesystem::path kept;       // what stayed past our link at the path, when it stayed
  std::string kept_reason;          // with `kept`, for another user's entry: "a file of
                                    // another user in a shared folder"; "" when is_ours said no
  std::string refusal;              // with kForeignEntry: what was refused; with kept_reason:
                                    // the refusal of that entry
};

// Deletes the file at the end of the links from `path`, then the links (the
// last first), and what interrupted saves left beside the path and the file:
// regular files named "." + the file's name + "." + six letters or digits (they
// may hold a secret), of our own user and mode 0600 as the save makes them.
// The links are followed one at a time as an open follows them, and each
// entry is deleted in the folder the walk found it in, through the folder's
// descriptor. A loop of links holds no file, and nothing but leftovers is
// deleted then. When `path` is a link and `is_ours` (when given) says the
// text of the regular file at its end is none of ours, only the link at `path`
// goes: the file, the links in between and what lies beside the file stay,
// and `kept` names the file. The same when the links pass another user's link
// in a shared folder or end at their entry there (`kept` names that entry).
// Another user's entry there at `path` itself, or their link on the way to
// it, is kForeignEntry: nothing is deleted.
int remove_private_file(const std::filesystem::path& path, Removal& out,
                        const std::function<bool(std::string_view text)>& is_ours = {});

// What remove_private_file would find and do, with nothing deleted: for a
// command to know before it sends anything.
int plan_removal(const std::filesystem::path& path, Removal& out,
                 const std::function<bool(std::string_view text)>& is_ours = {});

// The most read_file takes of a file. Configuration files and keys are far
// smaller; a file past it, a device or a fifo in their place must neither
// hold the process nor fill its memory.
inline constexpr std::size_t kMaxReadBytes = std::size_t{1} << 20;

// What read_file refuses besides the system's failures (below zero, so that
// no errno is mistaken for them).
inline constexpr int kNotRegularFile = -1;  // a fifo, a device or a socket in the file's place
inline constexpr int kFileTooLarge = -2;    // more than kMaxReadBytes
// "not a regular file", "larger than 1 MiB"; "" for any other code.
std::string_view refusal_text(int code) noexcept;

// What read_file takes: a regular file only (a file the program finds by
// itself, such as a configuration file), or whatever the path opens (a file
// named on the command line, which may be a pipe such as /dev/stdin).
enum class Accept { RegularFile, AnyFile };

// Reads the whole file into `out`: 0, the errno of the failure (EISDIR for a
// folder), kNotRegularFile, or kFileTooLarge once more than kMaxReadBytes
// came (at most one byte more is read). For a regular file only, the file is
// opened without waiting, so that a fifo in its place never holds the caller.
int read_file(const std::filesystem::path& path, std::string& out, Accept accept = Accept::RegularFile);

}  // namespace quarn::io
