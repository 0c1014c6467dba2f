// FilesProvider keeps one local folder in step with one workspace's file
// share: it makes the folder a sync root, connects the callbacks through
// which listings and contents are fetched on demand, and runs the engine's
// threads (local change watcher, upload queue and its workers, change-feed
// poller). App owns one per attached workspace; only Start creates one.
//
// Locks: StateMutex guards the pending and failure records; QueueMutex with
// QueueWake the upload queue; TurnsMutex the turns of the requests on the
// share. They are never held together, and none is held across a CfExecute
// answer or a request.
//
// Requests of the callbacks, the folder creation and the refresh each take
// a turn (DavTurn) on the names they touch: two that touch one name, or a
// name and one inside it, run in the order they came; unrelated ones run at
// once, each on a client of its own, so a request whose answer is slow (the
// share may take up to the answer limit) holds only what lies on its names.
// Stop ends every running request at once (their clients are aborted); what
// one of them left unsure is settled by the next start's listings.
//
// Versions: a placeholder's identity carries the ETag it was listed with
// (MakeIdentity), and Seen keeps the version of each name this side last
// held, which outlives an item a save by rename replaced. Every request that
// changes the share takes its condition from WriteCondition: If-Match that
// version, If-None-Match "*" (Overwrite F for a rename) for a name never seen
// there, so nothing here overwrites or removes a version of the share it has
// not seen. A fetch that meets another version fails and has the feed thread
// list the folder again. A delete refused (412) leaves the share's version,
// listed here again; an upload refused keeps both (KeepBothVersions), and a
// rename refused goes to the share under the next free "name (n)". Weak tags
// compare by their opaque part, since Apache calls a just-written file's tag
// weak for a second; a share that keeps refusing the tag it lists gets the
// plain form for the one upload it was just seen holding this side's
// version for, and the next change names its version again. A folder's
// listing never takes a file back to an older version than the one an
// upload here marked it with after that listing began.
//
// What decides a write outlives the run: Seen is a store on disk (see
// seen_versions.h), not a map, so a share of any size costs the provider no
// memory a file, and the next run (after a crash too) knows every version
// seen, even of a placeholder a plain file has replaced with no callback; a
// store made new is filled from the placeholders' identities at Start,
// before the callbacks connect. A file that replaces a seen version (a save
// by rename) takes that version into its own identity; a hydrated file kept
// from an earlier registration whose size and time are the share's is
// adopted, not sent as new.
//
// After a crash, the next Start on the same folder finds the dead mount the
// killed run left, which CfRegisterSyncRoot clears, and the resume walk
// uploads what that run had not sent.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "PeloraWindows/files/hydration.h"
#include "PeloraWindows/files/local_paths.h"
#include "PeloraWindows/files/seen_versions.h"
#include "core/files/dav_client.h"
#include "platform/cloud_files.h"

namespace pelora::winclient::files {

struct TFilesConfig {
  std::wstring rootFolder;  // FilesHomeFolder() + "\" + folderName
  std::wstring folderName;  // also the root's display name
  std::wstring workspaceId;
  pelora::client::files::TDavConfig dav;
};

struct THydration;

class FilesProvider {
 public:
  // A running provider, or null (with a text in *error for the folder, the
  // registration and the connection).
  static std::unique_ptr<FilesProvider> Start(TFilesConfig config, std::wstring* error = nullptr);
  // Stops (and with the flag, unregisters). Any thread but the provider's
  // own threads and callbacks; it waits for running callbacks.
  void Stop(bool unregister);
  ~FilesProvider();
  FilesProvider(const FilesProvider&) = delete;
  FilesProvider& operator=(const FilesProvider&) = delete;

  // Stops and destroys a provider without making the calling thread wait
  // when it is a UI thread: the work moves to the pool. `done` runs after.
  static void Release(std::unique_ptr<FilesProvider> provider, bool unregister, std::function<void()> done = {});

