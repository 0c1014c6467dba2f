/*
 * Runs one command-line child per application, workspace and machine, and keeps a record of how
 * far each has got. Open replaces the earlier child, stores a starting record, launches the new
 * child and detaches two reader threads. One reader keeps the end of standard error; the other
 * turns output lines into records and settles the final one from the exit code. Close marks the
 * child closed under the registry's lock before ending it, which stops late records from its
 * readers. Readers share ownership of the registry's state and of their child, so both outlive
 * whichever side lets go first.
 */
#include "PeloraWindows/ssh/tunnels.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "PeloraWindows/app/analytics.h"
#include "PeloraWindows/app/request_headers.h"
#include "PeloraWindows/ssh/cli_runner.h"
#include "platform/debug.h"
#include "platform/error.h"
#include "platform/launcher.h"
#include "platform/process.h"
#include "platform/strings.h"
#include "platform/uri.h"

namespace pelora::ssh {

namespace {

constexpr size_t kReadUnit = 4096;
// Only the end is kept because the final failure message is taken from it by LastErrorLine.
constexpr size_t kStderrTail = 4096;
// An event line longer than this is no event of ours: it is dropped whole.
constexpr size_t kMaxLine = 64 * 1024;
// How long a reader waits for the standard-error reader once its child is
// over (a descendant that left the group may hold the pipe).
constexpr auto kStderrGrace = std::chrono::seconds(2);
// How long the registry's end waits for readers at exit.
constexpr auto kExitGrace = std::chrono::seconds(2);

void LaunchQuietly(const std::wstring& url) {
  try {
    auto op = platform::Launcher::LaunchUriAsync(platform::Uri(url));
    (void)op;  // not awaited; its result is ignored
  } catch (const platform::hresult_error&) {
    // A bad address opens nothing.
  }
}

}  // namespace

const std::vector<KnownApp>& KnownApps() {
  static const std::vector<KnownApp> apps = {
      {L"comfyui", L"ComfyUI"}, {L"jupyterlab", L"JupyterLab"}, {L"aitoolkit", L"AI Toolkit"}};
  return apps;
}

// An exception derived from std::exception stops here, so neither Open nor a detached reader fails
// because of the count.
void TrackMachineAppOpen(const std::wstring& workspace, const std::wstring& machine, const std::wstring& app, bool ok,
                         bool installed) {
  try {
    analytics::Track(L"machine_app_open", {{L"workspace_id", workspace},
                                           {L"machine", machine},
                                           {L"app", app},
                                           {L"outcome", std::wstring(ok ? L"ok" : L"failed")},
                                           {L"installed", int64_t{installed ? 1 : 0}}});
  } catch (const std::exception&) {
    // The count is best effort: the opening goes on without it.
  }
}

// One started child, shared by the registry's running map and its readers.
struct Running {
  platform::ChildProcess process;
  // Set (under the registry's lock) by Close before it ends the child: the
  // readers then store and count nothing more.
  std::atomic<bool> closed{false};
  // The standard-error tail, written by the standard-error reader.
  std::mutex tail_mu;
  std::condition_variable tail_cv;
  std::string tail;
  // Guarded by tail_mu. It tells the event reader that the tail is complete, or that no thread
  // will ever fill it.
  bool stderr_done = false;
};

// Two separate locks: mu guards the records, the running children, the callback and the program,
// while readers_mu guards only the reader count. Waiting for readers therefore never blocks a
// reader that needs mu to store its last record.
struct AppTunnels::Impl : std::enable_shared_from_this<Impl> {
  using RunKey = std::pair<TunnelKey, std::wstring>;

  mutable std::mutex mu;
  std::map<TunnelKey, std::vector<AppTunnel>> tunnels;
  // At most one child per key and application; Close is what takes an entry out, so a child that
  // ended by itself stays here until then.
  std::map<RunKey, std::shared_ptr<Running>> running;
  std::function<void()> changed;
  std::wstring program;

  mutable std::mutex readers_mu;
  mutable std::condition_variable readers_cv;
  int readers = 0;

