// The place a file named by the user is written to (a download's output):
// the folder its entry is in, held open, and the entry's name there.
//
//   io::Destination dest;
//   struct stat st;
//   if (int err = io::find_entry(path, dest, st)) ... err == io::kForeignEntry: dest.refusal
//   ... st.st_mode == 0: nothing there yet; renameat(dest.folder.get(), ..., dest.name.c_str()) ...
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
// such a file, named pipe or device must never be written into, replaced or
// deleted (find_entry and check_entry refuse it: the one check every caller
// makes of the entry at the name), whatever the system's own protections for
// such folders are set to.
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
  std::string shown;  // the entry's path as reached, for messages (with
                      // kForeignEntry: the path of the entry refused)
  // With kForeignEntry: what was refused, e.g. "/tmp/app.bin is a symbolic
  // link of another user in a shared folder; it is not followed".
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
// shared folder (see above). What it is, "a file of another user in a shared
// folder", and the refusal of a write: "{shown} is {kind}; it is not
// followed" (a link), "it is not replaced" (a file) or "nothing is written
// into it" (a named pipe or a device).
bool is_foreign(int folder, const struct stat& st);
std::string foreign_kind(const struct stat& st);
std::string foreign_text(const std::string& shown, const struct stat& st);

// What is done with the entry a path names: written (a link at its end is
// followed, as an open follows it), or deleted (a link at its end is the
// entry, and the refusal of another user's entry there says "{shown} is
// {kind}; it is not deleted").
enum class Use { Write, Remove };

// What a walk does with a folder on the way that is not there: ENOENT, or it
// is made (0700) in the folder the walk is in, and entered as made.
enum class Folders { Existing, Make };

// The one check of an entry named by the user, before anything is written,
// replaced or deleted there: find_destination, then the entry at the name
// looked at (not followed). 0 with `st` (st_mode 0 when nothing is there
// yet), an errno of the walk, or kForeignEntry for another user's link on the
// way or their entry at the name, with the text in out.refusal, the entry's
// path in out.shown and what it is in `st`.
//
//   io::Destination dest;
//   struct stat st;
//   if (int err = io::find_entry(path, dest, st)) ... kForeignEntry: dest.refusal
int find_entry(const std::filesystem::path& path, Destination& out, struct stat& st, Use use = Use::Write,
               Folders folders = Folders::Existing);

// The same walk taken from the folder `folder` (its path as shown in
// messages: `shown`, "" for none), as a link's target is taken from the
// link's own folder.
int find_entry_from(int folder, const std::string& shown, const std::string& path, Destination& out,
                    struct stat& st, Use use);

// The target of the link `name` of the folder `folder`, whole: 0, an errno,
// or ENOENT for an empty target.
int read_link(int folder, const std::string& name, std::string& target);

// The entry at a place found before, looked at again with the same rule (the
// name of a download when it is put in place): 0 with `st` (st_mode 0: no
// entry), an errno, or kForeignEntry with `refusal` set.
int check_entry(const Destination& place, struct stat& st, std::string& refusal, Use use = Use::Write);

}  // namespace quarn::io
