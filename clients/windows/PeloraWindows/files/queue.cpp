// The upload queue and its worker: producers only say which relative path to
// look at; the worker decides from the path's kind what to do when its turn
// comes, and schedules a retry when the result asks for one. Each path is
// queued at most once at a time.
#include <algorithm>
#include <chrono>

#include "PeloraWindows/files/engine_wait.h"
#include "PeloraWindows/files/provider.h"
#include "platform/strings.h"

namespace pelora::winclient::files {

namespace pf = pelora::platform;

// Doubles the wait from 15 seconds for each attempt after the first and caps it at 600. Attempts
// 1, 2 and 3 give 15, 30 and 60; attempt 6 gives 480; attempt 7 reaches 960 in the loop and is cut
// to 600. The loop stops once d passes 600, so a large count cannot overflow it.
int64_t FilesProvider::RetryDelay(int32_t attempts) {
  int64_t d = 15;
  for (int32_t i = 1; i < attempts && d < 600; ++i) d *= 2;
  return std::min<int64_t>(d, 600);
}

const wchar_t* FilesProvider::ResultWord(TUploadResult result) {
  switch (result) {
    case TUploadResult::Done:
      return L"done";
    case TUploadResult::Changed:
      return L"changed";
    case TUploadResult::Busy:
      return L"busy";
    case TUploadResult::Failed:
      return L"failed";
    case TUploadResult::NotReady:
      return L"not ready";
  }
  return L"?";
}

// The moved flag matters for a folder placeholder alone: a moved one is scanned for content that
// still needs sending, an unmoved one needs nothing. Kinds not named here, a file in sync among
// them, fall to NoAction.
FilesProvider::QueueAction FilesProvider::ActionFor(TLocalKind kind, bool moved) {
  switch (kind) {
    case TLocalKind::None:
      return QueueAction::Forget;
    case TLocalKind::PlainFolder:
      return QueueAction::CreateFolder;
    case TLocalKind::FolderPlaceholder:
      return moved ? QueueAction::ScanFolder : QueueAction::NoAction;
    case TLocalKind::PlainFile:
    case TLocalKind::FileNotInSync:
      return QueueAction::Upload;
    default:
      return QueueAction::NoAction;
  }
}

// A path waiting for a retry is taken out of Waiting and queued at once, but its count in Attempts
// stays, so the next failure still waits longer. The moved flag only ever goes from false to true
// while a path is queued, so a later plain event cannot cancel the scan a move asked for. Queue
// holds the order and Queued the flag; both must change together under QueueMutex.
void FilesProvider::Enqueue(const std::wstring& relative, bool moved) {
  std::lock_guard lk(QueueMutex);
  auto w = Waiting.find(relative);
  if (w != Waiting.end()) {
    moved = moved || w->second.moved;
    Waiting.erase(w);
  }
  auto q = Queued.find(relative);
  if (q == Queued.end()) {
    Queued.emplace(relative, moved);
    Queue.push_back(relative);
  } else if (moved) {
    q->second = true;
  }
  // Set under the same lock as the Reset in ServeQueue, so a path added after a worker found
  // nothing to do leaves the event set and that worker does not sleep through it.
  QueueEvent->Set();
  QueueWake.notify_one();
}

std::deque<std::wstring> FilesProvider::QueuedPaths() const {
  std::lock_guard lk(QueueMutex);
  return Queue;
}

std::map<std::wstring, int64_t> FilesProvider::WaitingDelays() const {
  std::lock_guard lk(QueueMutex);
  const int64_t now = engine::NowNs();
  std::map<std::wstring, int64_t> out;
  // Rounds up to whole seconds, so 1.2 seconds left reads as 2 and a retry still ahead never reads
  // as 0.
  for (const auto& [path, w] : Waiting) out[path] = (w.dueNs - now + 999999999) / 1000000000;
  return out;
}

void FilesProvider::ProcessQueue() {
  // The walk runs to its end before a worker takes a path, and the flag is set before the notify
  // so that whoever waits on it sees the new value.
  ResumeWalk();
  ResumeWalkDone = true;
  ResumeWalkDone.notify_all();
  // Several workers take from the queue, so an upload the share stops
  // taking (or that waits for its answer) holds only itself, never the
  // files saved after it. A path runs on one worker at a time.
  std::vector<std::thread> helpers;
  // Counting starts at 1 because the calling thread serves the queue too, which makes
  // kUploadWorkers the total. The joins below keep this method from returning while a helper still
  // uses the provider.
  for (int i = 1; i < kUploadWorkers && !Stopping; ++i) helpers.emplace_back([this] { ServeQueue(); });
  ServeQueue();
  for (auto& t : helpers) t.join();
}

// One worker's loop. QueueMutex is held throughout except while a path is being worked on and
// while the worker sleeps; Waiting, Queued, Queue, Running and Attempts are touched only with it
// held. Each round moves due retries to the queue, then either runs one path or sleeps until the
// next retry or a new path.
void FilesProvider::ServeQueue() {
  std::unique_lock lk(QueueMutex);
  if (Stopping) return;
  for (;;) {
    int64_t now = engine::NowNs();
    std::optional<int64_t> earliest;
    for (auto it = Waiting.begin(); it != Waiting.end();) {
      if (it->second.dueNs <= now) {
        // A path can be both queued and waiting, when it was enqueued again during a run that then
        // asked for a retry. The emplace fails in that case, which keeps the path from entering
        // Queue twice.
        if (Queued.emplace(it->first, it->second.moved).second) Queue.push_back(it->first);
        it = Waiting.erase(it);
      } else {
        earliest = earliest ? std::min(*earliest, it->second.dueNs) : it->second.dueNs;
        ++it;
      }
    }
    // The first path no other worker is running; one queued again during
    // its own run waits for that run to end.
    auto next = std::find_if(Queue.begin(), Queue.end(), [&](const std::wstring& p) { return !Running.count(p); });
    if (next != Queue.end()) {
      std::wstring path = *next;
      Queue.erase(next);
      // Marked as running under the same lock that took it from Queue, so no other worker can pick
      // the path up in between. Its Queued entry goes before the work starts, so a change reported
      // during the run queues it afresh.
      Running.insert(path);
      bool moved = false;
      if (auto q = Queued.find(path); q != Queued.end()) {
        moved = q->second;
        Queued.erase(q);
      }
      lk.unlock();
      // The kind is read now, not when the path was queued, so a file that has since been deleted
      // or replaced is handled as what it is at this moment.
      const TLocalKind kind = LocalKindOf(path);
      const QueueAction action = ActionFor(kind, moved);
      Log(L"settled %ls: kind %d, action %d", path.c_str(), static_cast<int>(kind), static_cast<int>(action));
      TUploadResult result = TUploadResult::Done;
      switch (action) {
        case QueueAction::Forget:
          // A name with a backslash names no path here, though the file is
          // there: it is failed with its reason, not forgotten.
          if (const auto own = OwnNameWithBackslash(path))
            NoteUnsendableName(path, *own);
          else
            ForgetLocal(path);
          break;
        case QueueAction::CreateFolder:
          result = CreateFolder(path);
          break;
        case QueueAction::ScanFolder:
          // Passing false leaves out plain files. The scan queues subfolders as moved, so each is
          // scanned in its own turn.
          ScanFolder(path, false);
          SettleFolder(path);
          break;
        case QueueAction::Upload:
          result = Upload(path, kind);
          break;
        case QueueAction::NoAction:
          if (kind == TLocalKind::FileInSync) {
            ClearPending(path);
            ClearUploadFailure(path);
          }
          break;
      }
      lk.lock();
      Running.erase(path);
      // Read again because the work may have taken long; the delay counts from the end of the run,
      // not from its start.
      now = engine::NowNs();
      int64_t delay = 0;
      switch (result) {
        case TUploadResult::Done:
          Attempts.erase(path);
          break;
        case TUploadResult::Changed:
        case TUploadResult::NotReady:
          // A short fixed wait that leaves Attempts alone: these results neither lengthen the
          // back-off nor reset it, while Done clears it.
          delay = 2;
          break;
        case TUploadResult::Busy:
        case TUploadResult::Failed:
          delay = RetryDelay(++Attempts[path]);
          break;
      }
      // The moved flag is kept so that the retry picks the same action. A third failure in a row,
      // for instance, is due 60 seconds from now.
      if (delay > 0) Waiting[path] = TWaiting{now + delay * 1000000000ll, moved};
      Log(L"queue %ls: %ls%ls, again in %llds, %zu queued, %zu waiting", path.c_str(), ResultWord(result),
          moved ? L" (moved)" : L"", static_cast<long long>(delay), Queue.size(), Waiting.size());
    } else {
      // A path may still be in Queue here if it is running elsewhere. The worker that ends that
      // run searches the queue again itself, so it needs no event for it.
      QueueEvent->Reset();
      std::optional<std::chrono::nanoseconds> wait;
      // An overdue retry gives a wait of 0 and a distant one is cut to 24 hours; after either, the
      // loop works out the due times anew.
      if (earliest)
        wait = std::min<std::chrono::nanoseconds>(std::chrono::nanoseconds(std::max<int64_t>(0, *earliest - now)),
                                                  std::chrono::hours(24));
      lk.unlock();
      engine::WaitOn({QueueEvent.get()}, wait);
      lk.lock();
    }
    if (Stopping) return;
  }
}

// Leaves the output untouched on failure; the result tells an unreadable folder from an empty one.
bool FilesProvider::ListLocal(const std::wstring& fullFolder, std::vector<pf::WIN32_FIND_DATAW>* out) const {
  auto entries = pf::ListDirectory(fullFolder);
  if (!entries) return false;
  *out = std::move(*entries);
  return true;
}

// Finds work left from before the start by walking the tree breadth first from the root. Only
// folder placeholders are entered; a plain folder is queued as a whole. Folders not in sync are
// settled after the walk, when their content has been queued, and the root comes last.
void FilesProvider::ResumeWalk() {
  const uint32_t attrs = pf::GetFileAttributesW(Config.rootFolder);
  if (attrs == pf::INVALID_FILE_ATTRIBUTES || !(attrs & pf::FILE_ATTRIBUTE_DIRECTORY)) return;
  Log(L"resume: root kind %d", static_cast<int>(LocalKindOf(L"")));
  std::deque<std::wstring> folders{L""};
  std::vector<std::wstring> settle;
  size_t walked = 0, queued = 0;
  // The walk lists every folder; a big tree only takes several batches.
  constexpr size_t kBatch = 4096;
  while (!folders.empty() && !Stopping) {
    std::wstring folder = std::move(folders.front());
    folders.pop_front();
    if (++walked % kBatch == 0) Log(L"resume: %zu folders walked, %zu queued so far", walked, queued);
    std::vector<pf::WIN32_FIND_DATAW> entries;
    if (!ListLocal(FullPath(folder), &entries)) continue;
    for (const auto& fd : entries) {
      const TLocalKind kind = ClassifyFindData(fd);
      if (IsForeignReparsePoint(fd, kind)) continue;
      const std::wstring child = JoinLocal(folder, fd.cFileName);
      // Checked before the name is used as a path: a file called a\b would otherwise read as b
      // inside a folder a.
      if (std::wstring_view(fd.cFileName).find(L'\\') != std::wstring_view::npos) {
        NoteUnsendableName(child, fd.cFileName);
        continue;
      }
      switch (kind) {
        case TLocalKind::FolderPlaceholder:
          folders.push_back(child);
          if (!(pf::CfGetPlaceholderStateFromFindData(&fd) & pf::CF_PLACEHOLDER_STATE_IN_SYNC)) settle.push_back(child);
          break;
        case TLocalKind::FileNotInSync:
          MarkPending(child);
          Enqueue(child, false);
          ++queued;
          break;
        case TLocalKind::PlainFolder:
        // A file put here while the program was not running is uploaded too.
        case TLocalKind::PlainFile:
          Enqueue(child, false);
          ++queued;
          break;
        default:
          break;
      }
    }
  }
  Log(L"resume: %zu folders walked, %zu queued", walked, queued);
  for (const auto& f : settle) SettleFolder(f);
  SettleFolder(L"");
}

// Queues one level of a folder. The newFiles flag decides whether plain files count; folders and
// files not in sync do either way.
void FilesProvider::ScanFolder(const std::wstring& relative, bool newFiles) {
  std::vector<pf::WIN32_FIND_DATAW> entries;
  if (!ListLocal(FullPath(relative), &entries)) return;
  for (const auto& fd : entries) {
    const TLocalKind kind = ClassifyFindData(fd);
    if (IsForeignReparsePoint(fd, kind)) continue;
    const bool qualifies = kind == TLocalKind::PlainFolder || kind == TLocalKind::FolderPlaceholder ||
                           kind == TLocalKind::FileNotInSync || (kind == TLocalKind::PlainFile && newFiles);
    if (!qualifies) continue;
    const std::wstring child = JoinLocal(relative, fd.cFileName);
    if (std::wstring_view(fd.cFileName).find(L'\\') != std::wstring_view::npos) {
      NoteUnsendableName(child, fd.cFileName);
      continue;
    }
    if (kind == TLocalKind::PlainFile) {
      // Marked as pending only if the conversion succeeds, but queued below in both cases.
      if (ConvertNow(child, true)) MarkPending(child);
    } else if (kind == TLocalKind::FileNotInSync) {
      MarkPending(child);
    }
    // Queued as moved, since ActionFor would otherwise do nothing for a folder placeholder and the
    // scan would stop at this level.
    Enqueue(child, true);
    if (Stopping) return;
  }
}

void FilesProvider::Rescan() {
  // The watcher lost events: every populated folder is scanned with its
  // plain files, the way a new folder's scan meets them.
  std::deque<std::wstring> folders{L""};
  size_t walked = 0;
  while (!folders.empty() && !Stopping) {
    std::wstring folder = std::move(folders.front());
    folders.pop_front();
    ++walked;
    ScanFolder(folder, true);
    std::vector<pf::WIN32_FIND_DATAW> entries;
    // Listed a second time, after the scan, to find the folders to enter next.
    if (!ListLocal(FullPath(folder), &entries)) continue;
    for (const auto& fd : entries)
      if (ClassifyFindData(fd) == TLocalKind::FolderPlaceholder) folders.push_back(JoinLocal(folder, fd.cFileName));
  }
  Log(L"rescan: %zu folders", walked);
}

}  // namespace pelora::winclient::files