  // Stores the record unless it comes from a child that was closed meanwhile
  // (`from` null: from the registry itself).
  void Put(const TunnelKey& key, const AppTunnel& record, const Running* from = nullptr) {
    {
      std::lock_guard lk(mu);
      // The flag is tested under the lock that Close sets it under. A reader's record is thus
      // either stored before Close removes it or not stored at all.
      if (from && from->closed) return;
      auto& list = tunnels[key];
      bool replaced = false;
      for (auto& t : list)
        if (t.app_id == record.app_id) {
          // Replacing in place keeps the application's position in the list while its state
          // changes.
          t = record;
          replaced = true;
          break;
        }
      if (!replaced) list.push_back(record);
    }
    NotifyChanged();
  }

  void Remove(const TunnelKey& key, const std::wstring& appId, const Running* from = nullptr) {
    {
      std::lock_guard lk(mu);
      if (from && from->closed) return;
      auto it = tunnels.find(key);
      // With no records for the machine nothing changes, so the callback is not called.
      if (it == tunnels.end()) return;
      std::erase_if(it->second, [&](const AppTunnel& t) { return t.app_id == appId; });
      // An empty list is dropped, so the map holds only machines that have records.
      if (it->second.empty()) tunnels.erase(it);
    }
    NotifyChanged();
  }

  void NotifyChanged() {
    std::function<void()> cb;
    {
      std::lock_guard lk(mu);
      // The callback is copied under the lock and run after its release. It can then call List or
      // Open, which take the same non-recursive mutex.
      cb = changed;
    }
    if (!cb) return;
    try {
      cb();
    } catch (...) {
      // Reader threads call this too: none may end on the callback.
      platform::log_current_exception(L"tunnels: changed callback failed");
    }
  }

  void ReaderStarted() {
    std::lock_guard lk(readers_mu);
    ++readers;
  }
  void ReaderEnded() {
    std::lock_guard lk(readers_mu);
    if (--readers == 0) readers_cv.notify_all();
  }
  // Returns false if readers are still running at the limit; they are left to go on.
  bool WaitForReaders(std::chrono::milliseconds limit) const {
    std::unique_lock lk(readers_mu);
    return readers_cv.wait_for(lk, limit, [&] { return readers == 0; });
  }

  // Draining standard error on its own thread keeps the child from blocking on a full pipe while
  // the other reader waits for output.
  static void ReadStderr(std::shared_ptr<Impl> self, std::shared_ptr<Running> run) {
    char buf[kReadUnit];
    for (;;) {
      const size_t n = run->process.ReadError(buf, sizeof buf);
      if (n == 0) break;
      // Taken only after the blocking read returns, so the event reader can reach the tail while
      // this thread waits for data.
      std::lock_guard lk(run->tail_mu);
      run->tail.append(buf, n);
      // Drops the oldest bytes: a tail of 4000 plus a read of 1000 makes 5000, so the first 904 go
      // and 4096 remain.
      if (run->tail.size() > kStderrTail) run->tail.erase(0, run->tail.size() - kStderrTail);
    }
    {
      std::lock_guard lk(run->tail_mu);
      run->stderr_done = true;
    }
    run->tail_cv.notify_all();
    self->ReaderEnded();
  }

