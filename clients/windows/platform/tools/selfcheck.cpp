// Exercises the platform core on this machine and prints one line per check:
// "ok   <check>" or "FAIL <check>: <why>". Exits 1 when any check failed.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <unistd.h>

#include "platform/app_instance.h"
#include "platform/async.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "platform/test_pump.h"
#include "platform/threadpool.h"
#include "platform/uri.h"

using namespace pelora::platform;
using namespace std::chrono_literals;

namespace {

int g_failures = 0;

// The body returns the reason for a failure, or an empty string for a pass. An exception counts as
// a failure too, so one broken check does not stop those after it.
void check(const char* name, const std::function<std::string()>& body) {
  std::string why;
  try {
    why = body();
  } catch (...) {
    why = "raised: " + to_utf8(current_exception_message());
  }
  if (why.empty()) {
    std::printf("ok   %s\n", name);
  } else {
    std::printf("FAIL %s: %s\n", name, why.c_str());
    ++g_failures;
  }
  // Flushed after each check, so the results so far survive if a later check crashes or hangs.
  std::fflush(stdout);
}

// Gives v back only if the wait resumed on a pool thread; -1 exposes a wrong thread to the caller.
// Nothing completes until the test advances the manual clock by a second.
IAsyncOperation<int> PoolWork(int v) {
  co_await resume_after(1s);  // on the manual clock; continues on the pool
  co_return is_thread_pool_thread() ? v : -1;
}

}  // namespace