  // What one queue run ended with; the log shows its word.
  enum class TUploadResult : int32_t { Done = 0, Changed = 1, Busy = 2, Failed = 3, NotReady = 4 };
  // The step the queue takes for a path (the numbers appear in the log).
  enum class QueueAction : int32_t { NoAction = 0, Forget = 1, CreateFolder = 2, ScanFolder = 3, Upload = 4 };
  // Seconds before the next try after `attempts` busy or failed runs in a row.
  static int64_t RetryDelay(int32_t attempts);
  static const wchar_t* ResultWord(TUploadResult result);
  static QueueAction ActionFor(TLocalKind kind, bool moved);

  // Callback answers go through this (the service's CfExecute unless a test
  // watches them); null restores it.
  using ExecuteFn =
      std::function<platform::HRESULT(const platform::CF_OPERATION_INFO*, platform::CF_OPERATION_PARAMETERS*)>;
  static void SetExecuteForTests(ExecuteFn fn);
  // Runs right before an upload marks its file in sync (tests write there).
  static void SetBeforeMarkForTests(std::function<void(const std::wstring& relative)> fn);
  // Runs right before a folder refresh opens a file it found changed on the
  // share, to update and dehydrate it (tests write there).
  static void SetBeforeRefreshOpenForTests(std::function<void(const std::wstring& fullPath)> fn);
  // Runs right after a folder refresh got the share's listing of the folder,
  // before it looks at the files here (tests hold it there).
  static void SetAfterRefreshListingForTests(std::function<void(const std::string& remoteFolder)> fn);
  // How the WebDAV clients of providers started from now on tell time; a
  // clock with a manual watchdog is passed by PassDavWatchdogsForTests.
  // Nothing (nullopt) brings the real clock back.
  static void SetDavClockForTests(std::optional<pelora::client::files::DavClock> clock);
  // One watchdog pass over every WebDAV client of this provider.
  void PassDavWatchdogsForTests();

  // A turn for one request on the share touching `paths` (remote paths):
  // it waits while a related request runs (one on the same name, or on a
  // name inside one of them or above it), unless both only look, and while
  // a related change that came before it waits; then it lends a client of
  // its own for as long as it lives. A look waiting for its turn does not
  // hold back the requests after it, so a listing of the root queued behind
  // a slow change never stops the rest. Never take a second turn while
  // holding one.
  enum class TTurnKind { Change, Look };
  class DavTurn {
   public:
    DavTurn(FilesProvider& provider, std::initializer_list<std::string> paths, TTurnKind kind = TTurnKind::Change);
    ~DavTurn();
    DavTurn(const DavTurn&) = delete;
    DavTurn& operator=(const DavTurn&) = delete;
    pelora::client::files::DavClient* operator->() const { return client_.get(); }

   private:
    FilesProvider& p_;
    std::vector<std::string> paths_;
    uint64_t ticket_ = 0;
    std::unique_ptr<pelora::client::files::DavClient> client_;
  };

  const TFilesConfig& config() const { return Config; }
  const std::wstring& rootOnVolume() const { return RootOnVolume; }
  const std::wstring& syncRootId() const { return SyncRootId; }
  bool connected() const { return Connected; }
  bool registered() const { return Registered; }
  // Callbacks of this provider running now.
  int activeCallbacks() const { return ActiveCallbacks.load(); }

  // ---- local paths (stateless helpers bound to this root) -------------------------
  std::wstring FullPath(const std::wstring& relative) const;
  // The full path of a remote path; nothing when it would not lie under the root.
  std::optional<std::wstring> LocalPathOfRemote(const std::string& remote) const;
  TLocalKind LocalKindOf(const std::wstring& relative) const;
  std::wstring LocalPathOfCallback(const platform::CF_CALLBACK_INFO& info) const;