  // The reader of one child's events; ends when its standard output does.
  static void ReadEvents(std::shared_ptr<Impl> self, std::shared_ptr<Running> run, TunnelKey key, KnownApp app) {
    const auto& [workspace, machine] = key;
    bool counted = false, installed_seen = false, opened = false;
    // Counts each child at most once, by its first outcome. A child that opened and later failed
    // stays counted as ok, and one closed before any outcome is not counted.
    auto count = [&](bool ok) {
      if (counted || run->closed) return;
      counted = true;
      TrackMachineAppOpen(workspace, machine, app.id, ok, installed_seen);
    };
    auto handle_line = [&](std::string_view line) {
      auto rec = TunnelEventRecord(line, app);
      if (!rec) return;
      // Noted before the outcome is counted, because count passes it on as the installed value.
      if (rec->state == AppTunnelState::Installing) installed_seen = true;
      if (rec->state == AppTunnelState::Open) {
        opened = true;
        count(true);
      } else if (rec->state == AppTunnelState::Failed) {
        count(false);
      }
      self->Put(key, *rec, run.get());
    };

    std::string buffer;
    bool skipping = false;  // inside a line that grew past kMaxLine
    char buf[kReadUnit];
    for (;;) {
      const size_t n = run->process.ReadOutput(buf, sizeof buf);
      if (n == 0) break;
      buffer.append(buf, n);
      size_t start = 0;
      // One read may hold several lines or part of one. With "a\nbc" in the buffer, "a" is handled
      // and "bc" waits for the next read. The first newline met while skipping only ends the
      // oversized line.
      for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (skipping)
          skipping = false;
        else
          handle_line(std::string_view(buffer).substr(start, nl - start));
      }
      buffer.erase(0, start);
      if (buffer.size() > kMaxLine) {
        // Clearing bounds the memory a line without a newline can take; the flag keeps the rest of
        // that line from being parsed as a new event.
        buffer.clear();
        skipping = true;
      }
    }
    // Reached only once output has ended, so the child cannot be stuck writing to a pipe nobody
    // reads.
    const int code = run->process.Wait();
    // What the child left running in its group goes with it, as with a job.
    run->process.Terminate(code);
    std::string tail;
    {
      std::unique_lock lk(run->tail_mu);
      run->tail_cv.wait_for(lk, kStderrGrace, [&] { return run->stderr_done; });
      // Copied under the lock, since after a timed-out wait the other reader may still be
      // appending.
      tail = run->tail;
    }
    // Saves work for a closed child; Put and Remove test the flag again under the lock, as Close
    // may come in between.
    if (!run->closed) {
      // Exit code 0 is a normal end and leaves no record. Any other code leaves a failed one for
      // the screens to show.
      if (code == 0) {
        self->Remove(key, app.id, run.get());
      } else {
        AppTunnel rec;
        rec.app_id = app.id;
        rec.name = app.name;
        rec.state = AppTunnelState::Failed;
        // Once the tunnel has been open, a fixed text is used and standard error is not consulted.
        if (opened) {
          rec.message = L"The connection closed.";
        } else {
          rec.message = LastErrorLine(tail);
          if (rec.message.empty()) rec.message = L"It could not be opened.";
        }
        self->Put(key, rec, run.get());
        count(false);
      }
    }
    self->ReaderEnded();
  }
};

AppTunnels::AppTunnels() : impl_(std::make_shared<Impl>()) {}

AppTunnels::~AppTunnels() {
  // The callback goes first, so the removals made by CloseAll find none to call.
  SetOnChanged({});
  CloseAll();
  // Bounded, so a stuck reader cannot hold up the exit. One that outlasts the limit still owns the
  // state it uses.
  impl_->WaitForReaders(std::chrono::duration_cast<std::chrono::milliseconds>(kExitGrace));
}

AppTunnels& AppTunnels::Instance() {
  static AppTunnels registry;
  return registry;
}

AppTunnels::TunnelKey AppTunnels::Key(const std::wstring& workspace, const std::wstring& machine) {
  return {workspace, machine};
}

