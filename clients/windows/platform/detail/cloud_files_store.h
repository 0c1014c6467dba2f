// The store of the Cloud Files stand-in as the FUSE glue sees it: every
// operation a program makes through the mount, by root folder and relative
// path ("a/b", "" for the root). Each returns 0 or a negative errno and
// raises the provider's callbacks as the operation needs them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace pelora::platform::cf_detail {

int OpGetattr(const std::string& root, const std::string& rel, struct stat* st);
// Runs the tests' hook, if any, as an unmount begins to wait for the
// releases of folders programs had open (see
// cloud_files::SetOnFolderReleaseWaitForTests).
void on_folder_release_wait();
// The names in the folder, sorted; with `stats`, each one's attributes too
// (in the same order), so a listing hands them to the kernel in one go.
int OpList(const std::string& root, const std::string& rel, std::vector<std::string>* names,
           std::vector<struct stat>* stats = nullptr);
// Opens for the mount; *id names the open for OpRelease. *uncached: the
// kernel is to keep none of this open's pages, as an open made before the
// share's new version still reads the old one through the same node.
int OpOpen(const std::string& root, const std::string& rel, int flags, uint64_t* id, bool* uncached = nullptr);
int OpCreate(const std::string& root, const std::string& rel, unsigned mode, uint64_t* id);
void OpRelease(uint64_t id);
// A program closed a descriptor of the open `id` (see MountOpen::closing).
void OpFlush(uint64_t id);
// Reads and writes go through the open `id` names (its file stays open
// from OpOpen or OpCreate to OpRelease) and act on the item it was opened
// on, wherever that has moved since; once the item is deleted or another
// file is renamed over it, the open keeps what of its bytes were here (a
// read of any other fails). `reader` is the reading process (0: none known):
// the kernel reads again, page by page, what it read ahead and got an error
// for, and that same process's next read of the range is answered with the
// same error instead of a second fetch. `grew`, when given, is set when
// the item was updated to a larger size while the read waited for its bytes
// (the kernel still holds the old size and would cut the program's read to it).
int OpRead(uint64_t id, uint64_t offset, uint64_t size, char* out, int reader = 0, bool* grew = nullptr);
int OpWrite(uint64_t id, uint64_t offset, const char* data, uint64_t size);
// The calls a program makes on what it holds open (fstat, ftruncate,
// futimens, fchmod): the open's item, not whatever its old path names now.
int OpGetattrOpen(uint64_t id, struct stat* st);
int OpTruncateOpen(uint64_t id, uint64_t size);
int OpUtimensOpen(uint64_t id, const struct timespec tv[2]);
int OpChmodOpen(uint64_t id, unsigned mode);
// Waits until the open's bytes (with `dataOnly`, only those and what reading
// them needs) are on the disk.
int OpFsync(uint64_t id, bool dataOnly);
// Waits until the folder's entries and the rows of its items (what a rename
// or a new file in it changed) are on the disk.
int OpFsyncDir(const std::string& root, const std::string& rel);
int OpTruncate(const std::string& root, const std::string& rel, uint64_t size);
int OpMkdir(const std::string& root, const std::string& rel, unsigned mode);
int OpUnlink(const std::string& root, const std::string& rel);
// libfuse keeps a file a program still holds open by a hidden name in its
// folder until the last close, renaming it there when it is deleted
// (`deleting`) or about to be replaced by a rename. The store does the
// delete once the provider agreed, and keeps the file under `hidden` for the
// calls that come by that name; for a replace it changes nothing, as the
// provider may still refuse the rename: `hidden` names the live file until
// the rename is done. The last close (or the unlink of `hidden` it sends)
// lets it go.
int OpHide(const std::string& root, const std::string& rel, const std::string& hidden, bool deleting);
int OpRmdir(const std::string& root, const std::string& rel);
int OpRename(const std::string& root, const std::string& from, const std::string& to, unsigned flags);
int OpUtimens(const std::string& root, const std::string& rel, const struct timespec tv[2]);
int OpChmod(const std::string& root, const std::string& rel, unsigned mode);

// The FUSE side (cloud_files_fuse.cpp).
struct Mount;
bool FuseAvailable(std::string* why);
// Mounts `root` (an existing folder); null with a reason on failure.
Mount* MountRoot(const std::string& root, std::string* why);
// Ends the mount: no request is taken after it returns.
void UnmountRoot(Mount* mount);
// When `root` is a mount point of ours whose process is gone (every access
// fails with ENOTCONN, as after a crash), detaches it lazily and returns
// true; a live mount, another file system's or a plain folder is left as it is.
bool ClearDeadMount(const std::string& root);
// True when `root` is the mount point of a mount of ours that a live
// process serves (this one's or another's).
bool ServedByLiveMount(const std::string& root);
// Asks for the kernel to forget what it keeps of `rel` (attributes and
// pages): the store changed the item in a way the kernel did not see (a
// change of the provider's, a dehydration, a delete or rename from outside
// the mount). Nothing is sent for changes the kernel made itself through the
// mount. Callable under the store's lock: the mount's own thread sends it
// later, as the kernel may wait for requests that wait for that lock.
void InvalidatePath(Mount* mount, const std::string& rel);
// Waits (a few seconds at most) until what the calling thread asked for
// last has reached the kernel. Called without the store's lock.
void AwaitInvalidations();

}  // namespace pelora::platform::cf_detail