  // ---- pending and failure records ---------------------------------------------------
  void SetInSync(const std::wstring& relative, bool inSync);
  void ReportSyncStatus(const std::optional<std::wstring>& text);
  void MarkPending(const std::wstring& relative);
  void ClearPending(const std::wstring& relative);
  void ForgetLocal(const std::wstring& relative);
  void SettleFolder(const std::wstring& relative);
  void NoteUploadFailure(const std::wstring& relative);
  // A file whose own name (`name`) holds a backslash: failed for good, with
  // its reason, until it is renamed or removed.
  void NoteUnsendableName(const std::wstring& relative, const std::wstring& name);
  // The item's own name when `relative` names no path here because that
  // name holds a backslash; nothing otherwise.
  std::optional<std::wstring> OwnNameWithBackslash(const std::wstring& relative) const;
  void ClearUploadFailure(const std::wstring& relative);
  void AddNewHere(const std::string& remote);
  bool TakeNewHere(const std::string& remote);  // true when it was there
  void RemoveNewHere(const std::string& remote);
  void RemoveNewHereUnder(const std::string& remote);
  void RenameNewHere(const std::string& from, const std::string& to);
  // The version of each file this side last held as the share's, by remote
  // path: noted from the listings that made or updated its placeholder, from
  // its uploads and from the renames carried to the share; forgotten when the
  // share loses the file. A name that replaces such a file (a save by
  // rename) keeps the version it replaces here, though the item that held
  // it is gone. An empty tag: the share listed the file without one.
  void NoteSeen(const std::string& remote, const std::string& etag);
  // The files of a listing whose placeholders were made (`records`, each
  // with its identity), at once.
  void NoteSeenListed(const std::vector<std::string>& identities, const platform::CF_PLACEHOLDER_CREATE_INFO* records);
  void ForgetSeen(const std::string& remote);  // and everything under it
  void MoveSeen(const std::string& from, const std::string& to);
  std::optional<std::string> SeenVersion(const std::string& remote) const;
  // A PUT of `size` bytes (of SHA-256 `digest`) to `remote` that went whole
  // and got no answer: the share may hold those bytes as a version of this
  // side's own. Kept in the store (after a restart too) until a later write
  // there is answered, or until a refused one finds them there: that version
  // is then taken as the one the next write replaces, not another client's.
  void NoteUnsureWrite(const std::string& remote, uint64_t size, const std::string& digest);
  std::vector<SeenVersions::TUnsureWrite> UnsureWrites(const std::string& remote) const;
  void SettleUnsureWrites(const std::string& remote);
  // The condition of every request that changes `remote` on the share (a
  // PUT, a DELETE, the target of a MOVE): If-Match the version the item
  // there was last seen as (the tag its own `identity` carries, else the one
  // noted above), If-None-Match "*" for a name this side has never seen
  // there. Nothing for a file the share lists without a tag, nor for a
  // folder here (`folder`: a DELETE of one, or one a MOVE replaces), whose
  // identity holds no version: what the share holds in it is looked at
  // first (LookInFolderThere).
  pelora::client::files::TDavCondition WriteCondition(const std::string& remote, std::string_view identity,
                                                      bool folder = false) const;
  // The share refused a write that named the very version it lists: true
  // once that happened often enough that its tags cannot be named (it calls
  // them weak for good). The caller may then make that one write plainly,
  // right after it saw the share still holding the version; the count
  // starts again for the next.
  bool NoteTagRefused(const std::string& remote);
  void ForgetTagRefusals(const std::string& remote);
  // A file made here (at `fullPath`) that takes the place of a version of the
  // share seen at `remote` (a save by rename): its identity names that
  // version from now on, so its upload replaces only it, after a restart too.
  void TakeSeenVersion(const std::wstring& fullPath, const std::string& remote);
  // Placeholders the provider makes itself in `folder` (a local relative
  // path): their "added" records need no look from the watcher. Expected
  // before the request that makes them, settled with its results after it.
  void ExpectMadeHere(const std::wstring& folder, const std::vector<std::wstring>& names);
  // `answered` is false when the request itself failed: nothing was made.
  void SettleMadeHere(const std::wstring& folder, const std::vector<std::wstring>& names,
                      const platform::CF_PLACEHOLDER_CREATE_INFO* records, bool answered);
  // The watcher's side: true for the "added" record of a placeholder made
  // here (it is then passed over); a removal forgets the path; records that
  // may have been lost forget every placeholder still waiting for its own.
  bool TakeMadeHere(const std::wstring& relative);
  void DropMadeHere(const std::wstring& relative);
  void LoseMadeHere();