// Only a tunnel in the Open state is reused. In any other state, such as Starting or Installing,
// the present child is closed and a new one started.
void AppTunnels::Open(const KnownApp& app, const std::wstring& workspace, const std::wstring& machine) {
  const TunnelKey key = Key(workspace, machine);
  std::optional<AppTunnel> current;
  std::wstring program;
  {
    std::lock_guard lk(impl_->mu);
    // The record is copied so that the browser launch below runs without the lock.
    if (auto it = impl_->tunnels.find(key); it != impl_->tunnels.end())
      for (const auto& t : it->second)
        if (t.app_id == app.id) current = t;
    program = impl_->program;
  }
  if (current && current->state == AppTunnelState::Open) {
    LaunchQuietly(current->url);
    return;
  }
  if (program.empty()) program = CliPath();
  auto failed = [&](const wchar_t* message) {
    AppTunnel rec;
    rec.app_id = app.id;
    rec.name = app.name;
    rec.state = AppTunnelState::Failed;
    rec.message = message;
    impl_->Put(key, rec);
    TrackMachineAppOpen(workspace, machine, app.id, false, false);
  };
  if (program.empty()) return failed(L"This build has no command-line tool.");
  // Ends the former child and removes its record first, so that its readers cannot overwrite the
  // new child's record.
  Close(key, app.id);
  AppTunnel starting;
  starting.app_id = app.id;
  starting.name = app.name;
  starting.state = AppTunnelState::Starting;
  impl_->Put(key, starting);

  platform::ProcessStartInfo si;
  si.program = program;
  si.command_line = QuoteArgument(program) + L" open " + QuoteArgument(app.id) + L" " + QuoteArgument(workspace) +
                    L" --machine " + QuoteArgument(machine) + L" --install";
  si.environment_block = analytics::ChildEnvironment();
  si.redirect_stdin = false;
  si.kill_on_close = true;
  auto run = std::make_shared<Running>();
  try {
    run->process = platform::ChildProcess::Start(si);
  } catch (const std::exception&) {
    return failed(L"Could not start the command-line tool.");
  }
  {
    std::lock_guard lk(impl_->mu);
    impl_->running[{key, app.id}] = run;
  }
  auto self = impl_;
  // Both readers are counted before either thread exists, so the count cannot touch zero between
  // the two starts. Each failed start below gives its own count back.
  self->ReaderStarted();
  self->ReaderStarted();
  try {
    std::thread(&Impl::ReadStderr, self, run).detach();
  } catch (const std::system_error&) {  // no thread to be had
    self->ReaderEnded();
    {
      std::lock_guard lk(run->tail_mu);
      // No thread will set this now; without it the event reader would sit out the whole grace
      // period for a tail that stays empty.
      run->stderr_done = true;
    }
  }
  try {
    std::thread(&Impl::ReadEvents, self, run, key, app).detach();
  } catch (const std::system_error&) {
    self->ReaderEnded();
    // Without an event reader nobody would follow the child, so it is ended. Close also removes
    // the starting record, and the failed one is stored after it.
    Close(key, app.id);
    failed(L"Could not start the command-line tool.");
  }
}

void AppTunnels::Close(const TunnelKey& key, const std::wstring& appId) {
  std::shared_ptr<Running> run;
  {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->running.find({key, appId});
    if (it != impl_->running.end()) {
      // The local pointer keeps the child alive past the erase, so it can be ended after the lock
      // is released.
      run = std::move(it->second);
      impl_->running.erase(it);
      run->closed = true;
    }
  }
  // Ends the child and the ssh it started; its readers then see the ends of
  // their pipes and finish on their own threads, so nothing here waits.
  if (run) run->process.Terminate(0);
  impl_->Remove(key, appId);
}

void AppTunnels::CloseAll() {
  std::vector<Impl::RunKey> keys;
  {
    std::lock_guard lk(impl_->mu);
    // Keys are copied first because Close takes the same lock and erases from this map.
    for (const auto& [k, _] : impl_->running) keys.push_back(k);
  }
  for (const auto& [key, app] : keys) Close(key, app);
}

std::vector<AppTunnel> AppTunnels::List(const TunnelKey& key) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->tunnels.find(key);
  return it == impl_->tunnels.end() ? std::vector<AppTunnel>() : it->second;
}

void AppTunnels::SetOnChanged(std::function<void()> callback) {
  std::lock_guard lk(impl_->mu);
  impl_->changed = std::move(callback);
}

// Takes effect at the next Open; an empty string brings back CliPath.
void AppTunnels::SetProgramForTesting(std::wstring program) {
  std::lock_guard lk(impl_->mu);
  impl_->program = std::move(program);
}

// A child with both readers running counts as two.
int AppTunnels::RunningReadersForTesting() const {
  std::lock_guard lk(impl_->readers_mu);
  return impl_->readers;
}

bool AppTunnels::WaitForReadersForTesting(std::chrono::milliseconds limit) const {
  return impl_->WaitForReaders(limit);
}

}  // namespace pelora::ssh
