// Folder trees walked by descriptor, never through a symbolic link: each
// entry is looked at, opened, changed and removed relative to its parent's
// descriptor (fstatat/openat/unlinkat with no-follow), so no piece of a path
// can be swapped for a link half-way through a walk. A link is always treated
// as the link itself: removed as one, never entered.
//
//   io::Fd dir;
//   if (int err = io::open_folder(parent.get(), "name", dir)) ...  // opened up, no link followed
//   if (int err = io::remove_tree(dir.get(), "sub")) ...            // sub and everything in it
//
// The folders of the process's own (effective) user are opened up on the way:
// that user gets read, write and search permission on them, so what a process
// of that user locked (chmod 500 ., chmod -R 000 sub) can still be worked in
// and removed. Folders of other users keep their modes.
//
// Nothing of another file system is changed through a tree: a folder on
// which something is mounted (a bind mount of a folder of the same disk
// included) is never opened up, and a removal never enters it. What is
// mounted is told without asking the mounted file system anything, before
// anything else asks it, so a mount whose server no longer answers (a
// network file system, a FUSE server gone) holds nothing here.
//
// Every function returns 0, or the errno of the failure.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "io/fd.hpp"

namespace quarn::io {

// Gives the effective user read, write and search permission on the folder
// `name` of the folder `parent` when it is a folder that this user owns.
// Anything else (a link, a file, another user's folder, a folder on which
// something is mounted, nothing) is left as it is, and is no failure.
int open_up(int parent, const char* name);

// Opens the folder `name` of `parent` (opened up first), never through a
// link: a link there is ELOOP (or ENOTDIR), a file ENOTDIR.
int open_folder(int parent, const char* name, Fd& out);

// Makes sure that `name` in `parent` is a real folder and opens it: a link
// found there is removed as a link (its target is not touched), and so is a
// file, fifo, socket or device; a missing folder is made with `mode` (less
// the file-creation mask), an existing one is opened up. What another
// process puts there meanwhile (a folder in place of the file about to be
// unlinked, say) is looked at again, a few times; then ELOOP.
int ensure_folder(int parent, const char* name, mode_t mode, Fd& out);

// The same for a folder that is only opened when it is there: a link found
// there is removed as a link, and then, as when nothing is there, ENOENT.
int enter_folder(int parent, const char* name, Fd& out);

// Removes the entry `name` of `parent` with everything in it: a file or link
// is unlinked, a folder emptied and removed, opening up the user's own folders
// in it. No link is followed. A missing entry is nothing to do. What cannot be
// removed stays; the errno of the first failure is returned.
//
// The cost is bounded whatever the tree: at most 32 folders are open at once
// (one deeper is moved up into the top folder, as ".deep-{n}", and removed
// from there, so a tree of any depth goes), names are read 1,024 at a time
// (a folder of millions of entries costs no more memory than a small one),
// and a folder is read from its start at most three times (again when a
// reading may have missed names, or when it is found not empty as it is
// removed: a process made a file in it meanwhile), each reading
// taking no more names than the folder held at the first; one that took that
// many is not done again.
//
// What a process keeps adding meanwhile is not chased, and the bound counts
// the tree as it was when the removal began (by the file system's own clock,
// see Since; `parent` is where it stamps the moment): a first look walks and
// counts the folders that were there then (by the time the file system gives
// each folder's birth), entering none made or moved in since, so nothing
// another process adds keeps it going; it moves a folder too deep up as the
// removal does. Where the file system keeps no birth time, a folder whose
// last change came since may have been there all along (a process makes and
// removes files in it): the look enters it uncounted, and enters no more such
// folders than it counted (and a few more), so what was there below them
// still counts and a nesting process holds it no longer. The removal may then enter
// kRemovalFolders times as many folders as the look counted. Past that it
// gives up as on a full folder: what is left stays, and the removal fails
// (ENOTEMPTY). So a tree that nothing writes into goes whole, whatever its
// size and the disk's speed, and a process that keeps nesting folders holds a
// removal no longer than removing the tree twice would take. Time is a last
// resort only, for a look that cannot reach its end (a process that keeps
// moving folders about ahead of it): a look still going after kCountTime
// counts nothing, and the removal then has kCountTime more instead of a cap
// on folders.
//
// Each folder costs the look one statx (which never waits on the file
// system, and tells its age and whether something is mounted on it); where
// the file system counts a folder's subfolders in its link count (ext2/3/4,
// XFS, tmpfs), a folder that holds none is counted without being read. The
// removal opens each folder so that it cannot cross into a mount (openat2,
// RESOLVE_NO_XDEV) and reads it with getdents64, with no stat of its own.
//
// A raised `stop` ends the removal where it stands: what is left stays, and
// the removal fails (ECANCELED) unless the tree was gone by then.
//
// What is mounted in the tree (`name` itself included) stays whole where it
// is: the removal neither enters it nor removes it, and removes the rest
// around it; the folders that hold it stay, and the removal fails (EBUSY).
// Its paths from `parent` ("name/sub/mnt", or "name" for the top) are added
// to `mounts` when it is given, each once.
inline constexpr std::size_t kRemovalFolders = 2;
inline constexpr std::chrono::minutes kCountTime{10};
int remove_tree(int parent, const char* name, const std::atomic<bool>* stop = nullptr,
                std::vector<std::string>* mounts = nullptr);

// Whether something is mounted on the entry `name` of `parent` (a link is not
// followed): what statx says of it (the mount-root attribute, or its mount id
// against the parent's), or where the system refuses statx, the mount ids
// that name_to_handle_at gives (or /proc/self/fdinfo). True where nothing can
// tell; false for what is not there. Nothing waits on a mounted file system.
bool mount_root(int parent, const char* name);

// One look at the entry `name` of `parent` (a link as the link) that never
// waits on a file system: its kind, mode, owner and stamps (as cached, for a
// network file system), and whether something is mounted on it. Where
// something is mounted (or nothing can tell) and the system refuses statx,
// only `mount_root` is set: the mounted file system is asked nothing.
// 0, or the errno.
struct Seen {
  struct statx st {};
  bool mount_root = false;
};
int see(int parent, const char* name, Seen& out);

// Opens the folder `name` of `parent` as it is (not opened up), never through
// a link, and never into what is mounted on it: EXDEV there, without asking
// the mounted file system anything.
int open_within(int parent, const char* name, Fd& out);

// remove_tree for a path: the folder that holds it is reached as the path
// says, its last piece is never followed.
int remove_tree(const std::filesystem::path& path, const std::atomic<bool>* stop = nullptr);

// The moment a walk of a tree began, as the file system that the tree is on
// stamps entries: tells an entry that was there then from one made (or, where
// the file system keeps no birth time, changed) since. The moment is read from
// the stamp of an entry made for it in the folder `beside` (the folder that
// holds the tree's top, on the same file system): one with no name where the
// file system can make such an entry, so nothing is left behind whatever
// happens, otherwise a file named ".since-{16 hex}" that is removed at once.
// So a file system whose clock runs ahead of or behind this machine's
// (a file server's) is judged by its own clock. Where no entry can be made
// there (a read-only folder), this machine's clock stands in. An entry
// stamped at the very moment counts as there: a file system that stamps in
// whole (or two) seconds stamps what was made just before the walk so.
//
//   const io::Since since(parent);              // as the walk begins
//   struct statx st;
//   if (io::Since::look(at, name, AT_SYMLINK_NOFOLLOW, st) == 0 && since.age(st) == io::Since::Age::made) ...
class Since {
 public:
  enum class Age {
    old,      // there when the walk began
    made,     // born since
    changed,  // no birth time kept, and its inode changed since: made since, or changed (an entry added, say)
  };
  static constexpr unsigned kFields = STATX_TYPE | STATX_INO | STATX_BTIME | STATX_CTIME;
  // The start of the names of the entries made for the moment.
  static constexpr const char* kStampPrefix = ".since-";

  explicit Since(int beside);
  Age age(const struct statx& st) const;
  // statx of `name` in `at` with `flags` (AT_SYMLINK_NOFOLLOW, AT_EMPTY_PATH)
  // for kFields, never waiting on the file system (a network file system's
  // cached stamps are taken as they are): 0, or the errno. Where the system
  // refuses statx (an old kernel, a sandbox that does not know it), fstatat
  // stands in, without a birth time; that one may wait, so what may be
  // mounted is told first (see).
  static int look(int at, const char* name, int flags, struct statx& out);

 private:
  statx_timestamp born_{};     // the moment, as birth times read it
  statx_timestamp changed_{};  // and as change times read it
};

// Renames `name` of `from` to `new_name` of `to` unless something is there
// already (EEXIST); on a file system without RENAME_NOREPLACE the new name is
// looked at first instead.
int rename_noreplace(int from, const char* name, int to, const char* new_name);

}  // namespace quarn::io