  // The entry points of the connected callbacks (the provider is the info's
  // CallbackContext); the service calls them, and tests raise them directly.
  static void OnFetchPlaceholders(const platform::CF_CALLBACK_INFO* info, const platform::CF_CALLBACK_PARAMETERS* p);
  static void OnFetchData(const platform::CF_CALLBACK_INFO* info, const platform::CF_CALLBACK_PARAMETERS* p);
  static void OnNotifyDelete(const platform::CF_CALLBACK_INFO* info, const platform::CF_CALLBACK_PARAMETERS* p);
  static void OnNotifyRename(const platform::CF_CALLBACK_INFO* info, const platform::CF_CALLBACK_PARAMETERS* p);

  // ---- the engine's steps (the threads call them; tests drive them one by one) ------
  void Enqueue(const std::wstring& relative, bool moved);
  void ResumeWalk();
  void ScanFolder(const std::wstring& relative, bool newFiles);
  TUploadResult Upload(const std::wstring& relative, TLocalKind kind);
  TUploadResult CreateFolder(const std::wstring& relative);
  bool ConvertNow(const std::wstring& relative, bool createdHere);
  void RefreshContainer(const std::string& remoteFolder);
  void RefreshAll();
  // Folders to list again soon (a file changed on the share while it was read);
  // the feed thread refreshes them.
  // `file` (a remote path in it, may be empty) is updated by that refresh
  // even when the share lists it with the size and time it has here.
  void RequestRefresh(const std::string& remoteFolder, const std::string& file = {});
  // A delete or move out here of a file whose share copy is newer went ahead
  // and the share kept its copy: the folder is listed again once the file is
  // gone here, so that copy shows up. Listed at the answer, it would still
  // find the file, which the system removes only after the answer.
  // `folder` (empty: the one `remote` is in) is listed then.
  void RefreshWhenGone(const std::string& remote, const std::string& folder = {});
  // The watcher saw `relative` go (null: it lost events, and anything may have gone).
  void GoneHere(const std::wstring* relative);
  // Every path under the root again, plain files too (after the watcher lost events).
  void Rescan();
  // Copies of the queue, for tests.
  std::deque<std::wstring> QueuedPaths() const;
  std::map<std::wstring, int64_t> WaitingDelays() const;  // seconds from now

  // Copies of the records, for the engine's walks and for tests.
  std::set<std::wstring> PendingPaths() const;
  std::map<std::wstring, uint64_t> PendingBelowCounts() const;
  std::set<std::wstring> FailedPaths() const;
  std::set<std::string> NewHerePaths() const;
  // Returns once the queue thread's start-up walk has run: it settles folder
  // marks, so a caller that sets marks itself waits for it.
  void WaitForResumeWalk() const { ResumeWalkDone.wait(false); }

 private:
  explicit FilesProvider(TFilesConfig config);

  bool Connect(std::wstring* error);
  bool RegisterSyncRoot(std::wstring* error);
  bool RegisterWithShell();
  void HideShellNode(const std::wstring& id);
  void Unregister();

