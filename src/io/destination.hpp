// The place a file named by the user is written to (a download's output):
// the folder its entry is in, held open, and the entry's name there.
//
//   io::Destination dest;
//   if (int err = io::find_destination(path, dest)) ... err == io::kForeignEntry: dest.refusal
//   ... fstatat(dest.folder.get(), dest.name.c_str(), ...), renameat(...) ...
//
// The path is taken one component at a time, each relative to the folder
// before it, so what is checked is what is then used. Symbolic links are
// followed as the system follows them for an open (a relative target counts
// from the link's own folder; ".." after a link goes up from where the link
// led; at most 40 links), the last component's too: the entry found is the
// file a link at the path names, which need not exist yet.
//
// In a folder that anyone may write to and that has the sticky bit (as /tmp),
// an entry of another user who does not own the folder is that user's to
// change at any moment: such a link is never followed (kForeignEntry), and
// such a file, named pipe or device must never be written into or replaced
// (is_foreign, for the caller to ask of the entry it finds at the name),
// whatever the system's own protections for such folders are set to.
#pragma once

#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "io/fd.hpp"

namespace quarn::io {

// Returned for an entry of another user in a shared folder (below zero, so
// that no errno is mistaken for it).
inline constexpr int kForeignEntry = -3;

struct Destination {
  Fd folder;          // the folder of the entry (an O_PATH descriptor)
  std::string name;   // the entry's name in it; never a link to follow, but
                      // for a link of the system's own (/proc/self/fd/1)
  std::string shown;  // the entry's path as reached, for messages
  // With kForeignEntry: what was refused, e.g. "/tmp/app.bin is a symbolic
  // link of another user in a shared folder".
  std::string refusal;
};

// Whether a link at the path's own name is followed (a file to write), or is
// the entry found (an entry to delete); a foreign one is refused either way.
enum class LastLink { Followed, Kept };

// 0, an errno (ENOENT for a missing folder on the way, ELOOP, EISDIR for a
// path that ends in a folder's name such as "out/" or ".."), or kForeignEntry.
int find_destination(const std::filesystem::path& path, Destination& out,
                     LastLink last_link = LastLink::Followed);

// Whether the entry `st` of the folder `folder` belongs to another user in a
// shared folder (see above). A refusal text for it: "{shown} is a {kind} of
// another user in a shared folder".
bool is_foreign(int folder, const struct stat& st);
std::string foreign_text(const std::string& shown, const struct stat& st);

}  // namespace quarn::io
