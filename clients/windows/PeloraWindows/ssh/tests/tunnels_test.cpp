// The tunnel registry against a script standing in for `pelora open`: the
// event stream and the records it makes, the end of a child, reopening,
// replacing and closing a tunnel (with the ssh its child started), and the
// usage event counted once per child.
#include "PeloraWindows/ssh/tunnels.h"

#include <cctype>
#include <fstream>
#include <mutex>
#include <thread>

#include "PeloraWindows/app/analytics.h"
#include "PeloraWindows/ssh/tests/bridge_fixture.h"
#include "platform/launcher.h"

namespace pelora::ssh {
namespace {

using namespace std::chrono_literals;
using testing::BridgeFolders;
using testing::Slurp;

// `pelora open`: logs its arguments (one a line, then a blank line, all in one
// write, so two children starting together never mix their records), prints
// the file "events" on standard output and "stderr" on standard error, then,
// while a file "hold" exists, keeps running with a grandchild of its own (the
// ssh of a real tunnel), and ends with the code in the file "code" (0 when
// missing).
constexpr const char* kScript = R"(dir=$(dirname "$0")
rec=$(for a in "$@"; do printf '%s\n' "$a"; done; echo .)
printf '%s\n' "${rec%.}" >> "$dir/calls"
echo $$ > "$dir/child"
[ -e "$dir/events" ] && cat "$dir/events"
[ -e "$dir/stderr" ] && cat "$dir/stderr" >&2
if [ -e "$dir/hold" ]; then
  sleep 1000 &
  echo $! > "$dir/grandchild"
  while [ -e "$dir/hold" ]; do sleep 0.01; done
fi
code=0
[ -e "$dir/code" ] && code=$(cat "$dir/code")
exit $code
)";

const KnownApp kComfy{L"comfyui", L"ComfyUI"};

// A record in one line: state, name, then the fields of its state.
std::string Describe(const AppTunnel& t) {
  std::string s;
  switch (t.state) {
    case AppTunnelState::Installing:
      s = "installing";
      break;
    case AppTunnelState::Starting:
      s = "starting";
      break;
    case AppTunnelState::Open:
      s = "open";
      break;
    case AppTunnelState::Failed:
      s = "failed";
      break;
  }
  s += " " + platform::to_utf8(t.name);
  // The optional fields are printed whenever they are filled, whatever the state is, so a value
  // left over from an earlier state shows up as a difference in the expected text.
  if (!t.installing.empty() || !t.download.empty())
    s += " [" + platform::to_utf8(t.installing) + "|" + platform::to_utf8(t.download) + "]";
  if (!t.address.empty() || !t.url.empty()) s += " " + platform::to_utf8(t.address) + " " + platform::to_utf8(t.url);
  if (!t.message.empty()) s += ": " + platform::to_utf8(t.message);
  return s;
}

// Takes the queued usage events and gives the machine_app_open ones as text, each parameter as
// key=value with a space after it, the last one included. Taking empties the queue, so a test can
// call this once to drop earlier events and check later that nothing was added.
std::vector<std::string> AppOpenEvents() {
  std::vector<std::string> out;
  for (const auto& batch : analytics::TakeQueue())
    for (const auto& e : batch) {
      if (e.name != L"machine_app_open") continue;
      std::string s;
      for (const auto& p : e.params)
        s +=
            platform::to_utf8(p.key) + "=" + (p.is_number ? std::to_string(p.number) : platform::to_utf8(p.text)) + " ";
      out.push_back(s);
    }
  return out;
}

// Runs the registry against the script and records what it reports. Changes and browser launches
// can arrive on the registry's own threads, so mu guards both seen and launched. The files that
// steer the script must be written before Open, because the child reads them as it starts.
struct TunnelFixture : ::testing::Test {
  void SetUp() override {
    analytics::ResetForTesting();
    f.InstallScript(kScript);
    // Catches the addresses that would go to the browser, so no test opens one.
    platform::Launcher::SetLaunchHandlerForTesting([this](const std::wstring& url) {
      std::lock_guard lk(mu);
      launched.push_back(platform::to_utf8(url));
      return true;
    });
    tunnels = std::make_unique<AppTunnels>();
    tunnels->SetOnChanged([this] {
      // Called on the changing thread, outside the registry's lock: List works here.
      auto list = tunnels->List(key);
      // Taken only after List has returned, so this thread never holds mu while it waits for the
      // registry.
      std::lock_guard lk(mu);
      seen.push_back(list.empty() ? "(none)" : Describe(list.front()));
    });
  }
  // The registry has to end here and not with the fixture's members: those are destroyed in
  // reverse order, so mu and seen would be gone before the registry whose callback uses them.
  // Removing "hold" first lets a script that is still waiting finish.
  void TearDown() override {
    std::filesystem::remove(f.Bin() / "hold");
    tunnels.reset();
    platform::Launcher::SetLaunchHandlerForTesting({});
    analytics::ResetForTesting();
  }
  void Write(const char* name, const std::string& text) const {
    std::ofstream(f.Bin() / name, std::ios::binary) << text;
  }
  // True once the registry's readers are done, false after 30 seconds. While "hold" exists a child
  // does not end by itself, so such a test must close its tunnels before it waits here.
  bool Ends() const { return tunnels->WaitForReadersForTesting(30000ms); }
  std::vector<std::string> Seen() {
    std::lock_guard lk(mu);
    return seen;
  }
  // The child writes its pid file as it starts: wait (5 s at most) for the whole number.
  int Pid(const char* name) const {
    for (int i = 0; i < 500; ++i) {
      const std::string text = Slurp(f.Bin() / name);
      // The shell creates the file before echo fills it, so an empty file means not yet and is
      // read again.
      if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) return std::stoi(text);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  bool Exists(const char* name) const { return std::filesystem::exists(f.Bin() / name); }
  // Counts the children started so far by the blank line that closes each record in "calls"; a
  // missing file gives 0. An empty argument would be logged as a blank line too and count as one
  // more run, so tests that use this must not pass one.
  int Runs() const {
    const std::string calls = Slurp(f.Bin() / "calls");
    int n = 0;
    for (size_t p = 0; (p = calls.find("\n\n", p)) != std::string::npos; p += 2) ++n;
    return n;
  }

  BridgeFolders f;
  // The callback lists this machine only, so a test that opens tunnels on other machines does not
  // find their records in seen.
  AppTunnels::TunnelKey key = AppTunnels::Key(L"ws-1", L"gpu-box");
  std::unique_ptr<AppTunnels> tunnels;
  std::mutex mu;
  std::vector<std::string> seen;
  std::vector<std::string> launched;
};

// One run of the script: what it prints on each stream, its exit code, and the records and usage
// events that must come of it. The first entry of seen comes from Open itself, before any output
// is read, and "(none)" stands for a removed record.
struct StreamCase {
  const char* name;
  std::string events;
  std::string stderr_text;
  int code;
  std::vector<std::string> seen;  // the record after each change
  std::vector<std::string> counted;
};

class TunnelEventStream : public TunnelFixture, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(TunnelEventStream, MakesTheRecordsInOrder) {
  const auto& c = GetParam();
  Write("events", c.events);
  Write("stderr", c.stderr_text);
  Write("code", std::to_string(c.code));
  tunnels->Open(kComfy, L"ws-1", L"gpu-box");
  // The end of the readers comes after the last change, so both lists are complete when they are
  // compared.
  ASSERT_TRUE(Ends());
  EXPECT_EQ(Seen(), c.seen);
  EXPECT_EQ(AppOpenEvents(), c.counted);
  std::lock_guard lk(mu);
  EXPECT_TRUE(launched.empty());  // the command-line program opens the browser itself
}

// The parameters that every counted event here starts with; a case adds its outcome and whether an
// installing event came first.
const std::string kCounted = "workspace_id=ws-1 machine=gpu-box app=comfyui ";

// A child counts once at most, at its first open or failure: a tunnel that opens after an
// installing event and then dies gives outcome=ok installed=1 and no second event. An error event
// fails the record at once, and the child's end then replaces the message with the last line of
// standard error, or a general sentence if there is none. After an open the message is "The
// connection closed." whatever standard error says. Exit code 0 removes the record. A line of over
// 70000 characters is dropped, and the next one is read as usual.
INSTANTIATE_TEST_SUITE_P(
    Cases, TunnelEventStream,
    ::testing::Values(
        StreamCase{"ending_with_zero_removes_the_record",
                   "{\"event\":\"starting\",\"id\":\"comfyui\",\"name\":\"\"}\n",
                   "",
                   0,
                   {"starting ComfyUI", "starting ComfyUI", "(none)"},
                   {}},
        StreamCase{"installing_then_starting_clears_the_download",
                   "{\"event\":\"installing\",\"name\":\"ComfyUI Pro\"}\n{\"event\":\"installing\",\"name\":\"ComfyUI "
                   "Pro\",\"download\":\"3.2 GB\"}\n{\"event\":\"starting\"}\n",
                   "",
                   0,
                   {"starting ComfyUI", "installing ComfyUI Pro [ComfyUI Pro|]",
                    "installing ComfyUI Pro [ComfyUI Pro|3.2 GB]", "starting ComfyUI", "(none)"},
                   {}},
        StreamCase{"open_then_the_tunnel_dies",
                   "{\"event\":\"installing\",\"download\":\"1 GB\"}\n{\"event\":\"open\",\"url\":\"http://"
                   "127.0.0.1:4321/\",\"local_port\":4321}\n",
                   "pelora: the tunnel to gpu-box closed: ssh ended\n",
                   1,
                   {"starting ComfyUI", "installing ComfyUI [ComfyUI|1 GB]",
                    "open ComfyUI 127.0.0.1:4321 http://127.0.0.1:4321/", "failed ComfyUI: The connection closed."},
                   {kCounted + "outcome=ok installed=1 "}},
        StreamCase{
            "error_then_the_last_stderr_line",
            "{\"event\":\"error\",\"error\":\"no web interface\",\"code\":4}\n",
            "pelora: starting ComfyUI\xe2\x80\xa6\npelora: ComfyUI has no web interface\n\n",
            1,
            {"starting ComfyUI", "failed ComfyUI: no web interface", "failed ComfyUI: ComfyUI has no web interface"},
            {kCounted + "outcome=failed installed=0 "}},
        StreamCase{"error_then_a_silent_end",
                   "{\"event\":\"error\",\"error\":\"not installed\"}\n",
                   "",
                   1,
                   {"starting ComfyUI", "failed ComfyUI: not installed", "failed ComfyUI: It could not be opened."},
                   {kCounted + "outcome=failed installed=0 "}},
        StreamCase{"human_lines_ready_and_other_json_change_nothing",
                   "warming up\n{\"event\":\"ready\",\"port\":8188}\nnot json {\n{\"event\":5}\n{\"x\":1}\n[1]\n{bad\n",
                   "",
                   0,
                   {"starting ComfyUI", "(none)"},
                   {}},
        StreamCase{"an_open_event_for_another_address_is_refused",
                   "{\"event\":\"open\",\"url\":\"http://evil.example:80/\"}\n{\"event\":\"open\",\"url\":\"https://"
                   "127.0.0.1:1/\"}\n{\"event\":\"open\",\"url\":\"http://127.0.0.1:0/\"}\n{\"event\":\"open\","
                   "\"url\":\"http://localhost:65536/\"}\n{\"event\":\"open\",\"url\":\"http://localhost:80/x\"}\n{"
                   "\"event\":\"open\",\"url\":\"http://localhost:80@evil/\"}\n",
                   "",
                   0,
                   {"starting ComfyUI", "(none)"},
                   {}},
        StreamCase{"a_line_over_several_reads_with_crlf",
                   "{\"event\":\"open\",\"pad\":\"" + std::string(9000, 'p') +
                       "\",\"url\":\"http://localhost:8188/\",\"name\":\"Comfy\"}\r\n",
                   "",
                   0,
                   {"starting ComfyUI", "open Comfy localhost:8188 http://localhost:8188/", "(none)"},
                   {kCounted + "outcome=ok installed=0 "}},
        StreamCase{"only_the_end_of_a_long_stderr_counts",
                   "",
                   std::string(6000, 'e') + "\npelora: could not reach gpu-box: timed out\n",
                   1,
                   {"starting ComfyUI", "failed ComfyUI: could not reach gpu-box: timed out"},
                   {kCounted + "outcome=failed installed=0 "}},
        StreamCase{"a_line_past_64_kib_is_dropped_whole",
                   "{\"event\":\"error\",\"error\":\"" + std::string(70000, 'x') +
                       "\"}\n{\"event\":\"starting\",\"name\":\"After\"}\n",
                   "",
                   0,
                   {"starting ComfyUI", "starting After", "(none)"},
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TunnelFixture, TheCommandLineQuotesEveryArgument) {
  // The workspace ends in a backslash, which must be doubled before the closing quote or --machine
  // would become part of it. The display name "It" is not passed on; the child gets the id.
  tunnels->Open({L"it's", L"It"}, L"w\"s\\1\\", L"gpu box");
  ASSERT_TRUE(Ends());
  EXPECT_EQ(Slurp(f.Bin() / "calls"), "open\nit's\nw\"s\\1\\\n--machine\ngpu box\n--install\n\n");
}

TEST_F(TunnelFixture, ReopeningAnOpenTunnelOpensTheBrowserAgainOnly) {
  Write("events", "{\"event\":\"open\",\"url\":\"http://127.0.0.1:4321/\"}\n");
  // Keeps the child running, since a child that ended with 0 would take its record along and the
  // second Open would start a new one.
  Write("hold", "");
  tunnels->Open(kComfy, L"ws-1", L"gpu-box");
  ASSERT_TRUE(testing::Within(30000ms, [&] {
    auto l = tunnels->List(key);
    return !l.empty() && l[0].state == AppTunnelState::Open;
  }));
  AppOpenEvents();  // the first open's count
  tunnels->Open(kComfy, L"ws-1", L"gpu-box");
  ASSERT_TRUE(testing::Within(30000ms, [&] {
    std::lock_guard lk(mu);
    return !launched.empty();
  }));
  // The second Open hands the stored address to the launcher. It starts no child, as the run count
  // of 1 shows, and counts no usage event.
  EXPECT_EQ(launched, std::vector<std::string>{"http://127.0.0.1:4321/"});
  EXPECT_EQ(Runs(), 1);
  EXPECT_TRUE(AppOpenEvents().empty());
}

TEST_F(TunnelFixture, ClosingEndsTheChildAndItsSshAtOnceWithoutAFailure) {
  Write("events", "{\"event\":\"open\",\"url\":\"http://127.0.0.1:4321/\"}\n");
  Write("hold", "");
  tunnels->Open(kComfy, L"ws-1", L"gpu-box");
  ASSERT_TRUE(testing::Within(30000ms, [&] { return Exists("grandchild"); }));
  // The script prints its events before it starts the grandchild, but the registry reads them in
  // its own time, so the grandchild's file does not yet mean that the record is open.
  ASSERT_TRUE(testing::Within(
      30000ms, [&] { return !tunnels->List(key).empty() && tunnels->List(key)[0].state == AppTunnelState::Open; }));
  // Drops the event of the successful open, so that the last check sees only what closing adds.
  AppOpenEvents();
  const int child = Pid("child"), ssh = Pid("grandchild");
  const auto started = std::chrono::steady_clock::now();
  tunnels->Close(key, L"comfyui");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms);  // nothing is waited for
  EXPECT_TRUE(tunnels->List(key).empty());
  EXPECT_TRUE(testing::GoneWithin(child, 5000ms));
  EXPECT_TRUE(testing::GoneWithin(ssh, 5000ms));
  // The "hold" file is still there, so the reader can finish only because the child was ended.
  ASSERT_TRUE(Ends());
  EXPECT_TRUE(tunnels->List(key).empty());  // the reader stored nothing after the close
  EXPECT_EQ(Seen().back(), "(none)");
  EXPECT_TRUE(AppOpenEvents().empty());
}

TEST_F(TunnelFixture, OpeningAgainWhileStartingReplacesTheChild) {
  Write("events", "{\"event\":\"starting\"}\n");
  Write("hold", "");
  tunnels->Open(kComfy, L"ws-1", L"gpu-box");
  ASSERT_TRUE(testing::Within(30000ms, [&] { return Exists("grandchild"); }));
  // Read before the second Open, whose child writes its own numbers into the same two files.
  const int first = Pid("child"), firstSsh = Pid("grandchild");
  // Without this the wait further down would be satisfied at once by the first child's file and
  // prove nothing about the second.
  std::filesystem::remove(f.Bin() / "grandchild");
  tunnels->Open(kComfy, L"ws-1", L"gpu-box");
  EXPECT_TRUE(testing::GoneWithin(first, 5000ms));
  EXPECT_TRUE(testing::GoneWithin(firstSsh, 5000ms));
  ASSERT_TRUE(testing::Within(30000ms, [&] { return Exists("grandchild"); }));
  EXPECT_EQ(Runs(), 2);
  auto list = tunnels->List(key);
  ASSERT_EQ(list.size(), 1u);
  // The first child was ended by force, yet its end neither fails nor removes the record, which by
  // now belongs to the second child.
  EXPECT_EQ(list[0].state, AppTunnelState::Starting);
  EXPECT_TRUE(AppOpenEvents().empty());
}

TEST_F(TunnelFixture, KeysArePairsSoMachinesNeverShareRecords) {
  Write("hold", "");
  // Joined with a slash, both pairs would read a/b/c. Kept as pairs they are two keys, and each
  // machine lists one record.
  tunnels->Open(kComfy, L"a/b", L"c");
  tunnels->Open(kComfy, L"a", L"b/c");
  EXPECT_EQ(tunnels->List(AppTunnels::Key(L"a/b", L"c")).size(), 1u);
  EXPECT_EQ(tunnels->List(AppTunnels::Key(L"a", L"b/c")).size(), 1u);
  // Both children must have logged their start before CloseAll, or one could be ended before it
  // shows that it ran.
  ASSERT_TRUE(testing::Within(30000ms, [&] { return Runs() == 2; })) << Slurp(f.Bin() / "calls");
  tunnels->CloseAll();
  EXPECT_TRUE(tunnels->List(AppTunnels::Key(L"a/b", L"c")).empty());
  EXPECT_TRUE(tunnels->List(AppTunnels::Key(L"a", L"b/c")).empty());
  ASSERT_TRUE(Ends());
}

TEST_F(TunnelFixture, WithoutTheProgramTheRecordFailsAtOnce) {
  std::filesystem::remove(f.Cli());
  // With no program there is no child to wait for: the record is already failed when Open returns,
  // and the attempt is still counted once.
  tunnels->Open(kComfy, L"ws-1", L"gpu-box");
  auto list = tunnels->List(key);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(Describe(list[0]), "failed ComfyUI: This build has no command-line tool.");
  EXPECT_EQ(AppOpenEvents(), std::vector<std::string>{kCounted + "outcome=failed installed=0 "});
  // Now a path is given but nothing exists there, so it is the start that fails, and the message
  // differs from the one for a build without the tool.
  tunnels->SetProgramForTesting((f.Root() / "nowhere" / "pelora").wstring());
  tunnels->Open(kComfy, L"ws-1", L"gpu-box");
  EXPECT_EQ(Describe(tunnels->List(key).at(0)), "failed ComfyUI: Could not start the command-line tool.");
}

TEST_F(TunnelFixture, TheRegistrysEndStopsChildrenAndTellsNobody) {
  Write("hold", "");
  tunnels->Open(kComfy, L"ws-1", L"gpu-box");
  ASSERT_TRUE(testing::Within(30000ms, [&] { return Exists("grandchild"); }));
  const int child = Pid("child"), ssh = Pid("grandchild");
  // The script has no events to print and is held, so Open's own change is the only one so far and
  // the number cannot grow by itself. Any increase after the reset would be a callback from the
  // registry's end.
  const size_t before = Seen().size();
  tunnels.reset();
  EXPECT_EQ(Seen().size(), before);
  EXPECT_TRUE(testing::GoneWithin(child, 5000ms));
  EXPECT_TRUE(testing::GoneWithin(ssh, 5000ms));
}

TEST(TunnelUrls, AddressAndTheAcceptedForms) {
  EXPECT_EQ(UrlAddress(L"http://127.0.0.1:4321/"), L"127.0.0.1:4321");
  EXPECT_EQ(UrlAddress(L"http://localhost:80"), L"localhost:80");
  EXPECT_EQ(UrlAddress(L"localhost:80"), L"localhost:80");
  EXPECT_EQ(UrlAddress(L""), L"");
  EXPECT_TRUE(IsLocalTunnelUrl(L"http://localhost:1/"));
  EXPECT_TRUE(IsLocalTunnelUrl(L"http://127.0.0.1:65535/"));
  for (const wchar_t* bad : {L"http://localhost/", L"http://localhost:/", L"http://localhost:08/", L"http://[::1]:80/",
                             L"http://127.0.0.1:80", L"http://127.0.0.1:80/?x", L"file:///etc/passwd",
                             L"http://127.0.0.1.evil:80/", L"http://localhost:123456/"})
    EXPECT_FALSE(IsLocalTunnelUrl(bad)) << platform::to_utf8(bad);
  ASSERT_EQ(KnownApps().size(), 3u);
  EXPECT_EQ(KnownApps()[2].id, L"aitoolkit");
  EXPECT_EQ(KnownApps()[2].name, L"AI Toolkit");
}

}  // namespace
}  // namespace pelora::ssh