  // The number of entries the share listed.
  size_t FetchPlaceholders(const platform::CF_CALLBACK_INFO& info, const platform::CF_CALLBACK_PARAMETERS& p);
  void FetchData(const platform::CF_CALLBACK_INFO& info, const platform::CF_CALLBACK_PARAMETERS& p);
  void NotifyDelete(const platform::CF_CALLBACK_INFO& info, const platform::CF_CALLBACK_PARAMETERS& p);
  void NotifyRename(const platform::CF_CALLBACK_INFO& info, const platform::CF_CALLBACK_PARAMETERS& p);
  std::optional<std::string> RemotePathOfVolumePath(const wchar_t* path) const;
  // The item's remote path: from its path on the volume, else its identity.
  // Nothing for an item that maps to neither (never the share's root for it).
  std::optional<std::string> CallbackRemotePath(const platform::CF_CALLBACK_INFO& info) const;
  void ReportHydrationProgress(THydration& h);
  bool ListLocal(const std::wstring& fullFolder, std::vector<platform::WIN32_FIND_DATAW>* out) const;
  // At Start, before the callbacks: opens Seen, and fills a new one from
  // the placeholders' identities (NoteSeenVersions).
  void OpenSeenVersions();
  void NoteSeenVersions();
  // Upload's steps for a large file, or a new one the share refused: the share's copy
  // there when it holds these very bytes (its size and time are this
  // file's, and its bytes, read back, too), which the file is then marked
  // in sync with.
  std::optional<pelora::client::files::TDavEntry> SameCopyThere(pelora::client::files::DavClient& client,
                                                                const std::string& remote, const std::wstring& full,
                                                                const FileStamp& stamp);
  static bool SameBytes(const pelora::client::files::TDavEntry& there, const FileStamp& stamp);
  // True when the share's copy `there` of `remote` holds, byte for byte,
  // what the file at `full` holds (`size` bytes, all of them here): read
  // back under its tag and compared as it comes, up to the first byte that
  // differs. A size and a time say nothing of the bytes: an archive or a
  // copy that keeps times gives other bytes the same ones.
  static bool HoldsTheseBytes(pelora::client::files::DavClient& client, const std::string& remote,
                              const pelora::client::files::TDavEntry& there, const std::wstring& full, uint64_t size);
  // The same, with the bytes here read from `f` on from where it stands.
  static bool HoldsTheseBytes(pelora::client::files::DavClient& client, const std::string& remote,
                              const pelora::client::files::TDavEntry& there, platform::HANDLE f, uint64_t size);
  // Marks the file (open as `h`, which this closes) in sync with `there`.
  TUploadResult AdoptCopyThere(platform::HANDLE h, const std::wstring& relative, bool placeholder,
                               const FileStamp& stamp, const pelora::client::files::TDavEntry& there);
  // The identity of a file made here at `remote`: its path, with the
  // version seen there when it takes that version's place.
  std::string IdentityOfNew(const std::string& remote) const;
  void RefreshStale();
  // Makes the folders above a path on the share again (from the top); true
  // when at least one was missing and all are there now.
  bool RemakeFolders(const std::wstring& relative);
  // Removes below a local folder what the share no longer has (its folder
  // is gone there): in-sync placeholders; changed and new items stay.
  void PruneGone(const std::string& remoteFolder, const std::wstring& fullFolder);
  // DELETE under WriteCondition (of the item's `identity`): refused (412)
  // when the share holds another version since, or any file at a name never
  // seen there. Each request on a turn of `remote`.
  pelora::client::files::TDavResult RemoveIfUnchanged(const std::string& remote, std::string_view identity,
                                                      bool folder = false);
  // What the share holds in a folder this side is about to remove or
  // replace, which is empty here: the mount lets only such a folder go, but
  // another client may have put something into it there since it was
  // listed. Clear: it holds nothing this side has not seen (no folder, no
  // file but at the version seen); `*unseen` names the first item that is
  // not so. Each look takes a turn on the folder.
  enum class TFolderThere { Gone, Clear, HoldsUnseen, NotAFolder, Unknown };
  TFolderThere LookInFolderThere(const std::string& remote, std::string* unseen);
  // After a PUT refused because the share's copy changed: keeps both.
  TUploadResult KeepBothVersions(const std::wstring& relative);
  // Counts a callback for as long as it runs, so Stop outwaits it.
  struct CallbackScope;
  // The clock set for tests, else the real one.
  static pelora::client::files::DavClock DavClockInForce();
  // Ends the requests of every turn now and refuses new ones (at Stop).
  void AbortTurnClients();