// The order matters: LOCALAPPDATA must point to the temporary root before the first check that
// touches per-user files.
int main() {
  // Keep this run's per-user files apart from the user's own.
  char tmpl[] = "/tmp/pelora-selfcheck-XXXXXX";
  std::filesystem::path root = ::mkdtemp(tmpl);
  ::setenv("LOCALAPPDATA", root.c_str(), 1);

  check("dispatcher runs posted work in order on its thread", []() -> std::string {
    TestPump pump;
    std::string order;
    // The thread is joined before the pump runs, so both items are queued before either executes
    // and the expected order cannot depend on timing.
    std::thread([q = pump.Queue(), &order] {
      q.TryEnqueue([&] { order += "a"; });
      q.TryEnqueue([&] { order += "b"; });
    }).join();
    pump.RunUntilIdle();
    return order == "ab" ? "" : "order was " + order;
  });

  check("TryEnqueue after shutdown returns false", []() -> std::string {
    TestPump pump;
    auto q = pump.Queue();
    pump.Shutdown();
    return q.TryEnqueue([] {}) ? "accepted" : "";
  });

  check("repeating and one-shot timers fire on the manual clock", []() -> std::string {
    TestPump pump;
    int repeating = 0, once = 0;
    auto t1 = pump.Queue().CreateTimer();
    t1.Interval(4s);
    t1.Tick([&] { ++repeating; });
    t1.Start();
    auto t2 = pump.Queue().CreateTimer();
    t2.Interval(10s);
    t2.IsRepeating(false);
    t2.Tick([&] { ++once; });
    t2.Start();
    pump.Advance(20s);
    t1.Stop();
    // Over 20 seconds a 4 second interval is due at 4, 8, 12, 16 and 20, so the tick exactly at
    // the end counts. The 10 second timer would reach 2 if it wrongly repeated.
    if (repeating != 5) return "repeating ticked " + std::to_string(repeating) + " times";
    if (once != 1) return "one-shot ticked " + std::to_string(once) + " times";
    return std::string();
  });

  check("await on the UI thread resumes there after pool work", []() -> std::string {
    TestPump pump;
    int result = 0;
    bool on_ui = false;
    // The captures live in the lambda object, not in the coroutine's own frame, so body must stay
    // a named local that outlives the resumed half.
    auto body = [&]() -> fire_and_forget {
      result = co_await PoolWork(7);
      on_ui = pump.Queue().HasThreadAccess();
    };
    body();
    // Releases the wait inside PoolWork; the pump must also run the continuation that the pool
    // hands back, or result stays 0.
    pump.Advance(1s);
    if (result != 7) return "result " + std::to_string(result);
    return on_ui ? std::string() : std::string("resumed off the UI thread");
  });

  check("blocking get is refused on the UI thread", []() -> std::string {
    TestPump pump;
    auto op = PoolWork(1);
    try {
      // Must throw rather than wait: only this thread can advance the clock, so a blocking get()
      // would never return.
      op.get();
      return std::string("get() blocked");
    } catch (const hresult_illegal_method_call&) {
    }
    // Lets the operation finish while its pump still exists.
    pump.Advance(1s);
    return std::string();
  });

  check("cancel ends a pending wait", []() -> std::string {
    TestPump pump;
    auto op = PoolWork(1);
    op.Cancel();
    // The clock is not advanced, so the wait cannot have ended by itself and the status comes from
    // Cancel alone.
    pump.RunUntilIdle();
    return op.Status() == AsyncStatus::Canceled ? "" : "status not canceled";
  });

  check("per-user folder is LOCALAPPDATA/Pelora, owner-only", [&]() -> std::string {
    auto dir = PerUserDataFolder();
    if (dir != root / "Pelora") return "got " + dir.string();
    auto perms = std::filesystem::status(dir).permissions();
    return perms == std::filesystem::perms::owner_all ? "" : "mode is not 0700";
  });

  check("atomic file write replaces the file", [&]() -> std::string {
    auto f = PerUserDataFolder() / "selfcheck";
    WriteFileAtomic(f, "one");
    // The second write meets an existing file, which is the case being checked.
    WriteFileAtomic(f, "two");
    return ReadFileBytes(f).value_or("") == "two" ? "" : "content differs";
  });

  check("registry substitute keeps values", []() -> std::string {
    registry::SetString(L"Software\\Classes\\net.pelora", L"URL Protocol", L"");
    registry::SetDword(L"Software\\Pelora", L"Check", 42);
    // Written as Software\Pelora and Check, read in lower case: key and value names must match
    // without regard to case.
    if (registry::GetDword(L"software\\pelora", L"check").value_or(0) != 42) return "dword lost";
    // The stored string is empty, so the test is whether a value exists, not what it holds.
    if (!registry::GetString(L"Software\\Classes\\net.pelora", L"URL Protocol")) return "string lost";
    registry::DeleteTree(L"Software\\Pelora");
    return registry::KeyExists(L"Software\\Pelora") ? "tree not deleted" : "";
  });

  check("child process with pipes and exit code", []() -> std::string {
    ProcessStartInfo si;
    si.program = "/bin/sh";
    // The script uses all three streams and a nonzero code, so input, both outputs and the exit
    // status are each seen separately. A code of 5 is reported as a result, not raised as an
    // error.
    si.arguments = {L"-c", L"read x; echo \"got $x\"; echo warn >&2; exit 5"};
    auto r = ChildProcess::Run(si, "ping\n", 10s);
    if (r.exit_code != 5) return "exit code " + std::to_string(r.exit_code);
    if (r.standard_output != "got ping\n") return "stdout " + r.standard_output;
    return r.standard_error == "warn\n" ? "" : "stderr " + r.standard_error;
  });

  check("JSON, URI escaping and UTF-8 conversion", []() -> std::string {
    auto o = JsonObject::Parse(L"{\"a\":\"\u00E9\",\"n\":3}");
    if (o.GetNamedString(L"a") != L"\u00E9" || o.GetNamedNumber(L"n") != 3) return "json read";
    if (Uri::EscapeComponent(L"a b/c") != L"a%20b%2Fc") return "escape";
    // The byte FF never occurs in valid UTF-8, so it must become the replacement character instead
    // of failing.
    if (to_wide("\xFF") != L"\uFFFD") return "replacement";
    // 36 is 32 hex digits and 4 hyphens, without braces.
    return UuidToString(UuidCreate()).size() == 36 ? "" : "uuid";
  });

  check("second instance hands its activation to the first", []() -> std::string {
    auto first = AppInstance::RegisterForTesting(L"SelfCheck");
    auto second = AppInstance::RegisterForTesting(L"SelfCheck");
    if (!first.IsCurrent() || second.IsCurrent()) return "key not held by the first";
    std::atomic<int> got{0};
    // Anything but exactly one argument adds 100, and a second delivery adds again, so a total of
    // 1 proves a single correct activation.
    first.Activated([&](const AppActivationArguments& a) { got += a.arguments.size() == 1 ? 1 : 100; });
    // No pump is alive in this check, so get() may block here until the redirect is done.
    second.RedirectActivationToAsync({{L"net.pelora://check"}}).get();
    return got == 1 ? "" : "activation not delivered";
  });

  std::error_code ec;
  // The error_code form does not throw on a failed removal, so the exit code depends on the checks
  // alone.
  std::filesystem::remove_all(root, ec);
  std::printf("%d checks failed\n", g_failures);
  return g_failures ? 1 : 0;
}