  // The engine's thread bodies.
  void WatchDirectory();
  // The resume walk, then the queue's workers (ServeQueue each) until Stop.
  void ProcessQueue();
  void ServeQueue();
  static constexpr int kUploadWorkers = 4;
  void PollChanges();

  // Under StateMutex: the status of the failures after a change to Failed.
  std::optional<std::wstring> FailureStatusLocked() const;
  void ClearPendingLocked(const std::wstring& relative, std::vector<std::wstring>* released);
  void SetInSyncFull(const std::wstring& fullPath, bool inSync);

  TFilesConfig Config;
  std::wstring RootOnVolume;
  std::wstring SyncRootId;
  platform::CF_CONNECTION_KEY ConnectionKey;
  bool Connected = false;
  bool Registered = false;
  // The clock the provider's clients are made with (see SetDavClockForTests).
  pelora::client::files::DavClock DavTime;
  // The turns of the requests on the share (see DavTurn), by ticket in
  // order of arrival, with the names each touches; and the clients they
  // lend: those lent now, and a few kept for the next turns.
  mutable std::mutex TurnsMutex;
  std::condition_variable TurnsChanged;
  uint64_t NextTurn = 0;
  struct TTurn {
    std::vector<std::string> paths;
    bool change = true;
    bool running = false;
  };
  std::map<uint64_t, TTurn> Turns;
  std::set<pelora::client::files::DavClient*> LentClients;
  std::vector<std::unique_ptr<pelora::client::files::DavClient>> IdleClients;
  std::unique_ptr<pelora::client::files::DavClient> HydrationDav;
  // The data-fetch callbacks' shared GETs on HydrationDav.
  std::unique_ptr<HydrationStreams> Streams;
  std::thread WatcherThread;
  std::atomic<bool> Stopping{false};
  std::atomic<bool> ResumeWalkDone{false};
  std::unique_ptr<platform::Event> WatcherStopEvent;
  mutable std::mutex StateMutex;
  std::set<std::wstring> Pending;
  std::map<std::wstring, uint64_t> PendingBelow;
  std::set<std::string> NewHere;
  mutable SeenVersions Seen;               // see NoteSeen (reads step its statements)
  std::map<std::string, int> TagRefusals;  // see NoteTagRefused
  // See ExpectMadeHere, by local relative path.
  enum class TMade {
    Expected,  // the request is under way
    Met,       // the watcher passed its record over meanwhile
    Made,      // made: its record is still to come
    Unsure,    // records were lost meanwhile: none is passed over
  };
  struct TMadeEntry {
    TMade state = TMade::Expected;
    int64_t sinceNs = 0;  // a record that has not come by a minute later never will
  };
  std::map<std::wstring, TMadeEntry> MadeHere;
  std::set<std::wstring> Failed;
  // Failed paths whose own name holds a backslash, with that name.
  std::map<std::wstring, std::wstring> Unsendable;
  std::thread QueueThread;
  mutable std::mutex QueueMutex;
  std::condition_variable QueueWake;
  std::deque<std::wstring> Queue;
  std::map<std::wstring, bool> Queued;
  struct TWaiting {
    int64_t dueNs = 0;
    bool moved = false;
  };
  std::map<std::wstring, TWaiting> Waiting;
  std::map<std::wstring, int32_t> Attempts;
  std::set<std::wstring> Running;  // paths a worker runs now
  std::thread FeedThread;
  std::unique_ptr<platform::Event> FeedStopEvent;
  // Wakes the queue's workers (set under QueueMutex with every change they must see).
  std::unique_ptr<platform::Event> QueueEvent = std::make_unique<platform::Event>();
  // Wakes the feed thread for StaleFolders.
  std::unique_ptr<platform::Event> FeedWake = std::make_unique<platform::Event>();
  std::set<std::string> StaleFolders;  // under StateMutex
  std::set<std::string> StaleFiles;    // under StateMutex: see RequestRefresh
  // The versions this side has marked files in sync with from a write or a
  // look of its own (an upload's, a conflict's, an adopted copy's), each
  // counted before its mark: a folder's listing begun before one of them may
  // be older than what its file names now (see RefreshContainer).
  std::atomic<uint64_t> OwnVersions{0};
  // Under StateMutex, see RefreshWhenGone: the remote path that must go
  // here, and the folder to list then.
  std::map<std::string, std::string> KeptThere;
  // Remote paths a rename has moved on the share while the local rename may
  // still be under way; a refresh then finds them gone there and must not
  // delete them here. Forgotten when the watcher sees the old name go.
  std::set<std::string> Renaming;  // under StateMutex
  // The clients of the feed and of the running upload, which Stop aborts so
  // that a held feed request or a transfer does not keep it waiting.
  std::mutex ClientsMutex;
  std::set<pelora::client::files::DavClient*> EngineClients;
  struct TClientScope {
    TClientScope(FilesProvider* p, pelora::client::files::DavClient* c) : p(p), c(c) {
      std::lock_guard lk(p->ClientsMutex);
      p->EngineClients.insert(c);
      if (p->Stopping) c->abort();
    }
    ~TClientScope() {
      std::lock_guard lk(p->ClientsMutex);
      p->EngineClients.erase(c);
    }
    FilesProvider* p;
    pelora::client::files::DavClient* c;
  };

  std::atomic<int> ActiveCallbacks{0};
  std::mutex CallbacksMutex;
  std::condition_variable CallbacksDone;
  std::mutex StopMutex;  // one Stop at a time
};

// One line of the provider log when PELORA_FILES_LOG is set (read once per
// process); "%hs" takes UTF-8, "%ls" wide text. Any thread. A developer's
// aid, not a platform facility: it writes the file itself (open, append,
// close per line), so each line is in the file before the next step runs,
// even when the program then crashes.
void Log(const wchar_t* format, ...);
// LOCALAPPDATA + "\Pelora\files.log"; empty when the variable is missing,
// empty, or 260 characters or longer (read once per process).
std::wstring LogFilePath();
// The folder's path on its volume (from the root folder's backslash on).
std::wstring VolumeRelativePath(const std::wstring& folder);

// A placeholder's identity: its remote path, then, for a version listed on
// the share, a zero byte and the ETag it was listed with (empty when the
// share gave none). A file made here and never listed has its path alone.
std::string MakeIdentity(const std::string& remote, const std::string& etag);
std::string IdentityPath(std::string_view identity);
std::string IdentityEtag(std::string_view identity);
// Two ETags of one version: equal, a weak mark aside.
bool SameVersion(std::string_view a, std::string_view b);
// The entry of a depth-0 listing of `remote` that stands for that item
// itself: the one entry of its name. A share may list more than the item
// asked for; null when no entry, or more than one, has that name.
const pelora::client::files::TDavEntry* OwnEntry(const std::vector<pelora::client::files::TDavEntry>& entries,
                                                 const std::string& remote);
// The identity a placeholder was made or last updated with; empty for a
// file that is not one.
std::string IdentityOf(platform::HANDLE h);
// The identity of the file at a full path (empty when none, or it cannot be opened).
std::string IdentityAt(const std::wstring& fullPath);
// "name (n).ext": the n-th free name for a version kept beside another.
std::wstring NumberedName(const std::wstring& leaf, int n);

}  // namespace pelora::winclient::files
