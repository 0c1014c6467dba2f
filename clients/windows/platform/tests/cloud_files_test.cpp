// The Cloud Files stand-in against a scripted provider: the callbacks a real
// program's ls, cat, cp, rm, mv and echo >> raise on the mounted root, the
// answers that end them, the store's states, the exclusive open, the
// watcher, and a disconnect that waits for a callback still running. Mount
// tests skip with one message where FUSE is missing; the in-process driver
// raises the same callbacks everywhere.
#include "platform/cloud_files.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/storage_provider.h"
#include "platform/strings.h"
#include "platform/tests/cloud_files_home.h"

using namespace pelora::platform;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kBound = 20s;  // every wait on a callback or a child ends by then

// The store's timers (the answer limit) run on a manual clock while this
// lives: nothing in the test waits one out on the real clock.
struct ManualClockInstalled {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Clock> real = set_current_clock(clock);
  ManualClockInstalled() = default;
  ManualClockInstalled(const ManualClockInstalled&) = delete;
  ManualClockInstalled& operator=(const ManualClockInstalled&) = delete;
  ~ManualClockInstalled() { set_current_clock(real); }
};

struct Call {
  CF_CALLBACK_TYPE type;
  CF_CONNECTION_KEY key;
  CF_TRANSFER_KEY transfer;
  CF_REQUEST_KEY request;
  std::wstring path;
  std::wstring target;
  int64_t size;
  std::string identity;
  CF_CALLBACK_PARAMETERS params;
};

// What a provider would do; the test decides when and how it answers.
struct Script {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Call> calls;
  std::function<bool(const Call&)> answerAtOnce;  // true: answered, not queued
  bool holdInCallback = false;                    // the callback itself waits for release
  bool released = false;

  std::optional<Call> Next(CF_CALLBACK_TYPE type) {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, kBound, [&] {
          for (auto& c : calls)
            if (c.type == type) return true;
          return false;
        }))
      return std::nullopt;
    for (auto it = calls.begin(); it != calls.end(); ++it)
      if (it->type == type) {
        Call c = *it;
        calls.erase(it);
        return c;
      }
    return std::nullopt;
  }
  void Release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
};
Script* g_script = nullptr;

void OnCallback(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params, CF_CALLBACK_TYPE type) {
  Call c{type,
         info->ConnectionKey,
         info->TransferKey,
         info->RequestKey,
         info->NormalizedPath ? info->NormalizedPath : L"",
         params->Rename.TargetPath ? params->Rename.TargetPath : L"",
         info->FileSize,
         std::string(static_cast<const char*>(info->FileIdentity), info->FileIdentityLength),
         *params};
  Script& s = *g_script;
  std::unique_lock lk(s.mu);
  if (s.holdInCallback) {
    s.calls.push_back(c);
    s.cv.notify_all();
    s.cv.wait_for(lk, kBound, [&] { return s.released; });
    s.calls.pop_back();
    lk.unlock();
    if (s.answerAtOnce) s.answerAtOnce(c);
    return;
  }
  auto now = s.answerAtOnce;
  lk.unlock();
  if (now && now(c)) return;
  lk.lock();
  s.calls.push_back(c);
  s.cv.notify_all();
}

template <CF_CALLBACK_TYPE T>
void Entry(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params) {
  OnCallback(info, params, T);
}

const CF_CALLBACK_REGISTRATION kTable[] = {
    {CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS, &Entry<CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS>},
    {CF_CALLBACK_TYPE_FETCH_DATA, &Entry<CF_CALLBACK_TYPE_FETCH_DATA>},
    {CF_CALLBACK_TYPE_NOTIFY_RENAME, &Entry<CF_CALLBACK_TYPE_NOTIFY_RENAME>},
    {CF_CALLBACK_TYPE_NOTIFY_DELETE, &Entry<CF_CALLBACK_TYPE_NOTIFY_DELETE>},
    {CF_CALLBACK_TYPE_NONE, nullptr},
};

CF_OPERATION_INFO Op(const Call& c, CF_OPERATION_TYPE type) {
  CF_OPERATION_INFO op;
  op.Type = type;
  op.ConnectionKey = c.key;
  op.TransferKey = c.transfer;
  op.RequestKey = c.request;
  return op;
}

HRESULT AnswerData(const Call& c, const std::string& bytes, int64_t offset) {
  CF_OPERATION_INFO op = Op(c, CF_OPERATION_TYPE_TRANSFER_DATA);
  CF_OPERATION_PARAMETERS p;
  p.TransferData.Buffer = bytes.data();
  p.TransferData.Offset = offset;
  p.TransferData.Length = static_cast<int64_t>(bytes.size());
  return CfExecute(&op, &p);
}

HRESULT FailData(const Call& c) {
  CF_OPERATION_INFO op = Op(c, CF_OPERATION_TYPE_TRANSFER_DATA);
  CF_OPERATION_PARAMETERS p;
  p.TransferData.CompletionStatus = STATUS_UNSUCCESSFUL;
  p.TransferData.Offset = c.params.FetchData.RequiredFileOffset;
  p.TransferData.Length = c.params.FetchData.RequiredLength;
  return CfExecute(&op, &p);
}

// The share's modification time of every listed item: 2021-01-01T00:00:00Z.
constexpr int64_t kShareUnix = 1609459200;
constexpr int64_t kShareTime = (kShareUnix + 11644473600ll) * 10000000ll;

struct Entry_ {
  std::wstring name;
  bool dir;
  int64_t size;
};

HRESULT AnswerListing(const Call& c, const std::vector<Entry_>& entries) {
  std::vector<CF_PLACEHOLDER_CREATE_INFO> infos(entries.size());
  std::vector<std::string> ids;
  ids.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    ids.push_back("/" + to_utf8(entries[i].name));
    infos[i].RelativeFileName = entries[i].name.c_str();
    infos[i].FsMetadata.BasicInfo.FileAttributes = entries[i].dir ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    infos[i].FsMetadata.FileSize = entries[i].size;
    auto& times = infos[i].FsMetadata.BasicInfo;
    times.CreationTime = times.LastAccessTime = times.LastWriteTime = times.ChangeTime = kShareTime;
    infos[i].FileIdentity = ids.back().data();
    infos[i].FileIdentityLength = static_cast<uint32_t>(ids.back().size());
    infos[i].Flags = CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC |
                     (entries[i].dir ? 0 : CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION);
  }
  CF_OPERATION_INFO op = Op(c, CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS);
  CF_OPERATION_PARAMETERS p;
  p.TransferPlaceholders.Flags = CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAG_DISABLE_ON_DEMAND_POPULATION;
  p.TransferPlaceholders.PlaceholderArray = infos.empty() ? nullptr : infos.data();
  p.TransferPlaceholders.PlaceholderCount = static_cast<uint32_t>(infos.size());
  p.TransferPlaceholders.PlaceholderTotalCount = static_cast<int64_t>(infos.size());
  return CfExecute(&op, &p);
}

HRESULT Ack(const Call& c, bool ok) {
  CF_OPERATION_INFO op =
      Op(c, c.type == CF_CALLBACK_TYPE_NOTIFY_DELETE ? CF_OPERATION_TYPE_ACK_DELETE : CF_OPERATION_TYPE_ACK_RENAME);
  CF_OPERATION_PARAMETERS p;
  p.AckDelete.CompletionStatus = p.AckRename.CompletionStatus = ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
  return CfExecute(&op, &p);
}

struct ShellRun {
  int code = -1;
  std::string out;
};

// Runs a shell command with a hard bound; its output and exit code.
ShellRun Shell(const std::string& cmd) {
  std::string full = "timeout -s KILL 20 sh -c '" + cmd + "' 2>&1";
  ShellRun r;
  FILE* f = ::popen(full.c_str(), "r");
  if (!f) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  int st = ::pclose(f);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class CloudFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = temp_.Enter("pelora-cf");
    root_ = temp_.Root();
    g_script = &script_;
    CF_SYNC_REGISTRATION reg;
    reg.ProviderName = L"Scripted";
    reg.ProviderVersion = L"1";
    reg.SyncRootIdentity = "/";
    reg.SyncRootIdentityLength = 1;
    ASSERT_EQ(CfRegisterSyncRoot(Root(), &reg, nullptr, CF_REGISTER_FLAG_NONE), S_OK);
  }
  void TearDown() override {
    Disconnect();
    CfUnregisterSyncRoot(Root());
    cloud_files::SetMountToolsForTests("", "");
    g_script = nullptr;
    temp_.Leave();
  }
  std::wstring Root() const { return to_wide(root_.string()); }
  std::wstring At(const std::string& rel) const { return to_wide((root_ / rel).string()); }
  std::string Sh(const std::string& rel) const { return (root_ / rel).string(); }
  // Lists the root as doc.bin with `bytes`, starts dd with `args` on it
  // through the mount, and returns the fetch it raised.
  std::optional<Call> DdRaisingFetch(const std::string& bytes, const std::string& args, std::future<ShellRun>* dd);
  // A cat of rel through the mount, started in the background, and the fetch
  // it raised.
  std::optional<Call> CatRaisingFetch(const std::string& rel, std::future<ShellRun>* cat) {
    *cat = std::async(std::launch::async, [this, rel] { return Shell("cat " + Sh(rel)); });
    return script_.Next(CF_CALLBACK_TYPE_FETCH_DATA);
  }
  void Connect() {
    ASSERT_EQ(CfConnectSyncRoot(Root(), kTable, this, CF_CONNECT_FLAG_NONE, &key_), S_OK);
    connected_ = true;
  }
  void Disconnect() {
    if (connected_) CfDisconnectSyncRoot(key_);
    connected_ = false;
  }
  // Connects, lists the root and reads a.txt through the mount once (its
  // fetch answered), so that reading it again needs no callback.
  void ConnectAndReadA() {
    AnswerListingsAtOnce();
    Connect();
    ASSERT_EQ(Shell("ls " + Sh("")).code, 0);
    std::thread provider([&] {
      if (auto f = script_.Next(CF_CALLBACK_TYPE_FETCH_DATA)) AnswerData(*f, "hello world", 0);
    });
    const std::string read = Shell("cat " + Sh("a.txt")).out;
    provider.join();
    ASSERT_EQ(read, "hello world");
  }
  // Lists the root, opens a.txt once (which makes its file in the store)
  // and disconnects, as a run of the program that ended would; the store's
  // folder, empty when there is none.
  fs::path StoreOfTheListedRoot() {
    AnswerListingsAtOnce();
    Connect();
    if (!cloud_files::driver::List(Root())) return {};
    cloud_files::driver::Release(cloud_files::driver::Hold(At("a.txt"), false));
    Disconnect();
    cloud_files::ForgetProcessState();
    fs::path store;
    for (auto& e : fs::directory_iterator(home_ / "local" / "Pelora" / "cloud-files"))
      if (e.is_directory()) store = e.path();
    return store;
  }
  // The refresh's update of a.txt for the share's new version (its bytes
  // dropped), on a handle no writer shares.
  void UpdateDroppingTheBytesOfA() {
    HANDLE h =
        CreateFileW(At("a.txt"), GENERIC_READ | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CF_FS_METADATA meta;
    meta.FileSize = 11;
    EXPECT_EQ(
        CfUpdatePlaceholder(h, &meta, "/a.txt", 6, CF_UPDATE_FLAG_MARK_IN_SYNC | CF_UPDATE_FLAG_DEHYDRATE, nullptr),
        S_OK);
    CloseHandle(h);
  }
  // Lists the root with two files and a folder at once.
  void AnswerListingsAtOnce() {
    script_.answerAtOnce = [](const Call& c) {
      if (c.type != CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS) return false;
      if (c.path.ends_with(L"\\sub"))
        AnswerListing(c, {});
      else
        AnswerListing(c, {{L"a.txt", false, 11}, {L"big.bin", false, 10000}, {L"sub", true, 0}});
      return true;
    };
  }
  // Answers listings as above and every fetch as a provider does: the range
  // asked for, from its first byte, in one block; a block the store refuses
  // fails the rest of the range.
  // The folder sub holds c.bin, with big.bin's bytes.
  void ServeAtOnce() {
    script_.answerAtOnce = [](const Call& c) {
      if (c.type == CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS) {
        if (c.path.ends_with(L"\\sub"))
          AnswerListing(c, {{L"c.bin", false, 10000}});
        else
          AnswerListing(c, {{L"a.txt", false, 11}, {L"big.bin", false, 10000}, {L"sub", true, 0}});
        return true;
      }
      if (c.type != CF_CALLBACK_TYPE_FETCH_DATA) return false;
      const std::string& all = c.path.ends_with(L"\\a.txt") ? kSmall : BigBytes();
      const auto& f = c.params.FetchData;
      const uint64_t from = static_cast<uint64_t>(f.RequiredFileOffset);
      if (AnswerData(c, all.substr(from, static_cast<size_t>(f.RequiredLength)), f.RequiredFileOffset) != S_OK)
        FailData(c);
      return true;
    };
  }
  static inline const std::string kSmall = "hello world";
  // big.bin's bytes on the share: no two neighbouring pages alike.
  static const std::string& BigBytes() {
    static const std::string bytes = [] {
      std::string b(10000, '\0');
      for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
      return b;
    }();
    return bytes;
  }
  bool NeedsMount() {
    std::string why;
    if (cloud_files::MountAvailable(&why)) return true;
    skip_ = why;
    return false;
  }

  cloud_files_tests::TempHome temp_;
  fs::path home_, root_;
  Script script_;
  CF_CONNECTION_KEY key_;
  bool connected_ = false;
  std::string skip_;
};

#define REQUIRE_MOUNT() \
  if (!NeedsMount()) GTEST_SKIP() << skip_

TEST_F(CloudFiles, LsOfTheMountedRootRaisesOneListingCallback) {
  REQUIRE_MOUNT();
  AnswerListingsAtOnce();
  Connect();
  ASSERT_TRUE(cloud_files::IsMounted(Root()));
  EXPECT_EQ(Shell("ls " + Sh("")).out, "a.txt\nbig.bin\nsub\n");
  EXPECT_EQ(Shell("ls " + Sh("")).out, "a.txt\nbig.bin\nsub\n");
  EXPECT_EQ(cloud_files::CallbackCount(Root(), CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS), 1);

  auto a = cloud_files::Inspect(At("a.txt"));
  EXPECT_TRUE(a.placeholder && a.inSync && a.partial);
  EXPECT_EQ(a.identity, "/a.txt");
  EXPECT_EQ(a.size, 11u);
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(At("a.txt"), &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FindClose(h);
  uint32_t state = CfGetPlaceholderStateFromFindData(&fd);
  EXPECT_TRUE(state & CF_PLACEHOLDER_STATE_IN_SYNC);
  EXPECT_TRUE(state & CF_PLACEHOLDER_STATE_PARTIAL);
  EXPECT_TRUE(fd.dwFileAttributes & FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS);
  // The folder was created not populated: its own listing is still to come.
  h = FindFirstFileW(At("sub"), &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FindClose(h);
  EXPECT_TRUE(CfGetPlaceholderStateFromFindData(&fd) & CF_PLACEHOLDER_STATE_PARTIAL);
}

// A folder far bigger than one chunk of a listing: every name comes once,
// in order, with its own size and time, whether the kernel asks for the
// names alone (ls) or with their attributes (ls -l), and again on a second
// listing of the same folder.
TEST_F(CloudFiles, ABigFolderListsThroughTheMountWithEveryNameOnceAndItsOwnAttributes) {
  REQUIRE_MOUNT();
  constexpr int kCount = 3000;
  std::vector<Entry_> entries;
  std::vector<std::string> expected;
  for (int i = 0; i < kCount; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%05d.bin", i);
    // Every 500th is a folder (it shows with its own type and no size).
    const bool dir = i % 500 == 7;
    entries.push_back({to_wide(name), dir, dir ? 0 : i + 1});
    expected.push_back(name);
  }
  script_.answerAtOnce = [&](const Call& c) {
    if (c.type != CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS) return false;
    AnswerListing(c, c.path.ends_with(L"\f00007.bin") ? std::vector<Entry_>{} : entries);
    return true;
  };
  Connect();
  ASSERT_TRUE(cloud_files::IsMounted(Root()));

  ShellRun names = Shell("ls -1 " + Sh(""));
  ASSERT_EQ(names.code, 0) << names.out;
  std::string want;
  for (const auto& n : expected) want += n + "\n";
  EXPECT_EQ(names.out, want);

  for (int pass = 0; pass < 2; ++pass) {
    ShellRun ls = Shell("ls -ln --time-style=+%s " + Sh(""));
    ASSERT_EQ(ls.code, 0) << ls.out;
    std::istringstream lines(ls.out);
    std::string line;
    std::getline(lines, line);  // "total ..."
    int seen = 0;
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      std::string mode, links, uid, gid, size, time, name;
      f >> mode >> links >> uid >> gid >> size >> time >> name;
      ASSERT_LT(seen, kCount) << line;
      const Entry_& e = entries[static_cast<size_t>(seen)];
      EXPECT_EQ(name, expected[static_cast<size_t>(seen)]) << line;
      EXPECT_EQ(mode[0], e.dir ? 'd' : '-') << line;
      if (!e.dir) {
        EXPECT_EQ(size, std::to_string(e.size)) << line;
      }
      EXPECT_EQ(time, std::to_string(kShareUnix)) << line;
      ++seen;
    }
    EXPECT_EQ(seen, kCount) << "pass " << pass;
  }
  EXPECT_EQ(cloud_files::CallbackCount(Root(), CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS), 1);
  EXPECT_EQ(cloud_files::CallbackCount(Root(), CF_CALLBACK_TYPE_FETCH_DATA), 0);
}

TEST_F(CloudFiles, CatBlocksUntilTheDataArrivesOrFailsOnAFailureAnswer) {
  REQUIRE_MOUNT();
  AnswerListingsAtOnce();
  Connect();
  std::future<ShellRun> cat;
  auto fetch = CatRaisingFetch("a.txt", &cat);
  ASSERT_TRUE(fetch);
  EXPECT_TRUE(fetch->path.ends_with(L"\\a.txt") && fetch->path.front() == L'\\') << to_utf8(fetch->path);
  EXPECT_EQ(fetch->params.FetchData.RequiredFileOffset, 0);
  EXPECT_EQ(fetch->size, 11);
  EXPECT_EQ(fetch->identity, "/a.txt");
  EXPECT_EQ(cat.wait_for(0s), std::future_status::timeout);  // still waiting for the answer
  // A block that is not 4 KiB aligned and does not end the file is refused.
  EXPECT_NE(AnswerData(*fetch, "hello", 0), S_OK);
  EXPECT_EQ(AnswerData(*fetch, "hello world", 0), S_OK);
  ASSERT_EQ(cat.wait_for(kBound), std::future_status::ready);
  ShellRun r = cat.get();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "hello world");
  EXPECT_FALSE(cloud_files::Inspect(At("a.txt")).partial);
  EXPECT_EQ(Shell("cat " + Sh("a.txt")).out, "hello world");  // hydrated: no second fetch
  EXPECT_EQ(cloud_files::CallbackCount(Root(), CF_CALLBACK_TYPE_FETCH_DATA), 1);

  auto failing = std::async(std::launch::async, [&] { return Shell("cat " + Sh("big.bin")); });
  fetch = script_.Next(CF_CALLBACK_TYPE_FETCH_DATA);
  ASSERT_TRUE(fetch);
  EXPECT_EQ(fetch->params.FetchData.OptionalFileOffset + fetch->params.FetchData.OptionalLength, 10000);
  EXPECT_EQ(FailData(*fetch), S_OK);
  ASSERT_EQ(failing.wait_for(kBound), std::future_status::ready);
  EXPECT_NE(failing.get().code, 0);
  EXPECT_TRUE(cloud_files::Inspect(At("big.bin")).partial);
}

// A fetch raised for one version and answered only after the share's new
// version replaced it (an update that dropped the file's bytes): its bytes
// are the old version's, so none of them lands, and the read that waits
// asks for the new version at once and gets it whole, never the old one's bytes.
TEST_F(CloudFiles, AFetchAnsweredAfterAnUpdateLandsNoneOfItsBytes) {
  std::future<ShellRun> cat;
  REQUIRE_MOUNT();
  ManualClockInstalled installed;
  AnswerListingsAtOnce();
  Connect();
  auto fetch = CatRaisingFetch("a.txt", &cat);
  ASSERT_TRUE(fetch);
  // The refresh's update while cat holds it.
  ASSERT_NO_FATAL_FAILURE(UpdateDroppingTheBytesOfA());
  EXPECT_NE(AnswerData(*fetch, "hello world", 0), S_OK) << "bytes of the version before the update";
  // cat asks for the new version's bytes at once, not once the old fetch
  // ran out of time (a minute later), and gets them.
  auto again = script_.Next(CF_CALLBACK_TYPE_FETCH_DATA);
  ASSERT_TRUE(again) << "no fetch of the new version";
  EXPECT_EQ(AnswerData(*again, "HELLO WORLD", 0), S_OK);
  ASSERT_EQ(cat.wait_for(kBound), std::future_status::ready);
  const ShellRun r = cat.get();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "HELLO WORLD");
  const ShellRun now = Shell("cat " + Sh("a.txt"));
  EXPECT_EQ(now.out.find("hello"), std::string::npos) << now.out;
}

// Programs read from anywhere: tail from 100 bytes before the end, dd from
// odd offsets. The service asks for whole pages around what they need, so
// the provider's answer from the first byte asked for is taken.
TEST_F(CloudFiles, ReadsAtOddOffsetsAskForWholePages) {
  REQUIRE_MOUNT();
  ServeAtOnce();
  Connect();
  const std::string& big = BigBytes();
  struct Case {
    std::string command;
    std::string expected;
  };
  const Case cases[] = {
      {"tail -c 100 " + Sh("big.bin"), big.substr(big.size() - 100)},
      {"dd if=" + Sh("big.bin") + " bs=1 skip=5001 count=7 status=none", big.substr(5001, 7)},
      {"dd if=" + Sh("big.bin") + " iflag=skip_bytes skip=4095 bs=1000 count=2 status=none", big.substr(4095, 2000)},
      {"tail -c 3 " + Sh("a.txt"), "rld"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ShellRun r = Shell(c.command);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, c.expected);
  }
  for (const auto& [first, end] : cloud_files::Inspect(At("big.bin")).hydrated) {
    EXPECT_EQ(first % 4096, 0u);
    EXPECT_TRUE(end % 4096 == 0 || end == big.size());
  }
  EXPECT_EQ(Shell("cat " + Sh("big.bin")).out, big);
  EXPECT_FALSE(cloud_files::Inspect(At("big.bin")).partial);
}

// Bringing a file's bytes in is no change of the file: it keeps the share's
// time, so the provider's next look at the folder finds it unchanged.
TEST_F(CloudFiles, AFetchedFileKeepsTheSharesTime) {
  REQUIRE_MOUNT();
  ServeAtOnce();
  Connect();
  EXPECT_EQ(Shell("cat " + Sh("big.bin")).out, BigBytes());
  EXPECT_EQ(Shell("tail -c 5 " + Sh("a.txt")).out, "world");
  for (const char* name : {"a.txt", "big.bin"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Shell("stat -c %Y " + Sh(name)).out, std::to_string(kShareUnix) + "\n");
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(At(name), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FindClose(h);
    EXPECT_EQ((int64_t{fd.ftLastWriteTime.dwHighDateTime} << 32) | fd.ftLastWriteTime.dwLowDateTime, kShareTime);
  }
}

TEST_F(CloudFiles, RmAndMvWaitForTheProvidersAcknowledgement) {
  REQUIRE_MOUNT();
  AnswerListingsAtOnce();
  Connect();
  ASSERT_EQ(Shell("ls " + Sh("")).code, 0);

  // The program deleting or renaming an item holds it open until the file
  // system has done so: the provider cannot take it for itself meanwhile.
  const auto exclusiveOpen = [&](const char* name) {
    HANDLE h = INVALID_HANDLE_VALUE;
    const HRESULT hr = CfOpenFileWithOplock(At(name), CF_OPEN_FILE_FLAG_EXCLUSIVE, &h);
    if (hr == S_OK) CfCloseHandle(h);
    return hr;
  };
  const HRESULT sharing = hresult_from_win32(ERROR_SHARING_VIOLATION);
  auto rm = std::async(std::launch::async, [&] { return Shell("rm " + Sh("a.txt")); });
  auto del = script_.Next(CF_CALLBACK_TYPE_NOTIFY_DELETE);
  ASSERT_TRUE(del);
  EXPECT_EQ(exclusiveOpen("a.txt"), sharing);
  EXPECT_EQ(Ack(*del, false), S_OK);
  ASSERT_EQ(rm.wait_for(kBound), std::future_status::ready);
  EXPECT_NE(rm.get().code, 0);
  EXPECT_TRUE(cloud_files::Inspect(At("a.txt")).exists);  // refused: the file stays
  EXPECT_EQ(exclusiveOpen("a.txt"), S_OK);

  auto mv = std::async(std::launch::async, [&] { return Shell("mv " + Sh("a.txt") + " " + Sh("sub/b.txt")); });
  auto ren = script_.Next(CF_CALLBACK_TYPE_NOTIFY_RENAME);
  ASSERT_TRUE(ren);
  EXPECT_TRUE(ren->params.Rename.Flags & CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE);
  EXPECT_FALSE(ren->params.Rename.Flags & CF_CALLBACK_RENAME_FLAG_IS_DIRECTORY);
  EXPECT_TRUE(ren->target.ends_with(L"\\sub\\b.txt")) << to_utf8(ren->target);
  EXPECT_EQ(exclusiveOpen("a.txt"), sharing);
  EXPECT_EQ(Ack(*ren, true), S_OK);
  ASSERT_EQ(mv.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(mv.get().code, 0);
  EXPECT_FALSE(cloud_files::Inspect(At("a.txt")).exists);
  auto moved = cloud_files::Inspect(At("sub/b.txt"));
  EXPECT_TRUE(moved.placeholder);
  EXPECT_EQ(moved.identity, "/a.txt");

  auto rm2 = std::async(std::launch::async, [&] { return Shell("rm " + Sh("sub/b.txt")); });
  del = script_.Next(CF_CALLBACK_TYPE_NOTIFY_DELETE);
  ASSERT_TRUE(del);
  EXPECT_EQ(Ack(*del, true), S_OK);
  ASSERT_EQ(rm2.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(rm2.get().code, 0);
  EXPECT_FALSE(cloud_files::Inspect(At("sub/b.txt")).exists);
}

TEST_F(CloudFiles, WritesClearInSyncAndANotInSyncFileIsNotDehydrated) {
  REQUIRE_MOUNT();
  AnswerListingsAtOnce();
  Connect();
  ASSERT_EQ(Shell("ls " + Sh("")).code, 0);
  // cp of a new file makes a plain file and asks the provider nothing.
  fs::path src = home_ / "src.txt";
  TryWriteFileAtomic(src, "copied");
  EXPECT_EQ(Shell("cp " + src.string() + " " + Sh("new.txt")).code, 0);
  auto plain = cloud_files::Inspect(At("new.txt"));
  EXPECT_TRUE(plain.exists && !plain.placeholder);

  // echo >> fills the placeholder first, then appends and clears in-sync.
  std::thread provider([&] {
    if (auto f = script_.Next(CF_CALLBACK_TYPE_FETCH_DATA)) AnswerData(*f, "hello world", 0);
  });
  EXPECT_EQ(Shell("echo more >> " + Sh("a.txt")).code, 0);
  provider.join();
  EXPECT_EQ(Shell("cat " + Sh("a.txt")).out, "hello worldmore\n");
  EXPECT_FALSE(cloud_files::Inspect(At("a.txt")).inSync);

  HANDLE h = INVALID_HANDLE_VALUE;
  ASSERT_EQ(CfOpenFileWithOplock(At("a.txt"), CF_OPEN_FILE_FLAG_EXCLUSIVE | CF_OPEN_FILE_FLAG_WRITE_ACCESS, &h), S_OK);
  EXPECT_NE(CfUpdatePlaceholder(h, nullptr, nullptr, 0, CF_UPDATE_FLAG_DEHYDRATE, nullptr), S_OK);
  EXPECT_FALSE(cloud_files::Inspect(At("a.txt")).partial);
  EXPECT_EQ(CfSetInSyncState(h, CF_IN_SYNC_STATE_IN_SYNC, 0, nullptr), S_OK);
  EXPECT_EQ(CfUpdatePlaceholder(h, nullptr, nullptr, 0, CF_UPDATE_FLAG_DEHYDRATE, nullptr), S_OK);
  CfCloseHandle(h);
  EXPECT_TRUE(cloud_files::Inspect(At("a.txt")).partial);
}

// A program's close reaches the store in two steps: the kernel's release
// comes a moment after the close returned. A file its program has closed
// opens exclusively (the test holds the release until the open waits for
// it), while a descriptor a program still holds, though it closed another
// one of the same open, keeps the file from it.
TEST_F(CloudFiles, AFileAProgramHasClosedOpensExclusivelyButNotOneItStillHolds) {
  REQUIRE_MOUNT();
  ASSERT_NO_FATAL_FAILURE(ConnectAndReadA());

  struct Held {
    Held() { cloud_files::driver::SetHoldReleasesForTests(true); }
    ~Held() { cloud_files::driver::SetHoldReleasesForTests(false); }
  };
  {
    Held held;
    ASSERT_EQ(Shell("cat " + Sh("a.txt")).out, "hello world");
    HANDLE h = INVALID_HANDLE_VALUE;
    EXPECT_EQ(CfOpenFileWithOplock(At("a.txt"), CF_OPEN_FILE_FLAG_EXCLUSIVE, &h), S_OK);
    if (h != INVALID_HANDLE_VALUE) CfCloseHandle(h);
  }

  // Descriptor 4 stays, a copy of 3, which is closed.
  const fs::path fifo = home_ / "go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path ready = home_ / "ready";
  auto holder = std::async(std::launch::async, [&] {
    return Shell("exec 3<" + Sh("a.txt") + "; exec 4<&3; exec 3<&-; : > " + ready.string() + "; read x < " +
                 fifo.string() + "; cat <&4");
  });
  for (int i = 0; i < 2000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(ready));
  HANDLE h = INVALID_HANDLE_VALUE;
  EXPECT_EQ(CfOpenFileWithOplock(At("a.txt"), CF_OPEN_FILE_FLAG_EXCLUSIVE, &h),
            hresult_from_win32(ERROR_SHARING_VIOLATION));
  if (h != INVALID_HANDLE_VALUE) CfCloseHandle(h);
  std::ofstream(fifo) << "go\n";
  EXPECT_EQ(holder.get().out, "hello world");
}

// A folder a program listed and closed just before the root goes is released
// before the mount ends, not dropped with the connection: the kernel hands a
// folder's release over only after its program's close has returned. The
// test holds the mount's requests back behind a file's release, so the
// folder's release is still on its way when the disconnect begins.
TEST_F(CloudFiles, AFolderClosedJustBeforeADisconnectIsReleasedBeforeTheMountEnds) {
  REQUIRE_MOUNT();
  ASSERT_NO_FATAL_FAILURE(ConnectAndReadA());
  const uint64_t leftBefore = cloud_files::FoldersLeftAtUnmountForTests();

  DIR* folder = ::opendir(Sh("").c_str());
  ASSERT_NE(folder, nullptr);
  while (::readdir(folder) != nullptr) {
  }
  auto waits = std::make_shared<std::promise<void>>();
  std::future<void> waiting = waits->get_future();
  struct Held {
    explicit Held(std::shared_ptr<std::promise<void>> waits) {
      cloud_files::SetOnFolderReleaseWaitForTests(
          [waits, once = std::make_shared<std::once_flag>()] { std::call_once(*once, [&] { waits->set_value(); }); });
      cloud_files::driver::SetHoldReleasesForTests(true);
    }
    ~Held() {
      cloud_files::driver::SetHoldReleasesForTests(false);
      cloud_files::SetOnFolderReleaseWaitForTests(nullptr);
    }
  };
  {
    Held held(waits);
    // The thread reading the mount's requests serves cat's release itself,
    // and waits in it: the folder's release queues behind.
    ASSERT_EQ(Shell("cat " + Sh("a.txt")).out, "hello world");
    ::closedir(folder);
    auto disconnect = std::async(std::launch::async, [&] { Disconnect(); });
    // Should the file's release have gone to another thread, the folder's
    // is in already and the disconnect has nothing to wait for: the hold is
    // let go after a while all the same, as it would never see the wait.
    waiting.wait_for(std::chrono::seconds(5));
    cloud_files::driver::SetHoldReleasesForTests(false);
    disconnect.get();
  }
  EXPECT_EQ(cloud_files::FoldersLeftAtUnmountForTests(), leftBefore);
}

// The metadata an update carries is the file's from then on: a provider that
// adopts the share's time after an upload finds the two equal on its next look.
TEST_F(CloudFiles, AnUpdateSetsTheWriteTimeItCarries) {
  REQUIRE_MOUNT();
  AnswerListingsAtOnce();
  Connect();
  ASSERT_EQ(Shell("ls " + Sh("")).code, 0);
  const int64_t ft = 116444736000000000ll + 1797362558ll * 10000000ll;
  for (const uint32_t flags : {CF_UPDATE_FLAG_MARK_IN_SYNC, CF_UPDATE_FLAG_MARK_IN_SYNC | CF_UPDATE_FLAG_DEHYDRATE}) {
    SCOPED_TRACE(flags);
    HANDLE h = INVALID_HANDLE_VALUE;
    ASSERT_EQ(CfOpenFileWithOplock(At("a.txt"), CF_OPEN_FILE_FLAG_EXCLUSIVE, &h), S_OK);
    CF_FS_METADATA meta;
    meta.BasicInfo.LastWriteTime = meta.BasicInfo.ChangeTime = ft;
    meta.FileSize = 11;
    EXPECT_EQ(CfUpdatePlaceholder(h, &meta, nullptr, 0, flags, nullptr), S_OK);
    CfCloseHandle(h);
    WIN32_FIND_DATAW fd;
    h = FindFirstFileW(At("a.txt"), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FindClose(h);
    const int64_t got =
        static_cast<int64_t>((uint64_t{fd.ftLastWriteTime.dwHighDateTime} << 32) | fd.ftLastWriteTime.dwLowDateTime);
    EXPECT_EQ(got, ft);
    EXPECT_EQ(fd.nFileSizeLow, 11u);
    EXPECT_TRUE(CfGetPlaceholderStateFromFindData(&fd) & CF_PLACEHOLDER_STATE_IN_SYNC);
  }
}

// The kernel keeps what it learnt of an item for a moment; a change the
// provider makes is seen through the mount at once all the same.
TEST_F(CloudFiles, TheProvidersChangesShowThroughTheMountAtOnce) {
  REQUIRE_MOUNT();
  AnswerListingsAtOnce();
  Connect();
  ASSERT_EQ(Shell("ls -l " + Sh("") + " > /dev/null").code, 0);
  EXPECT_EQ(Shell("stat -c %s " + Sh("a.txt")).out, "11\n");
  EXPECT_EQ(Shell("stat -c %s " + Sh("big.bin")).out, "10000\n");

  HANDLE h = INVALID_HANDLE_VALUE;
  ASSERT_EQ(CfOpenFileWithOplock(At("a.txt"), CF_OPEN_FILE_FLAG_EXCLUSIVE, &h), S_OK);
  const int64_t ft = 116444736000000000ll + 1797362558ll * 10000000ll;
  CF_FS_METADATA meta;
  meta.BasicInfo.LastWriteTime = meta.BasicInfo.ChangeTime = ft;
  meta.FileSize = 5;
  EXPECT_EQ(CfUpdatePlaceholder(h, &meta, nullptr, 0, CF_UPDATE_FLAG_MARK_IN_SYNC, nullptr), S_OK);
  CfCloseHandle(h);
  EXPECT_EQ(Shell("stat -c %s:%Y " + Sh("a.txt")).out, "5:1797362558\n");

  EXPECT_TRUE(DeleteFileW(At("big.bin")));
  EXPECT_NE(Shell("stat " + Sh("big.bin") + " 2>/dev/null").code, 0);
  EXPECT_EQ(Shell("ls " + Sh("")).out, "a.txt\nsub\n");

  std::wstring name = L"new.txt";
  std::string identity = "/new.txt";
  CF_PLACEHOLDER_CREATE_INFO ci;
  ci.RelativeFileName = name.c_str();
  ci.FsMetadata.FileSize = 7;
  ci.FileIdentity = identity.data();
  ci.FileIdentityLength = static_cast<uint32_t>(identity.size());
  ci.Flags = CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
  uint32_t done = 0;
  ASSERT_EQ(CfCreatePlaceholders(Root(), &ci, 1, 0, &done), S_OK);
  EXPECT_EQ(Shell("stat -c %s " + Sh("new.txt")).out, "7\n");
}

TEST_F(CloudFiles, TheExclusiveOpenFailsWhileTailHoldsTheFile) {
  REQUIRE_MOUNT();
  AnswerListingsAtOnce();
  Connect();
  std::thread provider([&] {
    if (auto f = script_.Next(CF_CALLBACK_TYPE_FETCH_DATA)) AnswerData(*f, "hello world", 0);
  });
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execlp("tail", "tail", "-f", Sh("a.txt").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // tail has the file open once it has printed it.
  struct pollfd pfd {
    out[0], POLLIN, 0
  };
  ASSERT_EQ(::poll(&pfd, 1, 20000), 1);
  char buf[64];
  EXPECT_GT(::read(out[0], buf, sizeof buf), 0);
  provider.join();

  HANDLE h = INVALID_HANDLE_VALUE;
  EXPECT_NE(CfOpenFileWithOplock(At("a.txt"), CF_OPEN_FILE_FLAG_EXCLUSIVE, &h), S_OK);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(out[0]);
}

// A program reading a file the provider deletes (the share lost it) reads on
// to its end: the platform refuses the delete while the file is open, and
// the file goes when the program closes it. A file changed through the
// mount meanwhile stays.
TEST_F(CloudFiles, AFileOpenThroughTheMountOutlivesTheProvidersDeleteUntilClosed) {
  REQUIRE_MOUNT();
  ServeAtOnce();
  Connect();
  const std::string& big = BigBytes();
  int fd = ::open(Sh("big.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char head[100];
  ASSERT_EQ(::read(fd, head, sizeof head), 100);
  EXPECT_FALSE(DeleteFileW(At("big.bin")));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  std::string rest(big.size(), '\0');
  EXPECT_EQ(::read(fd, rest.data(), rest.size()), static_cast<ssize_t>(big.size() - 100));
  rest.resize(big.size() - 100);
  EXPECT_EQ(std::string(head, sizeof head) + rest, big);
  EXPECT_TRUE(cloud_files::Inspect(At("big.bin")).exists);
  ::close(fd);
  // The mount hears of the close just after close() returns.
  for (auto until = std::chrono::steady_clock::now() + kBound;
       cloud_files::Inspect(At("big.bin")).exists && std::chrono::steady_clock::now() < until;)
    std::this_thread::yield();
  EXPECT_FALSE(cloud_files::Inspect(At("big.bin")).exists);
  EXPECT_EQ(Shell("ls " + Sh("")).out, "a.txt\nsub\n");

  fd = ::open(Sh("a.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(DeleteFileW(At("a.txt")));
  ASSERT_EQ(::write(fd, "!", 1), 1);
  ::close(fd);
  EXPECT_EQ(Shell("cat " + Sh("a.txt")).out, "hello world!");  // reopening waits for the earlier close
  EXPECT_TRUE(cloud_files::Inspect(At("a.txt")).exists);
  EXPECT_EQ(cloud_files::CallbackCount(Root(), CF_CALLBACK_TYPE_NOTIFY_DELETE), 0);
}

// Unregistering leaves the folder's files as plain files: the ones made
// here and never uploaded, the ones changed here, the ones brought in; only
// a placeholder whose bytes are still on the share goes.
TEST_F(CloudFiles, UnregisteringLeavesTheFilesInTheFolderAsPlainFiles) {
  REQUIRE_MOUNT();
  ServeAtOnce();
  Connect();
  fs::path src = home_ / "src.txt";
  TryWriteFileAtomic(src, "copied");
  ASSERT_EQ(Shell("cp " + src.string() + " " + Sh("new.txt")).code, 0);
  ASSERT_EQ(Shell("cat " + Sh("a.txt")).out, "hello world");
  ASSERT_EQ(Shell("echo more >> " + Sh("big.bin")).code, 0);
  ASSERT_EQ(Shell("tail -c 10 " + Sh("sub/c.bin")).code, 0);
  ASSERT_EQ(Shell("mkdir " + Sh("sub/made") + " && echo x > " + Sh("sub/made/n.txt")).code, 0);
  Disconnect();
  ASSERT_EQ(CfUnregisterSyncRoot(Root()), S_OK);

  EXPECT_EQ(ReadFileBytes(root_ / "new.txt").value_or("(missing)"), "copied");
  EXPECT_EQ(ReadFileBytes(root_ / "a.txt").value_or("(missing)"), "hello world");
  EXPECT_EQ(ReadFileBytes(root_ / "big.bin").value_or("(missing)"), BigBytes() + "more\n");
  EXPECT_EQ(ReadFileBytes(root_ / "sub/made/n.txt").value_or("(missing)"), "x\n");
  EXPECT_FALSE(fs::exists(root_ / "sub/c.bin"));
  std::vector<std::string> stores;
  for (auto& e : fs::directory_iterator(home_ / "local" / "Pelora" / "cloud-files"))
    if (e.is_directory()) stores.push_back(e.path().string());
  EXPECT_TRUE(stores.empty()) << stores.front();
  CF_SYNC_ROOT_STANDARD_INFO info;
  EXPECT_NE(CfGetSyncRootInfoByPath(Root(), CF_SYNC_ROOT_INFO_STANDARD, &info, 2088), S_OK);
}

// What this process has written, in bytes (the mount is served in it).
uint64_t BytesWritten() {
  auto io = ReadFileBytes("/proc/self/io").value_or("");
  auto at = io.find("wchar: ");
  return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

// A change costs the store what it touches, however many items it holds:
// with 5,000 items known, a 4 KiB write or a fetched block writes little
// more than its own bytes.
TEST_F(CloudFiles, AWriteOrAFetchedBlockCostsTheStoreItsOwnBytesWithManyItemsKnown) {
  REQUIRE_MOUNT();
  constexpr uint64_t kBig = 4u << 20;
  script_.answerAtOnce = [](const Call& c) {
    if (c.type == CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS) {
      std::vector<Entry_> entries{{L"a.txt", false, 11}, {L"big.bin", false, static_cast<int64_t>(kBig)}};
      for (int i = 0; i < 5000; ++i) entries.push_back({L"f" + std::to_wstring(i), false, 100});
      AnswerListing(c, entries);
      return true;
    }
    if (c.type != CF_CALLBACK_TYPE_FETCH_DATA) return false;
    const auto& f = c.params.FetchData;
    AnswerData(c, std::string(static_cast<size_t>(f.RequiredLength), 'b'), f.RequiredFileOffset);
    return true;
  };
  Connect();
  ASSERT_EQ(Shell("ls " + Sh("") + " | wc -l").out, "5002\n");

  // Each is measured against the same work without a record to keep: the
  // same writes into a new plain file, the same read once the bytes are here.
  auto cost = [](const std::string& command) {
    const uint64_t before = BytesWritten();
    ShellRun r = Shell(command);
    EXPECT_EQ(r.code, 0) << command << ": " << r.out;
    return BytesWritten() - before;
  };
  const std::string dd = "dd if=/dev/zero bs=4k count=200 conv=notrunc status=none of=";
  const uint64_t plain = cost(dd + Sh("new.bin"));
  const uint64_t placeholder = cost(dd + Sh("a.txt"));
  EXPECT_EQ(cloud_files::Inspect(At("a.txt")).size, 200u * 4096);
  EXPECT_LT(placeholder, plain + 200 * 24 * 1024) << placeholder << " bytes against " << plain;

  const uint64_t cold = cost("cat " + Sh("big.bin") + " >/dev/null");
  const uint64_t warm = cost("cat " + Sh("big.bin") + " >/dev/null");
  const int blocks = cloud_files::CallbackCount(Root(), CF_CALLBACK_TYPE_FETCH_DATA) - 1;  // one filled a.txt
  ASSERT_GT(blocks, 0);
  EXPECT_FALSE(cloud_files::Inspect(At("big.bin")).partial);
  // The cold read also writes the bytes into the store.
  EXPECT_LT(cold, warm + kBig + static_cast<uint64_t>(blocks) * 24 * 1024)
      << cold << " bytes against " << warm << " over " << blocks << " blocks";
}

// A folder whose store an earlier version kept as one JSON index keeps its
// items: the index is taken in once, and from then on the database holds them.
TEST_F(CloudFiles, AnEarlierVersionsIndexIsTakenInOnce) {
  // An earlier version kept a file in the store for every item.
  const fs::path store = StoreOfTheListedRoot();
  ASSERT_FALSE(store.empty());
  for (const char* f : {"items.db", "items.db-wal", "items.db-shm"}) fs::remove(store / f);
  ASSERT_TRUE(TryWriteFileAtomic(store / "items.json", R"({
 "": {"placeholder": true, "inSync": true, "populated": true, "identity": "2f", "hydrated": []},
 "a.txt": {"placeholder": true, "inSync": true, "populated": false, "identity": "2f612e747874",
           "hydrated": [[0, 5]]},
 "sub": {"placeholder": true, "inSync": false, "populated": false, "identity": "2f737562", "hydrated": []}
})"));
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    auto a = cloud_files::Inspect(At("a.txt"));
    EXPECT_TRUE(a.placeholder && a.inSync && a.partial);
    EXPECT_EQ(a.identity, "/a.txt");
    EXPECT_EQ(a.hydrated, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 5}}));
    auto sub = cloud_files::Inspect(At("sub"));
    EXPECT_TRUE(sub.placeholder && !sub.inSync && !sub.populated);
    EXPECT_FALSE(fs::exists(store / "items.json"));
    cloud_files::ForgetProcessState();
  }
}

// A listed file has no file of its own in the store until its bytes, an
// open or a change need one, and nothing shows the difference: its
// attributes are those of the file made later, it survives a restart, its
// name is taken for every kind of item, the folder holding it is not empty,
// and unregistering leaves it as a plain file exactly when a made file
// would have been left.
TEST_F(CloudFiles, AListedFileIsItsRecordUntilAFileIsNeededAndNothingShowsTheDifference) {
  ServeAtOnce();
  Connect();
  ASSERT_TRUE(cloud_files::driver::List(Root()));
  ASSERT_TRUE(cloud_files::driver::List(At("sub")));
  fs::path store;
  for (auto& e : fs::directory_iterator(home_ / "local" / "Pelora" / "cloud-files"))
    if (e.is_directory()) store = e.path();
  ASSERT_FALSE(store.empty());
  for (const char* f : {"a.txt", "big.bin", "sub/c.bin"}) EXPECT_FALSE(fs::exists(store / "data" / f)) << f;

  // What the provider and programs see, before and after the file is made.
  auto seen = [&](const std::string& rel) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(At(rel), &fd);
    if (h == INVALID_HANDLE_VALUE) return std::string("(missing)");
    FindClose(h);
    std::ostringstream o;
    o << fd.dwFileAttributes << " " << fd.nFileSizeLow << " " << fd.ftLastWriteTime.dwLowDateTime << " "
      << fd.ftLastWriteTime.dwHighDateTime << " " << fd.dwReserved1;
    if (NeedsMount()) o << " " << Shell("stat -c \"%s %Y %X %a %u %g %b %F\" " + Sh(rel)).out;
    return o.str();
  };
  const std::string before = seen("a.txt");
  auto listed = ListDirectory(Root());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].cFileName, L"a.txt");
  EXPECT_EQ((*listed)[0].nFileSizeLow, 11u);
  // Nor does a handle that reads only its attributes and its identity.
  {
    HANDLE h = CreateFileW(At("big.bin"), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           OPEN_EXISTING, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION info;
    EXPECT_TRUE(GetFileInformationByHandle(h, &info));
    EXPECT_EQ(info.nFileSizeLow, 10000u);
    std::vector<char> buffer(sizeof(CF_PLACEHOLDER_BASIC_INFO) + 64);
    uint32_t need = 0;
    ASSERT_EQ(
        CfGetPlaceholderInfo(h, CF_PLACEHOLDER_INFO_BASIC, buffer.data(), static_cast<uint32_t>(buffer.size()), &need),
        S_OK);
    const auto* basic = reinterpret_cast<const CF_PLACEHOLDER_BASIC_INFO*>(buffer.data());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(basic->FileIdentity), basic->FileIdentityLength), "/big.bin");
    CloseHandle(h);
    EXPECT_FALSE(fs::exists(store / "data" / "big.bin"));
  }
  cloud_files::driver::Release(cloud_files::driver::Hold(At("a.txt"), false));
  EXPECT_TRUE(fs::exists(store / "data" / "a.txt"));
  EXPECT_EQ(seen("a.txt"), before);
  EXPECT_EQ(cloud_files::CallbackCount(Root(), CF_CALLBACK_TYPE_FETCH_DATA), 0);

  // A name a listed file holds is taken, for a file or a folder, in a small
  // batch or a big one, as is a name a plain file holds.
  ASSERT_TRUE(cloud_files::offline::WriteFile(At("taken.txt"), "mine"));
  std::vector<std::wstring> names = {L"big.bin", L"taken.txt", L"empty.txt"};
  for (int i = 0; i < 8; ++i) names.push_back(L"more" + std::to_wstring(i) + L".bin");
  const std::string id = "/x";
  auto infosFor = [&](size_t count, bool dir) {
    std::vector<CF_PLACEHOLDER_CREATE_INFO> infos(count);
    for (size_t i = 0; i < count; ++i) {
      infos[i].RelativeFileName = names[i].c_str();
      infos[i].FsMetadata.BasicInfo.FileAttributes = dir ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
      infos[i].FsMetadata.FileSize = 0;
      infos[i].FileIdentity = id.data();
      infos[i].FileIdentityLength = static_cast<uint32_t>(id.size());
      infos[i].Flags = CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
    }
    return infos;
  };
  const HRESULT taken = static_cast<HRESULT>(0x80070000u | ERROR_ALREADY_EXISTS);
  for (bool dir : {true, false}) {
    auto infos = infosFor(dir ? 1 : names.size(), dir);
    uint32_t done = 0;
    EXPECT_FALSE(succeeded(CfCreatePlaceholders(Root(), infos.data(), static_cast<uint32_t>(infos.size()), 0, &done)));
    EXPECT_EQ(infos[0].Result, taken) << dir;
    if (!dir) {
      EXPECT_EQ(infos[1].Result, taken);
      EXPECT_EQ(done, names.size() - 2);
    }
  }
  EXPECT_EQ(cloud_files::Inspect(At("big.bin")).size, 10000u);
  EXPECT_FALSE(cloud_files::Inspect(At("big.bin")).directory);
  EXPECT_FALSE(CreateDirectoryW(At("big.bin")));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // sub holds only its listed c.bin: it is not empty.
  EXPECT_FALSE(RemoveDirectoryW(At("sub")));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  EXPECT_FALSE(cloud_files::driver::Remove(At("sub")));
  EXPECT_TRUE(cloud_files::Inspect(At("sub/c.bin")).exists);

  // Kept across a restart, with no new listing.
  Disconnect();
  cloud_files::ForgetProcessState();
  auto big = cloud_files::Inspect(At("big.bin"));
  EXPECT_TRUE(big.exists && big.placeholder && big.inSync && big.partial);
  EXPECT_EQ(big.size, 10000u);
  EXPECT_EQ(big.identity, "/big.bin");
  Connect();
  auto again = cloud_files::driver::List(Root());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 13u);  // a.txt, big.bin, sub, taken.txt, empty.txt, more0.bin ... more7.bin
  EXPECT_EQ(cloud_files::driver::Read(At("sub/c.bin")).value_or(""), BigBytes());
  EXPECT_EQ(cloud_files::CallbackCount(Root(), CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS), 0);
  EXPECT_EQ(cloud_files::driver::Read(At("empty.txt")).value_or("(failed)"), "");

  // Unregistered: a listed file whose bytes are not here goes, an empty one
  // stays as the empty file it is.
  Disconnect();
  ASSERT_EQ(CfUnregisterSyncRoot(Root()), S_OK);
  EXPECT_FALSE(fs::exists(root_ / "big.bin"));
  EXPECT_EQ(ReadFileBytes(root_ / "more3.bin").value_or("(missing)"), "");
  EXPECT_EQ(ReadFileBytes(root_ / "sub/c.bin").value_or("(missing)"), BigBytes());
  EXPECT_EQ(ReadFileBytes(root_ / "taken.txt").value_or("(missing)"), "mine");
}

// A database an earlier version wrote (without the columns of stubs) keeps
// its items, and takes stubs from then on.
TEST_F(CloudFiles, ADatabaseAnEarlierVersionWroteKeepsItsItemsAndTakesStubs) {
  const fs::path store = StoreOfTheListedRoot();  // a.txt with a file, as it had
  ASSERT_FALSE(store.empty());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((store / "items.db").c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db,
                         "BEGIN; CREATE TABLE old(rel TEXT PRIMARY KEY, placeholder INTEGER NOT NULL, in_sync INTEGER "
                         "NOT NULL, populated INTEGER NOT NULL, identity BLOB NOT NULL, hydrated BLOB NOT NULL) "
                         "WITHOUT ROWID; INSERT INTO old SELECT rel, placeholder, in_sync, populated, identity, "
                         "hydrated FROM items WHERE stub = 0; DROP TABLE items; ALTER TABLE old RENAME TO items; "
                         "COMMIT;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);

  auto a = cloud_files::Inspect(At("a.txt"));
  EXPECT_TRUE(a.exists && a.placeholder && a.inSync && a.partial);
  EXPECT_EQ(a.identity, "/a.txt");
  EXPECT_EQ(a.size, 11u);
  EXPECT_TRUE(cloud_files::Inspect(At("sub")).placeholder);
  const std::wstring name = L"n.bin";
  const std::string id = "/sub/n.bin";
  CF_PLACEHOLDER_CREATE_INFO info;
  info.RelativeFileName = name.c_str();
  info.FsMetadata.BasicInfo.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  info.FsMetadata.FileSize = 3;
  info.FileIdentity = id.data();
  info.FileIdentityLength = static_cast<uint32_t>(id.size());
  info.Flags = CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
  ASSERT_EQ(CfCreatePlaceholders(At("sub"), &info, 1, 0, nullptr), S_OK);
  cloud_files::ForgetProcessState();
  auto n = cloud_files::Inspect(At("sub/n.bin"));
  EXPECT_TRUE(n.exists && n.placeholder && n.partial);
  EXPECT_EQ(n.size, 3u);
  EXPECT_EQ(n.identity, id);
  EXPECT_TRUE(cloud_files::Inspect(At("a.txt")).exists);
}

// On a slow link the provider hands bytes over as they arrive, in whole
// pages, and reports progress between them. Each sign of life starts the
// 60 s answer limit again; the fetch takes the rest of what it offered after
// the program had what it first needed, and that serves the program's next
// read too. A fetch with no sign of life for 60 s fails the program's read.
TEST_F(CloudFiles, ASlowFetchLivesWhileBytesOrProgressArriveAndFailsAMinuteAfterTheLast) {
  REQUIRE_MOUNT();
  ManualClockInstalled installed;
  const std::shared_ptr<ManualClock>& clock = installed.clock;
  constexpr int64_t kSize = 1 << 20;
  std::string bytes(kSize, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (i / 4096 + i) % 26);
  script_.answerAtOnce = [](const Call& c) {
    if (c.type != CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS) return false;
    AnswerListing(c, {{L"slow.bin", false, kSize}, {L"a.txt", false, 11}});
    return true;
  };
  Connect();
  ASSERT_EQ(Shell("ls " + Sh("")).out, "a.txt\nslow.bin\n");

  auto cat = std::async(std::launch::async, [&] { return Shell("cat " + Sh("slow.bin")); });
  auto fetch = script_.Next(CF_CALLBACK_TYPE_FETCH_DATA);
  ASSERT_TRUE(fetch);
  const auto& f = fetch->params.FetchData;
  ASSERT_EQ(f.RequiredFileOffset, 0);
  ASSERT_EQ(f.OptionalFileOffset + f.OptionalLength, kSize);
  const int64_t need = f.RequiredLength;
  ASSERT_GT(need, 32 * 1024);
  auto piece = [&](int64_t from, int64_t to) { return AnswerData(*fetch, bytes.substr(from, to - from), from); };

  clock->advance(50s);
  EXPECT_EQ(piece(0, 32 * 1024), S_OK);
  clock->advance(50s);
  EXPECT_EQ(CfReportProviderProgress(fetch->key, fetch->transfer, kSize, 32 * 1024), S_OK);
  clock->advance(50s);
  EXPECT_EQ(cat.wait_for(0s), std::future_status::timeout);  // 150 s in, still waiting for the rest
  EXPECT_EQ(piece(32 * 1024, need), S_OK);
  // The program has its first bytes and reads on; the same fetch brings the
  // rest, piece by piece.
  for (int64_t at = need; at < kSize; at += 256 * 1024) {
    clock->advance(40s);
    EXPECT_EQ(piece(at, std::min(kSize, at + 256 * 1024)), S_OK) << at;
  }
  ASSERT_EQ(cat.wait_for(kBound), std::future_status::ready);
  ShellRun r = cat.get();
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out == bytes) << r.out.size() << " bytes";
  EXPECT_FALSE(cloud_files::Inspect(At("slow.bin")).partial);
  EXPECT_NE(piece(0, 4096), S_OK);  // all it offered is here: the fetch is over

  {
    std::lock_guard lk(script_.mu);
    script_.calls.clear();  // the program's later reads of slow.bin, served by the first fetch
  }
  auto quiet = std::async(std::launch::async, [&] { return Shell("cat " + Sh("a.txt")); });
  ASSERT_TRUE(script_.Next(CF_CALLBACK_TYPE_FETCH_DATA));
  clock->advance(59s);
  EXPECT_EQ(quiet.wait_for(0s), std::future_status::timeout);
  clock->advance(2s);
  ASSERT_EQ(quiet.wait_for(kBound), std::future_status::ready);
  EXPECT_NE(quiet.get().code, 0);
}

// ---- what needs no mount ---------------------------------------------------------

TEST_F(CloudFiles, WithoutFuseTheRootIsNotMountedAndTheDriverRaisesTheSameCallbacks) {
  cloud_files::SetMountToolsForTests("/nonexistent/fuse", "");
  std::string why;
  EXPECT_FALSE(cloud_files::MountAvailable(&why));
  EXPECT_NE(why.find("/nonexistent/fuse"), std::string::npos) << why;
  cloud_files::SetMountToolsForTests("", "no-such-fusermount3");
  EXPECT_FALSE(cloud_files::MountAvailable(&why));
  EXPECT_NE(why.find("no-such-fusermount3"), std::string::npos) << why;

  AnswerListingsAtOnce();
  Connect();
  EXPECT_FALSE(cloud_files::IsMounted(Root()));
  auto names = cloud_files::driver::List(Root());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::wstring>{L"a.txt", L"big.bin", L"sub"}));
  EXPECT_EQ(cloud_files::CallbackCount(Root(), CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS), 1);

  auto read = std::async(std::launch::async, [&] { return cloud_files::driver::Read(At("a.txt")); });
  auto fetch = script_.Next(CF_CALLBACK_TYPE_FETCH_DATA);
  ASSERT_TRUE(fetch);
  EXPECT_EQ(AnswerData(*fetch, "hello world", 0), S_OK);
  ASSERT_EQ(read.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(read.get().value_or(""), "hello world");
}

TEST_F(CloudFiles, TheProvidersOwnCallsReadTheStoreWithoutCallbacks) {
  AnswerListingsAtOnce();
  Connect();
  ASSERT_TRUE(cloud_files::driver::List(Root()));
  // Backslashes work as separators, and an unhydrated file reads as it is.
  std::wstring path = Root() + L"\\a.txt";
  HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char buf[32];
  uint32_t n = 0;
  EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n));
  EXPECT_EQ(n, 11u);
  BY_HANDLE_FILE_INFORMATION info;
  EXPECT_TRUE(GetFileInformationByHandle(h, &info));
  EXPECT_EQ(info.nFileSizeLow, 11u);
  CloseHandle(h);
  EXPECT_EQ(cloud_files::CallbackCount(Root(), CF_CALLBACK_TYPE_FETCH_DATA), 0);

  // The share-mode probe: a reader that does not share writing meets the
  // writer that holds the file through the mount.
  std::thread provider([&] {
    if (auto f = script_.Next(CF_CALLBACK_TYPE_FETCH_DATA)) AnswerData(*f, "hello world", 0);
  });
  int hold = cloud_files::driver::Hold(At("a.txt"), true);
  provider.join();
  ASSERT_GT(hold, 0);
  h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  cloud_files::driver::Release(hold);
  h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);

  EXPECT_TRUE(DeleteFileW(path));
  EXPECT_EQ(cloud_files::CallbackCount(Root(), CF_CALLBACK_TYPE_NOTIFY_DELETE), 0);
  EXPECT_FALSE(cloud_files::Inspect(At("a.txt")).exists);
}

// Placeholders the store cannot make leave nothing behind: a file whose
// size cannot be set would otherwise stay as an empty plain file, taken for
// one made here. A name that is taken keeps what it holds.
TEST_F(CloudFiles, APlaceholderThatCannotBeMadeLeavesNothingAndATakenNameIsKept) {
  ASSERT_TRUE(cloud_files::offline::WriteFile(At("taken.txt"), "mine"));
  const std::wstring names[] = {L"bad.bin", L"taken.txt", L"good.bin"};
  const int64_t sizes[] = {-1, 5, 7};
  CF_PLACEHOLDER_CREATE_INFO infos[3];
  const std::string id = "/x";
  for (int i = 0; i < 3; ++i) {
    infos[i].RelativeFileName = names[i].c_str();
    infos[i].FsMetadata.BasicInfo.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    infos[i].FsMetadata.FileSize = sizes[i];
    infos[i].FileIdentity = id.data();
    infos[i].FileIdentityLength = static_cast<uint32_t>(id.size());
    infos[i].Flags = CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
  }
  uint32_t done = 0;
  EXPECT_FALSE(succeeded(CfCreatePlaceholders(Root(), infos, 3, 0, &done)));
  EXPECT_EQ(done, 1u);
  EXPECT_FALSE(succeeded(infos[0].Result));
  EXPECT_EQ(GetFileAttributesW(At("bad.bin")), INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(cloud_files::Inspect(At("bad.bin")).exists);
  EXPECT_EQ(infos[1].Result, static_cast<HRESULT>(0x80070000u | ERROR_ALREADY_EXISTS));
  EXPECT_EQ(cloud_files::Inspect(At("taken.txt")).size, 4u);
  EXPECT_FALSE(cloud_files::Inspect(At("taken.txt")).placeholder);
  EXPECT_EQ(infos[2].Result, S_OK);
  EXPECT_TRUE(cloud_files::Inspect(At("good.bin")).placeholder);
  EXPECT_EQ(cloud_files::Inspect(At("good.bin")).size, 7u);

  // A path with empty, "." or ".." parts, or a separator at its end, names
  // the same item as its plain form.
  const uint32_t plain = GetFileAttributesW(At("good.bin"));
  ASSERT_NE(plain, INVALID_FILE_ATTRIBUTES);
  for (const std::wstring& odd : {Root() + L"\\\\good.bin", Root() + L"\\.\\good.bin", Root() + L"/x/../good.bin",
                                  Root() + L"\\good.bin\\", Root() + L"//./good.bin/"})
    EXPECT_EQ(GetFileAttributesW(odd), plain) << to_utf8(odd);
  EXPECT_EQ(GetFileAttributesW(Root() + L"\\x\\..\\..\\good.bin"), INVALID_FILE_ATTRIBUTES);
}

TEST_F(CloudFiles, APlainFileConvertsAndItsTransfersAreRecorded) {
  AnswerListingsAtOnce();
  Connect();
  ASSERT_TRUE(cloud_files::driver::Write(At("made-here.txt"), "local bytes"));
  EXPECT_FALSE(cloud_files::Inspect(At("made-here.txt")).placeholder);
  HANDLE h = CreateFileW(At("made-here.txt"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_EQ(CfConvertToPlaceholder(h, "/made-here.txt", 14, CF_CONVERT_FLAG_MARK_IN_SYNC, nullptr), S_OK);
  auto item = cloud_files::Inspect(At("made-here.txt"));
  EXPECT_TRUE(item.placeholder && item.inSync && !item.partial);  // its bytes are all here
  EXPECT_EQ(item.identity, "/made-here.txt");
  CF_TRANSFER_KEY transfer = 0;
  ASSERT_EQ(CfGetTransferKey(h, &transfer), S_OK);
  EXPECT_EQ(CfReportProviderProgress(key_, transfer, 11, 4), S_OK);
  CfReleaseTransferKey(h, &transfer);
  EXPECT_NE(CfReportProviderProgress(key_, transfer, 11, 11), S_OK);  // released
  CloseHandle(h);
  EXPECT_EQ(cloud_files::RecordedFor(At("made-here.txt")).providerProgress, std::make_pair(int64_t{11}, int64_t{4}));
  // A write through the "mount" leaves it changed here and not in sync.
  ASSERT_TRUE(cloud_files::driver::Append(At("made-here.txt"), "!"));
  EXPECT_FALSE(cloud_files::Inspect(At("made-here.txt")).inSync);
}

TEST_F(CloudFiles, DisconnectWaitsForARunningCallbackAndNoneArriveAfterIt) {
  AnswerListingsAtOnce();
  Connect();
  ASSERT_TRUE(cloud_files::driver::List(Root()));
  // The listing's callback counts as running until its thread has left it,
  // which may be a moment after the listing has its answer.
  for (auto until = std::chrono::steady_clock::now() + kBound;
       cloud_files::RunningCallbacks(key_) > 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::yield();
  script_.holdInCallback = true;
  script_.answerAtOnce = [](const Call& c) {
    if (c.type == CF_CALLBACK_TYPE_FETCH_DATA) AnswerData(c, "hello world", 0);
    return true;
  };
  auto read = std::async(std::launch::async, [&] { return cloud_files::driver::Read(At("a.txt")); });
  {
    std::unique_lock lk(script_.mu);
    ASSERT_TRUE(script_.cv.wait_for(lk, kBound, [&] { return !script_.calls.empty(); }));
  }
  EXPECT_EQ(cloud_files::RunningCallbacks(key_), 1);
  auto disconnect = std::async(std::launch::async, [&] { return CfDisconnectSyncRoot(key_); });
  // The disconnect has begun and waits for the callback.
  for (auto until = std::chrono::steady_clock::now() + kBound;
       !cloud_files::Disconnecting(key_) && std::chrono::steady_clock::now() < until;)
    std::this_thread::yield();
  EXPECT_TRUE(cloud_files::Disconnecting(key_));
  EXPECT_EQ(disconnect.wait_for(0s), std::future_status::timeout);
  script_.Release();
  ASSERT_EQ(disconnect.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(disconnect.get(), S_OK);
  connected_ = false;
  EXPECT_EQ(read.get().value_or(""), "hello world");  // its answer still counted

  int before = cloud_files::CallbackCount(Root(), CF_CALLBACK_TYPE_FETCH_DATA);
  EXPECT_FALSE(cloud_files::driver::Read(At("big.bin")));
  EXPECT_EQ(cloud_files::CallbackCount(Root(), CF_CALLBACK_TYPE_FETCH_DATA), before);
}

TEST_F(CloudFiles, TheWatcherReportsChangesAndOverflowsWithAZeroByteCompletion) {
  AnswerListingsAtOnce();
  Connect();
  auto watcher = DirectoryWatcher::Open(Root());
  ASSERT_TRUE(watcher);
  alignas(4) static char buffer[65536];
  Event done;
  ASSERT_TRUE(watcher->Read(buffer, sizeof buffer, true, 0x1B, &done));
  ASSERT_TRUE(cloud_files::driver::List(Root()));  // three placeholders appear
  ASSERT_EQ(WaitForEvents({&done}, 0), 0u);
  uint32_t bytes = 0;
  ASSERT_TRUE(watcher->Result(&bytes));
  ASSERT_GT(bytes, 0u);
  auto* rec = reinterpret_cast<FILE_NOTIFY_INFORMATION*>(buffer);
  EXPECT_EQ(rec->Action, FILE_ACTION_ADDED);
  EXPECT_EQ(std::u16string(rec->FileName, rec->FileNameLength / 2), u"a.txt");

  // More changes than the buffer holds while no read is outstanding.
  ASSERT_TRUE(CreateDirectoryW(At("sub/deep")));
  for (int i = 0; i < 600; ++i)
    ASSERT_TRUE(CreateDirectoryW(At("sub/deep/a-rather-long-folder-name-to-fill-the-buffer-" + std::to_string(i))));
  done.Reset();
  ASSERT_TRUE(watcher->Read(buffer, sizeof buffer, true, 0x1B, &done));
  ASSERT_EQ(WaitForEvents({&done}, 0), 0u);
  ASSERT_TRUE(watcher->Result(&bytes));
  EXPECT_EQ(bytes, 0u);
}

// Writes through one open are reported as the platform reports them: the
// first at once, the rest together when the file is closed, so the last
// change is never missed and a loop of small writes is not a record each.
TEST_F(CloudFiles, AWriteLoopThroughTheMountIsReportedAtTheFirstWriteAndAtTheClose) {
  REQUIRE_MOUNT();
  AnswerListingsAtOnce();
  Connect();
  ASSERT_EQ(Shell("ls " + Sh("")).code, 0);
  auto watcher = DirectoryWatcher::Open(Root());
  ASSERT_TRUE(watcher);
  alignas(4) static char buffer[65536];
  Event done;
  uint32_t bytes = 0;
  auto next = [&](uint32_t action) {
    ASSERT_EQ(WaitForEvents({&done}, 20000), 0u);
    ASSERT_TRUE(watcher->Result(&bytes));
    auto* rec = reinterpret_cast<FILE_NOTIFY_INFORMATION*>(buffer);
    EXPECT_EQ(rec->Action, action);
    EXPECT_EQ(std::u16string(rec->FileName, rec->FileNameLength / 2), u"w.bin");
    EXPECT_EQ(rec->NextEntryOffset, 0u);
    done.Reset();
    ASSERT_TRUE(watcher->Read(buffer, sizeof buffer, true, 0x1B, &done));
  };
  ASSERT_TRUE(watcher->Read(buffer, sizeof buffer, true, 0x1B, &done));
  int fd = ::open(Sh("w.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  next(FILE_ACTION_ADDED);
  const std::string page(4096, 'w');
  ASSERT_EQ(::write(fd, page.data(), page.size()), 4096);
  next(FILE_ACTION_MODIFIED);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(::write(fd, page.data(), page.size()), 4096);
  EXPECT_FALSE(watcher->Result(&bytes));  // each write answered before it returned: none was reported
  ::close(fd);
  next(FILE_ACTION_MODIFIED);
  EXPECT_EQ(Shell("stat -c %s " + Sh("w.bin")).out, "86016\n");
}

// What one open writes, another open of the file reads at once, through
// read(2) and through a shared map, though it read and mapped those pages
// before: the writer opened for writing alone and for reading too, over a
// page and past the end.
TEST_F(CloudFiles, AnotherOpenReadsAndMapsWhatAWriterWrote) {
  REQUIRE_MOUNT();
  AnswerListingsAtOnce();
  Connect();
  const fs::path src = home_ / "a.bin";
  TryWriteFileAtomic(src, std::string(8192, 'a'));
  for (const int mode : {O_WRONLY, O_RDWR}) {
    SCOPED_TRACE(mode == O_WRONLY ? "write-only" : "read-write");
    const std::string path = Sh(mode == O_WRONLY ? "wo.bin" : "rw.bin");
    ASSERT_EQ(Shell("cp " + src.string() + " " + path).code, 0);
    // The writer's open comes first: an open drops the file's pages itself.
    const int writer = ::open(path.c_str(), mode | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::string got(12288, '\0');
    ASSERT_EQ(::pread(reader, got.data(), got.size(), 0), 8192);
    void* map = ::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, reader, 0);
    ASSERT_NE(map, MAP_FAILED);
    const auto* mapped = static_cast<const char*>(map);
    ASSERT_EQ(mapped[4096], 'a');
    const std::string b(4096, 'b'), c(4096, 'c');
    ASSERT_EQ(::pwrite(writer, b.data(), b.size(), 4096), 4096);
    ASSERT_EQ(::pwrite(writer, c.data(), c.size(), 8192), 4096);
    EXPECT_EQ(::pread(reader, got.data(), got.size(), 0), 12288);
    EXPECT_EQ(got, std::string(4096, 'a') + b + c);
    EXPECT_EQ(std::string(mapped + 4096, 4096), b);
    ::munmap(map, 8192);
    ::close(reader);
    ::close(writer);
    EXPECT_EQ(ReadFileBytes(path).value_or("(missing)"), std::string(4096, 'a') + b + c);
  }
}

// A program's fsync through the mount returns once its bytes are on the
// disk: none of the file's pages in the store is left dirty or in writing.
TEST_F(CloudFiles, AnFsyncThroughTheMountPutsTheBytesOnTheDisk) {
  REQUIRE_MOUNT();
  AnswerListingsAtOnce();
  Connect();
  ASSERT_EQ(Shell("dd if=/dev/urandom of=" + Sh("synced.bin") + " bs=64k count=16 conv=fsync status=none").code, 0);
  fs::path backing;
  for (auto& e : fs::directory_iterator(home_ / "local" / "Pelora" / "cloud-files"))
    if (fs::exists(e.path() / "data" / "synced.bin")) backing = e.path() / "data" / "synced.bin";
  ASSERT_FALSE(backing.empty());
  struct Range_ {
    uint64_t off, len;
  } range{0, 0};
  struct PageStates {
    uint64_t cache, dirty, writeback, evicted, recentlyEvicted;
  } pages{};
  int fd = ::open(backing.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  constexpr long kCachestat = 451;  // the page-cache state of a file, Linux 6.5 on
  const long rc = ::syscall(kCachestat, fd, &range, &pages, 0);
  const int err = errno;
  ::close(fd);
  if (rc != 0 && err == ENOSYS) GTEST_SKIP() << "the kernel cannot tell a file's dirty pages";
  ASSERT_EQ(rc, 0) << std::strerror(err);
  EXPECT_GT(pages.cache, 0u);
  EXPECT_EQ(pages.dirty, 0u);
  EXPECT_EQ(pages.writeback, 0u);
}

// Programs that wait for the provider hold up no other program: while one
// read waits for its data and one listing for its entries, another program
// writes a file through the mount in 4 KiB writes and reads it back whole.
TEST_F(CloudFiles, ProgramsWaitingForTheProviderHoldUpNoOtherProgramsWrites) {
  REQUIRE_MOUNT();
  script_.answerAtOnce = [](const Call& c) {
    if (c.type != CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS || c.path.ends_with(L"\\sub")) return false;
    AnswerListing(c, {{L"a.txt", false, 11}, {L"sub", true, 0}});
    return true;
  };
  Connect();
  ASSERT_EQ(Shell("ls " + Sh("")).out, "a.txt\nsub\n");
  auto cat = std::async(std::launch::async, [&] { return Shell("cat " + Sh("a.txt")); });
  auto fetch = script_.Next(CF_CALLBACK_TYPE_FETCH_DATA);
  ASSERT_TRUE(fetch);
  auto ls = std::async(std::launch::async, [&] { return Shell("ls " + Sh("sub")); });
  auto listing = script_.Next(CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS);
  ASSERT_TRUE(listing);

  const std::string expected = (home_ / "expected.txt").string();
  ShellRun w = Shell("seq 1 200000 > " + expected + " && dd if=" + expected + " of=" + Sh("w.txt") +
                     " bs=4k status=none && cmp " + expected + " " + Sh("w.txt"));
  EXPECT_EQ(w.code, 0) << w.out;
  EXPECT_EQ(cat.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(ls.wait_for(0s), std::future_status::timeout);

  EXPECT_EQ(AnswerData(*fetch, "hello world", 0), S_OK);
  EXPECT_EQ(AnswerListing(*listing, {{L"c.txt", false, 3}}), S_OK);
  ASSERT_EQ(cat.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(cat.get().out, "hello world");
  ASSERT_EQ(ls.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(ls.get().out, "c.txt\n");
}

// Aborts the root's FUSE connection when a case has not ended by its bound:
// a program stuck in the kernel on the mount (a deadlock, where even SIGKILL
// does not help) is let go, and the case fails instead of hanging.
class MountWatchdog {
 public:
  // The connection is found from the mount table, not by asking the mount
  // (which is what may hang).
  MountWatchdog(const fs::path& root, std::chrono::seconds bound) {
    std::ifstream table("/proc/self/mountinfo");
    std::string device;
    for (std::string line; std::getline(table, line);) {
      std::istringstream fields(line);
      std::string id, parent, dev, from, at;
      fields >> id >> parent >> dev >> from >> at;
      if (at == root.string()) device = dev;
    }
    if (device.empty()) return;
    const std::string abort = "/sys/fs/fuse/connections/" + device.substr(device.find(':') + 1) + "/abort";
    thread_ = std::thread([this, abort, bound] {
      std::unique_lock lk(mu_);
      if (cv_.wait_for(lk, bound, [&] { return done_; })) return;
      fired_ = true;
      lk.unlock();
      // The connections' folder is there once the control file system is.
      if (::access(abort.c_str(), W_OK) != 0) std::system("mount -t fusectl none /sys/fs/fuse/connections 2>/dev/null");
      if (FILE* f = std::fopen(abort.c_str(), "w")) {
        std::fputs("1", f);
        std::fclose(f);
      }
    });
  }
  ~MountWatchdog() { Stop(); }
  // Ends the watch; true when it had to abort the connection.
  bool Stop() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

// Answers listings of the root with `files` (name and bytes) and every fetch
// at once, on the callback's thread, with the bytes asked for.
void ServeFiles(Script& script, std::map<std::wstring, std::string> files) {
  script.answerAtOnce = [files = std::move(files)](const Call& c) {
    if (c.type == CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS) {
      std::vector<Entry_> entries;
      for (const auto& [name, bytes] : files) entries.push_back({name, false, static_cast<int64_t>(bytes.size())});
      AnswerListing(c, entries);
      return true;
    }
    if (c.type != CF_CALLBACK_TYPE_FETCH_DATA) return false;
    const std::wstring name = c.path.substr(c.path.rfind(L'\\') + 1);
    const std::string& all = files.at(name);
    const auto& f = c.params.FetchData;
    if (AnswerData(c, all.substr(static_cast<size_t>(f.RequiredFileOffset), static_cast<size_t>(f.RequiredLength)),
                   f.RequiredFileOffset) != S_OK)
      FailData(c);
    return true;
  };
}

std::string FileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// 1 MiB that differs in every page.
const std::string& MappedBytes() {
  static const std::string bytes = [] {
    std::string b(1u << 20, '\0');
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('A' + (i / 4096 + i) % 26);
    return b;
  }();
  return bytes;
}

// Programs map files they have not read yet: one runs a program or loads a
// library from the folder, another maps its input. The page the program
// touches is read in while the kernel holds it locked, and the bytes that
// arrive for it must not make the store ask the kernel to drop that very
// page: every case ends by its own bound with the share's bytes, and later
// requests of the mount still work.
TEST_F(CloudFiles, ProgramsThatMapColdFilesGetTheirBytesAndHoldUpNothing) {
  REQUIRE_MOUNT();
  const std::string lib = FileBytes(PELORA_TINY_LIB);
  ASSERT_FALSE(lib.empty());
  ServeFiles(script_, {{L"data.bin", MappedBytes()}, {L"libtiny.so", lib}, {L"other.bin", MappedBytes()}});
  Connect();
  ASSERT_EQ(Shell("ls " + Sh("")).out, "data.bin\nlibtiny.so\nother.bin\n");
  const std::string child = PELORA_MAP_CHILD;
  struct Case {
    std::string command;
    std::string expected;
  };
  const Case cases[] = {
      {child + " private " + Sh("data.bin") + " 300000", std::string(1, MappedBytes()[300000])},
      {child + " dlopen " + Sh("libtiny.so") + " pelora_tiny_answer", "42"},
      {child + " private " + Sh("other.bin") + " 5", std::string(1, MappedBytes()[5])},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    MountWatchdog watchdog(root_, 15s);
    ShellRun r = Shell(c.command);
    EXPECT_FALSE(watchdog.Stop()) << "the mount hung: its connection was aborted";
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, c.expected);
  }
  MountWatchdog watchdog(root_, 15s);
  EXPECT_EQ(Shell("cmp " + Sh("data.bin") + " " + Sh("other.bin")).code, 0);
  EXPECT_FALSE(watchdog.Stop());
}

// One program maps a fetched file again and again (each round reads its
// pages through the mount anew) while another rewrites part of it in two
// writes and closes it, over and over: the close that reports the change
// must not wait for the pages the first program is reading in.
TEST_F(CloudFiles, MappingAFileWhileAnotherProgramWritesAndClosesItHoldsUpNothing) {
  REQUIRE_MOUNT();
  ServeFiles(script_, {{L"data.bin", MappedBytes()}});
  Connect();
  ASSERT_EQ(Shell("cat " + Sh("data.bin") + " > /dev/null").code, 0);
  const std::string page = (home_ / "page.bin").string();
  {
    std::ofstream out(page, std::ios::binary);
    out << MappedBytes().substr(0, 8192);  // the bytes already there: the file stays as it is
  }
  MountWatchdog watchdog(root_, 18s);
  auto mapper = std::async(std::launch::async, [&] {
    return Shell(std::string(PELORA_MAP_CHILD) + " touch-loop " + Sh("data.bin") + " 2000");
  });
  ShellRun writer = Shell("i=0; while [ $i -lt 100 ]; do dd if=" + page + " of=" + Sh("data.bin") +
                          " bs=4k count=2 conv=notrunc status=none || exit 1; i=$((i+1)); done");
  ASSERT_EQ(mapper.wait_for(kBound + 10s), std::future_status::ready);
  ShellRun mapped = mapper.get();
  EXPECT_FALSE(watchdog.Stop()) << "the mount hung: its connection was aborted";
  EXPECT_EQ(writer.code, 0) << writer.out;
  EXPECT_EQ(mapped.code, 0) << mapped.out;
  EXPECT_EQ(FileBytes(Sh("data.bin")), MappedBytes());
}

// Programs map files shared: read-only (a fetched and a cold file), for
// writing (a file made here), and SQLite in WAL mode keeps its shared memory
// in the folder. A database made, written, closed and opened again there
// reads back whole.
TEST_F(CloudFiles, ProgramsMapFilesSharedAndADatabaseInWalModeWorks) {
  REQUIRE_MOUNT();
  ServeFiles(script_, {{L"cold.bin", MappedBytes()}, {L"warm.bin", MappedBytes()}});
  Connect();
  ASSERT_EQ(Shell("cat " + Sh("warm.bin") + " > /dev/null").code, 0);
  MountWatchdog watchdog(root_, 40s);
  const std::string child = PELORA_MAP_CHILD;
  for (const char* name : {"warm.bin", "cold.bin"}) {
    SCOPED_TRACE(name);
    ShellRun r = Shell(child + " shared " + Sh(name));
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, MappedBytes().substr(0, 64));
  }
  ASSERT_EQ(Shell("printf 0123456789 > " + Sh("mine.txt")).code, 0);
  ShellRun w = Shell(child + " shared-write " + Sh("mine.txt") + " abc");
  EXPECT_EQ(w.code, 0) << w.out;
  EXPECT_EQ(Shell("cat " + Sh("mine.txt")).out, "abc3456789");
  EXPECT_EQ(FileBytes(Sh("mine.txt")), "abc3456789");

  const std::string db = Sh("notes.db");
  ShellRun made = Shell("sqlite3 " + db +
                        " \"PRAGMA journal_mode=WAL; CREATE TABLE t(k INTEGER PRIMARY KEY, v INTEGER, b BLOB);"
                        " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000)"
                        " INSERT INTO t(v, b) SELECT i*3, randomblob(500) FROM n; SELECT count(*) FROM t;\"");
  EXPECT_EQ(made.code, 0) << made.out;
  EXPECT_EQ(made.out, "wal\n2000\n");
  ShellRun again = Shell("sqlite3 " + db +
                         " \"PRAGMA journal_mode; UPDATE t SET v = v + 1 WHERE k % 2 = 0;"
                         " SELECT count(*), sum(v), sum(length(b)) FROM t; PRAGMA integrity_check;\"");
  EXPECT_EQ(again.code, 0) << again.out;
  EXPECT_EQ(again.out, "wal\n2000|6004000|1000000\nok\n");
  ShellRun reopened = Shell("sqlite3 " + db + " \"SELECT sum(v) FROM t;\"");
  EXPECT_EQ(reopened.out, "6004000\n");
  EXPECT_FALSE(watchdog.Stop()) << "the mount hung: its connection was aborted";
}

// A program truncates and rewrites a file while a transfer for it is being
// written (held there): the file ends as the 3 bytes saved, nothing of the
// share's old bytes lands in it, and the transfer is refused.
TEST_F(CloudFiles, ATransferNeverWritesIntoAFileRewrittenMeanwhile) {
  REQUIRE_MOUNT();
  ServeFiles(script_, {{L"doc.bin", MappedBytes()}});
  script_.answerAtOnce = [inner = script_.answerAtOnce](const Call& c) {
    return c.type == CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS && inner(c);
  };
  Connect();
  ASSERT_EQ(Shell("ls " + Sh("")).out, "doc.bin\n");
  auto read = std::async(std::launch::async, [&] { return cloud_files::driver::Read(At("doc.bin")); });
  auto fetch = script_.Next(CF_CALLBACK_TYPE_FETCH_DATA);
  ASSERT_TRUE(fetch);
  ShellRun save;
  int held = 0;
  cloud_files::driver::SetBeforeTransferWriteForTests([&] {
    if (held++ == 0) save = Shell("printf abc > " + Sh("doc.bin"));
  });
  const auto& f = fetch->params.FetchData;
  const std::string block = MappedBytes().substr(0, static_cast<size_t>(f.RequiredLength + f.OptionalLength));
  EXPECT_NE(AnswerData(*fetch, block, 0), S_OK);
  cloud_files::driver::SetBeforeTransferWriteForTests(nullptr);
  EXPECT_EQ(save.code, 0) << save.out;
  FailData(*fetch);  // as a provider ends a fetch the store refused
  ASSERT_EQ(read.wait_for(kBound), std::future_status::ready);
  read.get();
  EXPECT_EQ(FileBytes(Sh("doc.bin")), "abc");
  EXPECT_EQ(Shell("stat -c %s " + Sh("doc.bin")).out, "3\n");
  const auto state = cloud_files::Inspect(At("doc.bin"));
  EXPECT_FALSE(state.inSync);
  EXPECT_FALSE(state.partial);
  EXPECT_EQ(state.size, 3u);
  HANDLE h = CreateFileW(At("doc.bin"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char buf[64];
  uint32_t n = 0;
  EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n));
  CloseHandle(h);
  EXPECT_EQ(std::string(buf, n), "abc");  // what an upload would send
}

// A transfer's piece goes into the file with the store's lock let go. A
// program that cuts the file or saves over it while the piece is on its
// way waits for it (or, were it not to, finishes first: the test then lets
// the piece land and sees it overwrite the save); either way the program's
// change is what the file holds afterwards, and no later piece lands.
TEST_F(CloudFiles, ATruncateOrSaveWhileATransferPieceIsOnItsWayWins) {
  REQUIRE_MOUNT();
  std::string bytes(3u << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (i / 4096 + i) % 26);
  const struct {
    const char* command;
    std::string after;
  } cases[] = {
      // truncate(2) by name: truncate(1) opens the file for writing, which
      // fills it first and so waits for the whole block.
      {"perl -e \"truncate(\\$ARGV[0], 0) or die\" ", ""},
      {"printf abc > ", "abc"},
  };
  ServeFiles(script_, {{L"cut.bin", bytes}, {L"saved.bin", bytes}});
  script_.answerAtOnce = [inner = script_.answerAtOnce](const Call& c) {
    return c.type == CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS && inner(c);
  };
  Connect();
  ASSERT_EQ(Shell("ls " + Sh("")).out, "cut.bin\nsaved.bin\n");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.command);
    const std::string name = k.after.empty() ? "cut.bin" : "saved.bin";
    auto read = std::async(std::launch::async, [&] { return cloud_files::driver::Read(At(name), 0, 4096); });
    auto fetch = script_.Next(CF_CALLBACK_TYPE_FETCH_DATA);
    ASSERT_TRUE(fetch);

    std::mutex mu;
    std::condition_variable cv;
    bool held = false, waits = false, done = false;
    int pieces = 0;
    cloud_files::driver::SetOnTransferWaitForTests([&] {
      std::lock_guard lk(mu);
      waits = true;
      cv.notify_all();
    });
    cloud_files::driver::SetDuringTransferWriteForTests([&] {
      std::unique_lock lk(mu);
      if (++pieces != 1) return;
      held = true;
      cv.notify_all();
      // Until the program's change waits for this piece, or is over.
      cv.wait_for(lk, kBound, [&] { return waits || done; });
    });
    struct Unhook {
      ~Unhook() {
        cloud_files::driver::SetDuringTransferWriteForTests(nullptr);
        cloud_files::driver::SetOnTransferWaitForTests(nullptr);
      }
    } unhook;
    auto answer = std::async(std::launch::async, [&, c = *fetch] { return AnswerData(c, bytes, 0); });
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, kBound, [&] { return held; }));
    }
    auto change = std::async(std::launch::async, [&] {
      ShellRun run = Shell(k.command + Sh(name));
      std::lock_guard lk(mu);
      done = true;
      cv.notify_all();
      return run;
    });
    ASSERT_EQ(change.wait_for(kBound), std::future_status::ready);
    const ShellRun run = change.get();
    EXPECT_EQ(run.code, 0) << run.out;
    ASSERT_EQ(answer.wait_for(kBound), std::future_status::ready);
    answer.get();  // the rest of the block is refused once the change is made
    FailData(*fetch);
    ASSERT_EQ(read.wait_for(kBound), std::future_status::ready);
    read.get();
    const std::string now = FileBytes(Sh(name));
    EXPECT_EQ(now.size(), k.after.size());
    EXPECT_EQ(now.substr(0, 16), k.after);
    EXPECT_EQ(cloud_files::Inspect(At(name)).size, k.after.size());
    EXPECT_FALSE(cloud_files::Inspect(At(name)).partial);
  }
}

// A fetch's block goes into the file a piece at a time, the store's lock let
// go between pieces (held here after the first). The program whose read
// the first piece holds has its answer once that piece is in the file, not
// once the whole block is. A program that reads bytes of the block
// meanwhile, past the range the first program asked for, waits for their
// piece: the provider is not asked for them again.
TEST_F(CloudFiles, AReadOfBytesATransferIsWritingWaitsForTheirPieceInsteadOfFetchingThemAgain) {
  std::string bytes(3u << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (i / 4096 + i) % 26);
  script_.answerAtOnce = [size = static_cast<int64_t>(bytes.size())](const Call& c) {
    if (c.type != CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS) return false;
    AnswerListing(c, {{L"doc.bin", false, size}});
    return true;
  };
  Connect();
  ASSERT_TRUE(cloud_files::driver::List(Root()));
  std::mutex mu;
  std::condition_variable cv;
  int pieces = 0;
  bool released = false;
  std::future<std::optional<std::string>> first, second;
  std::future<HRESULT> answer;
  struct Release {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& released;
    ~Release() {
      {
        std::lock_guard lk(mu);
        released = true;
      }
      cv.notify_all();
      cloud_files::driver::SetBeforeTransferWriteForTests(nullptr);
    }
  } release{mu, cv, released};
  cloud_files::driver::SetBeforeTransferWriteForTests([&] {
    std::unique_lock lk(mu);
    if (++pieces != 2) return;
    cv.notify_all();
    cv.wait_for(lk, kBound, [&] { return released; });
  });

  first = std::async(std::launch::async, [&] { return cloud_files::driver::Read(At("doc.bin"), 0, 4096); });
  auto fetch = script_.Next(CF_CALLBACK_TYPE_FETCH_DATA);
  ASSERT_TRUE(fetch);
  ASSERT_EQ(fetch->params.FetchData.RequiredLength, 4096);
  // The provider hands over all it has: the whole file, in one block.
  answer = std::async(std::launch::async, [&, c = *fetch] { return AnswerData(c, bytes, 0); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, kBound, [&] { return pieces == 2; }));
  }
  ASSERT_EQ(first.wait_for(kBound), std::future_status::ready) << "the read waited for the whole block to land";
  second = std::async(std::launch::async, [&] { return cloud_files::driver::Read(At("doc.bin"), 2u << 20, 4096); });
  ASSERT_TRUE(cloud_files::AwaitWaitingReads(At("doc.bin"), 1, kBound));
  EXPECT_EQ(cloud_files::CallbackCount(Root(), CF_CALLBACK_TYPE_FETCH_DATA), 1);

  {
    std::lock_guard lk(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_EQ(answer.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(answer.get(), S_OK);
  ASSERT_EQ(first.wait_for(kBound), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(first.get(), bytes.substr(0, 4096));
  EXPECT_EQ(second.get(), bytes.substr(2u << 20, 4096));
  EXPECT_EQ(cloud_files::CallbackCount(Root(), CF_CALLBACK_TYPE_FETCH_DATA), 1);
  EXPECT_FALSE(cloud_files::Inspect(At("doc.bin")).partial);
}

// A transfer held at a piece (before it is written, or while it is on its
// way into the file) until released, at the latest when this goes.
class HeldPiece {
 public:
  explicit HeldPiece(bool whileWriting, int piece = 1) : whileWriting_(whileWriting), piece_(piece) {
    auto hook = [this, piece] {
      std::unique_lock lk(mu_);
      if (++pieces_ != piece) return;
      cv_.notify_all();
      cv_.wait_for(lk, kBound, [&] { return released_; });
    };
    if (whileWriting_)
      cloud_files::driver::SetDuringTransferWriteForTests(hook);
    else
      cloud_files::driver::SetBeforeTransferWriteForTests(hook);
  }
  ~HeldPiece() {
    Release();
    if (whileWriting_)
      cloud_files::driver::SetDuringTransferWriteForTests(nullptr);
    else
      cloud_files::driver::SetBeforeTransferWriteForTests(nullptr);
  }
  HeldPiece(const HeldPiece&) = delete;
  HeldPiece& operator=(const HeldPiece&) = delete;
  bool AwaitHeld() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kBound, [&] { return pieces_ >= piece_; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  bool whileWriting_;
  int piece_;
  std::mutex mu_;
  std::condition_variable cv_;
  int pieces_ = 0;
  bool released_ = false;
};

// 3 MiB of a file on the share, no two neighbouring pages alike; `shift`
// makes another version of it.
std::string ShareBytes(int shift = 0) {
  std::string b(3u << 20, '\0');
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + (i / 4096 + i + shift) % 26);
  return b;
}

// Lists the root with `files` and leaves their fetches to the test.
void ListFiles(Script& script, std::map<std::wstring, std::string> files) {
  ServeFiles(script, std::move(files));
  script.answerAtOnce = [inner = script.answerAtOnce](const Call& c) {
    return c.type == CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS && inner(c);
  };
}

std::future<ShellRun> DdAsync(const std::string& path, const std::string& args) {
  return std::async(std::launch::async, [=] { return Shell("dd if=" + path + " " + args + " status=none"); });
}

std::optional<Call> CloudFiles::DdRaisingFetch(const std::string& bytes, const std::string& args,
                                               std::future<ShellRun>* dd) {
  ListFiles(script_, {{L"doc.bin", bytes}});
  Connect();
  if (Shell("ls " + Sh("")).out != "doc.bin\n") return std::nullopt;
  *dd = DdAsync(Sh("doc.bin"), args);
  return script_.Next(CF_CALLBACK_TYPE_FETCH_DATA);
}

// Programs that read through the mount bytes a transfer brings have them as
// soon as their piece is in the file (the transfer held before its second
// piece here): the one whose read asked for them, and another that reads
// further into the same piece meanwhile. A third, reading bytes of a piece
// still to come, has them, the right ones, once that piece lands. Nothing
// is asked twice.
TEST_F(CloudFiles, ProgramsReadingBytesATransferBringsHaveThemOnceTheirPieceLands) {
  REQUIRE_MOUNT();
  const std::string bytes = ShareBytes();
  std::future<ShellRun> first;
  auto fetch = DdRaisingFetch(bytes, "bs=4k count=1", &first);
  ASSERT_TRUE(fetch);
  ASSERT_LE(fetch->params.FetchData.RequiredLength, 1 << 20);
  HeldPiece held(false, 2);
  auto answer = std::async(std::launch::async, [&, c = *fetch] { return AnswerData(c, bytes, 0); });
  ASSERT_TRUE(held.AwaitHeld());
  auto second = DdAsync(Sh("doc.bin"), "bs=4k count=2 skip=128");
  ASSERT_EQ(first.wait_for(kBound), std::future_status::ready) << "the read waited for the whole block to land";
  ASSERT_EQ(second.wait_for(kBound), std::future_status::ready) << "the read waited for the whole block to land";
  const ShellRun one = first.get(), two = second.get();
  EXPECT_EQ(one.code, 0) << one.out;
  EXPECT_EQ(two.code, 0) << two.out;
  EXPECT_EQ(one.out, bytes.substr(0, 4096));
  EXPECT_EQ(two.out, bytes.substr(512u << 10, 8192));
  auto third = DdAsync(Sh("doc.bin"), "bs=4k count=3 skip=600");
  ASSERT_TRUE(cloud_files::AwaitWaitingReads(At("doc.bin"), 1, kBound));
  held.Release();
  ASSERT_EQ(third.wait_for(kBound), std::future_status::ready);
  const ShellRun three = third.get();
  EXPECT_EQ(three.code, 0) << three.out;
  EXPECT_EQ(three.out, bytes.substr(600u * 4096, 3 * 4096));
  ASSERT_EQ(answer.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(answer.get(), S_OK);
  EXPECT_EQ(cloud_files::CallbackCount(Root(), CF_CALLBACK_TYPE_FETCH_DATA), 1);
  EXPECT_FALSE(cloud_files::Inspect(At("doc.bin")).partial);
  EXPECT_EQ(FileBytes(Sh("doc.bin")), bytes);
}

// The share's new version replaces the file while a transfer of the old one
// is still on its way (held before its second piece): a program that reads
// afterwards gets the new version's bytes, never the old block's, and the
// rest of the old block lands nowhere.
TEST_F(CloudFiles, AReadAfterAVersionChangeNeverTakesBytesFromTheOldVersionsBlock) {
  REQUIRE_MOUNT();
  const std::string before = ShareBytes(), after = ShareBytes(7);
  std::future<ShellRun> first;
  auto fetch = DdRaisingFetch(before, "bs=4k count=1", &first);
  ASSERT_TRUE(fetch);
  HeldPiece held(false, 2);
  auto answer = std::async(std::launch::async, [&, c = *fetch] { return AnswerData(c, before, 0); });
  ASSERT_TRUE(held.AwaitHeld());
  ASSERT_EQ(first.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(first.get().out, before.substr(0, 4096));  // the version it began on

  HANDLE h =
      CreateFileW(At("doc.bin"), GENERIC_READ | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CF_FS_METADATA meta;
  meta.FileSize = static_cast<int64_t>(after.size());
  EXPECT_EQ(
      CfUpdatePlaceholder(h, &meta, "/doc.bin", 8, CF_UPDATE_FLAG_MARK_IN_SYNC | CF_UPDATE_FLAG_DEHYDRATE, nullptr),
      S_OK);
  CloseHandle(h);
  auto second = DdAsync(Sh("doc.bin"), "bs=4k count=1 skip=512");
  ASSERT_TRUE(cloud_files::AwaitWaitingReads(At("doc.bin"), 1, kBound));
  held.Release();
  ASSERT_EQ(answer.wait_for(kBound), std::future_status::ready);
  EXPECT_NE(answer.get(), S_OK) << "bytes of the version before the update";
  FailData(*fetch);
  auto again = script_.Next(CF_CALLBACK_TYPE_FETCH_DATA);
  ASSERT_TRUE(again);
  const auto& f = again->params.FetchData;
  EXPECT_EQ(AnswerData(*again, after.substr(static_cast<size_t>(f.RequiredFileOffset)), f.RequiredFileOffset), S_OK);
  ASSERT_EQ(second.wait_for(kBound), std::future_status::ready);
  const ShellRun two = second.get();
  EXPECT_EQ(two.code, 0) << two.out;
  EXPECT_EQ(two.out, after.substr(2u << 20, 4096));
}

// A block that brings only some of what a program's read waits for does not
// answer it: when the provider then fails the rest, the read fails, rather
// than handing over the block's bytes and a hole.
TEST_F(CloudFiles, AReadOnlyPartlyInABlockFailsWithTheRestOfItsFetch) {
  REQUIRE_MOUNT();
  const std::string bytes = ShareBytes();
  std::future<ShellRun> read;
  auto fetch = DdRaisingFetch(bytes, "bs=128k count=1", &read);
  ASSERT_TRUE(fetch);
  ASSERT_GT(fetch->params.FetchData.RequiredLength, 4096);
  HeldPiece held(true);
  auto answer = std::async(std::launch::async, [&, c = *fetch] { return AnswerData(c, bytes.substr(0, 4096), 0); });
  ASSERT_TRUE(held.AwaitHeld());
  EXPECT_EQ(FailData(*fetch), S_OK);
  ASSERT_EQ(read.wait_for(kBound), std::future_status::ready);
  const ShellRun r = read.get();
  EXPECT_NE(r.code, 0);
  EXPECT_EQ(r.out.find(bytes.substr(0, 64)), std::string::npos) << "the block's bytes were handed over";
  held.Release();
  ASSERT_EQ(answer.wait_for(kBound), std::future_status::ready);
  answer.get();
}

// tar reads a folder none of whose files is here yet: fetching a file is no
// change of it, so its change time stays what it showed before the read
// and tar does not report a file changed as it read it.
TEST_F(CloudFiles, TarOfAColdFolderSeesNoFileChangeWhileItReads) {
  REQUIRE_MOUNT();
  ServeAtOnce();
  Connect();
  const std::string before = Shell("cd " + Sh("") + " && stat -c '%n %Z %Y %s' a.txt big.bin").out;
  const std::string archive = (home_ / "cold.tar").string();
  ShellRun tar = Shell("tar cf " + archive + " -C " + Sh("") + " .");
  EXPECT_EQ(tar.code, 0) << tar.out;
  EXPECT_EQ(tar.out, "");
  EXPECT_EQ(Shell("tar tf " + archive + " | sort").out, "./\n./a.txt\n./big.bin\n./sub/\n./sub/c.bin\n");
  EXPECT_EQ(Shell("tar xOf " + archive + " ./big.bin").out, BigBytes());
  EXPECT_FALSE(cloud_files::Inspect(At("big.bin")).partial);
  EXPECT_EQ(Shell("cd " + Sh("") + " && stat -c '%n %Z %Y %s' a.txt big.bin").out, before);
  // A change here is a change: it shows the file's own time.
  ASSERT_EQ(Shell("chmod 0644 " + Sh("a.txt")).code, 0);
  EXPECT_NE(Shell("stat -c %z " + Sh("a.txt")).out, Shell("stat -c %z " + Sh("big.bin")).out);
}

TEST_F(CloudFiles, RegistrationIsKeptAcrossProcessesAndUpdatedOnlyWhenAsked) {
  CF_SYNC_REGISTRATION reg;
  reg.ProviderName = L"Scripted";
  reg.ProviderVersion = L"2";
  EXPECT_NE(CfRegisterSyncRoot(Root(), &reg, nullptr, CF_REGISTER_FLAG_NONE), S_OK);
  EXPECT_EQ(CfRegisterSyncRoot(Root(), &reg, nullptr, CF_REGISTER_FLAG_UPDATE), S_OK);
  cloud_files::ForgetProcessState();
  CF_SYNC_ROOT_STANDARD_INFO info;
  ASSERT_EQ(CfGetSyncRootInfoByPath(At("x/y"), CF_SYNC_ROOT_INFO_STANDARD, &info, 2088), S_OK);
  EXPECT_EQ(info.ProviderName, L"Scripted");
  EXPECT_EQ(info.ProviderVersion, L"2");
  EXPECT_NE(CfGetSyncRootInfoByPath(to_wide(home_.string()), CF_SYNC_ROOT_INFO_STANDARD, &info, 2088), S_OK);
  // A change made while nothing ran shows in the store afterwards.
  EXPECT_TRUE(cloud_files::offline::WriteFile(At("later.txt"), "offline"));
  EXPECT_EQ(cloud_files::Inspect(At("later.txt")).size, 7u);
}

// Answers listings with `files` (and, in the folder named by a key ending
// in "/", its own files), fetches of a known file from its bytes, and every
// delete and rename with yes; anything else fails.
void ServeAndAgree(Script& script, std::map<std::wstring, std::vector<Entry_>> folders,
                   std::map<std::wstring, std::string> bytes) {
  script.answerAtOnce = [folders = std::move(folders), bytes = std::move(bytes)](const Call& c) {
    if (c.type == CF_CALLBACK_TYPE_NOTIFY_DELETE || c.type == CF_CALLBACK_TYPE_NOTIFY_RENAME) {
      Ack(c, true);
      return true;
    }
    const std::wstring name = c.path.substr(c.path.rfind(L'\\') + 1);
    if (c.type == CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS) {
      auto it = folders.find(c.path.ends_with(L"\\root") ? L"" : name);
      AnswerListing(c, it == folders.end() ? std::vector<Entry_>{} : it->second);
      return true;
    }
    if (c.type != CF_CALLBACK_TYPE_FETCH_DATA) return false;
    auto it = bytes.find(name);
    const auto& f = c.params.FetchData;
    if (it == bytes.end() ||
        AnswerData(c,
                   it->second.substr(static_cast<size_t>(f.RequiredFileOffset), static_cast<size_t>(f.RequiredLength)),
                   f.RequiredFileOffset) != S_OK)
      FailData(c);
    return true;
  };
}

// A program holds a file open while another deletes it or renames a new
// file over its name. What the first reads is the item it opened: the bytes
// it already had, and for bytes never fetched an error (that item's copy on
// the share is gone), never the new file's bytes nor the hole of zeros the
// cold file is in the store.
TEST_F(CloudFiles, AnOpenFileReadsTheItemItOpenedAfterItsNameIsDeletedOrTaken) {
  REQUIRE_MOUNT();
  std::vector<Entry_> listed;
  std::map<std::wstring, std::string> bytes;
  for (const wchar_t* name : {L"rm-cold", L"rm-warm", L"mv-cold", L"mv-warm"}) {
    listed.push_back({name, false, 1 << 20});
    bytes[name] = MappedBytes();
  }
  ServeAndAgree(script_, {{L"", listed}}, bytes);
  Connect();
  ASSERT_EQ(Shell("ls " + Sh("")).code, 0);
  struct Case {
    const char* name;
    const char* other;  // what the other program does; {} is the file's name
  };
  for (const Case& c : {Case{"rm", "rm {}"}, Case{"mv", "printf new > {}.new && mv {}.new {}"}}) {
    SCOPED_TRACE(c.name);
    const std::string cold = Sh(std::string(c.name) + "-cold"), warm = Sh(std::string(c.name) + "-warm");
    const int coldFd = ::open(cold.c_str(), O_RDONLY);
    const int warmFd = ::open(warm.c_str(), O_RDONLY);
    ASSERT_GE(coldFd, 0);
    ASSERT_GE(warmFd, 0);
    std::string got(1 << 20, 'x');
    ASSERT_EQ(::pread(warmFd, got.data(), got.size(), 0), static_cast<ssize_t>(got.size()));
    for (const std::string& file : {cold, warm}) {
      std::string cmd = c.other;
      for (size_t at; (at = cmd.find("{}")) != std::string::npos;) cmd.replace(at, 2, file);
      ShellRun r = Shell(cmd);
      ASSERT_EQ(r.code, 0) << r.out;
    }
    for (const size_t at : {size_t{64} << 10, size_t{0}}) {
      got.assign(64 << 10, 'x');
      errno = 0;
      const ssize_t n = ::pread(coldFd, got.data(), got.size(), static_cast<off_t>(at));
      const int err = errno;
      EXPECT_TRUE(n < 0 ? err == EIO : got.substr(0, static_cast<size_t>(n)) == MappedBytes().substr(at, n))
          << "at " << at << ": " << n
          << " bytes, all zeros: " << (n > 0 && got.find_first_not_of('\0') >= static_cast<size_t>(n));
    }
    got.assign(1 << 20, 'x');
    ASSERT_EQ(::pread(warmFd, got.data(), got.size(), 0), static_cast<ssize_t>(got.size()));
    EXPECT_TRUE(got == MappedBytes());
    struct stat st {};
    EXPECT_EQ(::fstat(warmFd, &st), 0);
    EXPECT_EQ(st.st_size, 1 << 20);
    ::close(coldFd);
    ::close(warmFd);
  }
  EXPECT_EQ(Shell("cat " + Sh("mv-cold") + " " + Sh("mv-warm")).out, "newnew");
}

// The temporary-file idiom: open, unlink, then keep using the descriptor
// (Python's TemporaryFile where the mount offers no O_TMPFILE, sort's and
// archivers' scratch files). Every call on it works, and none of it touches
// the root's own record.
TEST_F(CloudFiles, AFileDeletedWhileOpenStaysUsableThroughItsDescriptor) {
  REQUIRE_MOUNT();
  AnswerListingsAtOnce();
  Connect();
  ASSERT_EQ(Shell("ls " + Sh("")).code, 0);
  const std::string script =
      "import os, tempfile\n"
      "f = tempfile.TemporaryFile(dir=\"" +
      Sh("") +
      "\")\n"
      "data = bytes(range(256)) * 4000\n"
      "f.write(data); f.flush(); os.fsync(f.fileno())\n"
      "assert os.fstat(f.fileno()).st_size == len(data), os.fstat(f.fileno())\n"
      "f.seek(0); assert f.read() == data\n"
      "os.ftruncate(f.fileno(), 1000); f.seek(0); assert f.read() == data[:1000]\n"
      "os.fchmod(f.fileno(), 0o600)\n"
      "f.close()\n"
      "print(\"ok\")\n";
  const fs::path py = home_ / "tmpfile.py";
  ASSERT_TRUE(TryWriteFileAtomic(py, script));
  ShellRun r = Shell("python3 " + py.string());
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "ok\n");
  ShellRun sorted = Shell("seq 20000 -1 1 | sort -n -S 64k -T " + Sh("") + " | tail -n 1");
  EXPECT_EQ(sorted.out, "20000\n");
  EXPECT_EQ(Shell("ls " + Sh("")).out, "a.txt\nbig.bin\nsub\n");
  const auto root = cloud_files::Inspect(Root());
  EXPECT_TRUE(root.inSync);
  EXPECT_TRUE(root.hydrated.empty());
}

// A rename the file system refuses is refused before the provider hears of
// it (a rename it agreed to is done on the share): mv -T onto a folder that
// holds something, here or only on the share, a folder onto a file and back,
// a folder into itself. Nothing is asked, and both ends stay as they were.
TEST_F(CloudFiles, ARenameTheFileSystemRefusesIsNeverToldToTheProvider) {
  REQUIRE_MOUNT();
  ServeAndAgree(script_,
                {{L"", {{L"Docs", true, 0}, {L"Other", true, 0}, {L"Cold", true, 0}, {L"a.txt", false, 5}}},
                 {L"Docs", {{L"d.txt", false, 5}}},
                 {L"Other", {{L"o.txt", false, 5}}},
                 {L"Cold", {{L"c.txt", false, 5}}}},
                {});
  Connect();
  ASSERT_EQ(Shell("ls " + Sh("") + " " + Sh("Docs") + " " + Sh("Other")).code, 0);
  struct Case {
    std::string cmd;
    std::string says;
  };
  const Case cases[] = {
      {"mv -T " + Sh("Docs") + " " + Sh("Other"), "Directory not empty"},
      {"mv -T " + Sh("Docs") + " " + Sh("Cold"), "Directory not empty"},  // never listed here
      {"mv -T " + Sh("a.txt") + " " + Sh("Other"), "cannot overwrite"},
      {"mv -T " + Sh("Docs") + " " + Sh("a.txt"), "cannot overwrite"},
      {"mv " + Sh("Docs") + " " + Sh("Docs/inner"), "itself"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    ShellRun r = Shell(c.cmd);
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(cloud_files::CallbackCount(Root(), CF_CALLBACK_TYPE_NOTIFY_RENAME), 0);
  }
  EXPECT_EQ(Shell("ls " + Sh("Docs") + " " + Sh("Other") + " " + Sh("Cold")).out,
            Sh("Cold") + ":\nc.txt\n\n" + Sh("Docs") + ":\nd.txt\n\n" + Sh("Other") + ":\no.txt\n");
  EXPECT_EQ(Shell("rmdir " + Sh("Other")).code, 1);
  EXPECT_EQ(cloud_files::CallbackCount(Root(), CF_CALLBACK_TYPE_NOTIFY_DELETE), 0);
  // An empty folder takes the rename, and the provider hears of it.
  ASSERT_EQ(Shell("rm " + Sh("Other/o.txt")).code, 0);
  EXPECT_EQ(Shell("mv -T " + Sh("Docs") + " " + Sh("Other")).code, 0);
  EXPECT_EQ(cloud_files::CallbackCount(Root(), CF_CALLBACK_TYPE_NOTIFY_RENAME), 1);
}

// A file made here and held open for writing is marked in sync at its
// length meanwhile (as the provider leaves one it has uploaded), then grows
// by writes past its end: SQLite sizes its shared-memory file with
// ftruncate and then writes a byte at the end of each page. The bytes
// between are zeros made here, never the share's bytes still to fetch:
// nothing is fetched and every page reads.
TEST_F(CloudFiles, BytesAWritePastTheEndMakesAreHereAndNeverFetched) {
  REQUIRE_MOUNT();
  ServeAndAgree(script_, {{L"", {{L"db", true, 0}}}}, {});
  Connect();
  const int fd = ::open(Sh("db/x.db-shm").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "abc", 3, 0), 3);
  HANDLE h =
      CreateFileW(At("db/x.db-shm"), GENERIC_READ | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_EQ(CfConvertToPlaceholder(h, "/db/x.db-shm", 12, 0, nullptr), S_OK);
  CF_FS_METADATA meta;
  meta.FileSize = 3;
  meta.BasicInfo.LastWriteTime = kShareTime;
  ASSERT_EQ(CfUpdatePlaceholder(h, &meta, nullptr, 0, CF_UPDATE_FLAG_MARK_IN_SYNC, nullptr), S_OK);
  CloseHandle(h);
  for (int p = 1; p <= 3; ++p) ASSERT_EQ(::pwrite(fd, "z", 1, p * 4096 - 1), 1);
  ::close(fd);
  std::string want(3 * 4096, '\0');
  want.replace(0, 3, "abc");
  for (int p = 1; p <= 3; ++p) want[p * 4096 - 1] = 'z';
  EXPECT_TRUE(FileBytes(Sh("db/x.db-shm")) == want);
  EXPECT_FALSE(cloud_files::Inspect(At("db/x.db-shm")).partial);
  EXPECT_EQ(cloud_files::CallbackCount(Root(), CF_CALLBACK_TYPE_FETCH_DATA), 0);
  // Five fresh databases in WAL mode in the folder, each to the end.
  ShellRun dbs = Shell("cd " + Sh("db") +
                       " && for i in 1 2 3 4 5; do sqlite3 w$i.db \"pragma journal_mode=wal; create table t(x);"
                       " insert into t values($i); select x from t;\" || echo failed $?; done");
  EXPECT_EQ(dbs.code, 0) << dbs.out;
  EXPECT_EQ(dbs.out, "wal\n1\nwal\n2\nwal\n3\nwal\n4\nwal\n5\n");
}

// tail reads the end of a cold file while two transfers write into it
// together (held here so that the second begins while the first is writing
// and ends after it). The file keeps the share's
// time: the second transfer does not put back the time the first one's
// writes gave it.
TEST_F(CloudFiles, TwoTransfersOfOneFileAtOnceKeepTheSharesTime) {
  REQUIRE_MOUNT();
  constexpr int64_t kSize = 4 << 20;
  std::string bytes(kSize, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (i / 4096 + i) % 26);
  script_.answerAtOnce = [](const Call& c) {
    if (c.type != CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS) return false;
    AnswerListing(c, {{L"big.bin", false, kSize}});
    return true;
  };
  Connect();
  ASSERT_EQ(Shell("ls " + Sh("")).code, 0);
  auto tail = std::async(std::launch::async, [&] { return Shell("tail -c 100 " + Sh("big.bin")); });
  auto fetch = script_.Next(CF_CALLBACK_TYPE_FETCH_DATA);
  ASSERT_TRUE(fetch);
  // The second transfer brings what the program waits for; the first, a
  // block from the file's start (as a provider's read-ahead would).
  auto second = fetch;
  auto first = fetch;

  std::mutex mu;
  std::condition_variable cv;
  std::thread::id firstThread;
  int firstPieces = 0;
  bool secondWaits = false, firstDone = false;
  std::future<HRESULT> later;
  const auto answerSecond = [&] {
    const auto& f = second->params.FetchData;
    return AnswerData(*second,
                      bytes.substr(static_cast<size_t>(f.RequiredFileOffset), static_cast<size_t>(f.RequiredLength)),
                      f.RequiredFileOffset);
  };
  cloud_files::driver::SetBeforeTransferWriteForTests([&] {
    std::unique_lock lk(mu);
    if (std::this_thread::get_id() == firstThread) {
      // Before the first transfer's second piece: its first is written.
      if (++firstPieces != 2) return;
      later = std::async(std::launch::async, answerSecond);
      cv.wait_for(lk, kBound, [&] { return secondWaits; });
    } else if (!secondWaits) {
      secondWaits = true;
      cv.notify_all();
      cv.wait_for(lk, kBound, [&] { return firstDone; });
    }
  });
  auto firstAnswer = std::async(std::launch::async, [&] {
    {
      std::lock_guard lk(mu);
      firstThread = std::this_thread::get_id();
    }
    const HRESULT hr = AnswerData(*first, bytes.substr(0, 2u << 20), 0);
    std::lock_guard lk(mu);
    firstDone = true;
    cv.notify_all();
    return hr;
  });
  EXPECT_EQ(firstAnswer.get(), S_OK);
  ASSERT_TRUE(later.valid());
  EXPECT_EQ(later.get(), S_OK);
  cloud_files::driver::SetBeforeTransferWriteForTests(nullptr);
  EXPECT_TRUE(secondWaits);
  ASSERT_EQ(tail.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(tail.get().out == bytes.substr(bytes.size() - 100));
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(At("big.bin"), &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FindClose(h);
  EXPECT_EQ((int64_t{fd.ftLastWriteTime.dwHighDateTime} << 32) | fd.ftLastWriteTime.dwLowDateTime, kShareTime);
  EXPECT_EQ(Shell("stat -c %Y " + Sh("big.bin")).out, std::to_string(kShareUnix) + "\n");
}

// The store's disk fills up: a program's save over a file the share holds
// (echo x > a.txt: the file cut to nothing, then a write that fails with
// ENOSPC) is no save. The file counts as still being written, so the
// provider's look before an upload (a read that shares no writing) finds
// it busy and sends nothing; once a write succeeds it is a file like any.
TEST_F(CloudFiles, AFileWhoseLastWriteFailedOnAFullDiskIsNotReadyToSend) {
  REQUIRE_MOUNT();
  AnswerListingsAtOnce();
  Connect();
  ASSERT_EQ(Shell("ls " + Sh("")).code, 0);
  fs::path data;
  for (auto& e : fs::directory_iterator(home_ / "local" / "Pelora" / "cloud-files"))
    if (e.is_directory()) data = e.path() / "data";
  ASSERT_FALSE(data.empty());
  const fs::path small = home_ / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "no tmpfs: " << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  // The store's bytes move onto the small disk (a.txt stays cold: none of
  // its bytes takes room), and the rest of the disk is taken.
  fs::copy(data, small, fs::copy_options::recursive);
  ASSERT_EQ(::mount(small.c_str(), data.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  struct UnmountData {
    fs::path at;
    ~UnmountData() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmountData{data};
  Shell("dd if=/dev/zero of=" + (small / ".filler").string() + " bs=4k status=none");
  const auto probe = [&](const std::string& rel = "a.txt") {
    // The kernel's close of the program's open comes after the program has
    // ended: what is asked is the file as it stands once nothing holds it.
    for (auto until = std::chrono::steady_clock::now() + kBound;
         cloud_files::Inspect(At(rel)).opensThroughMount > 0 && std::chrono::steady_clock::now() < until;)
      std::this_thread::yield();
    // What the provider's upload asks before it sends a file.
    HANDLE h = CreateFileW(At(rel), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING, 0);
    const uint32_t err = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return err;
  };
  // dash's echo says "I/O error" for any failed write: the exit code tells.
  ShellRun save = Shell("echo x > " + Sh("a.txt"));
  EXPECT_NE(save.code, 0) << save.out;
  EXPECT_EQ(probe(), ERROR_SHARING_VIOLATION);
  // The hold is kept in the item's row: the next run holds the file too,
  // and a plain file made here whose first write failed.
  ShellRun made = Shell("echo x > " + Sh("made.txt"));
  EXPECT_NE(made.code, 0) << made.out;
  EXPECT_EQ(probe("made.txt"), ERROR_SHARING_VIOLATION);
  Disconnect();
  cloud_files::ForgetProcessState();
  Connect();
  EXPECT_EQ(probe(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(probe("made.txt"), ERROR_SHARING_VIOLATION);
  fs::remove(small / ".filler");
  ASSERT_EQ(Shell("echo x > " + Sh("a.txt")).code, 0);
  EXPECT_EQ(probe(), ERROR_SUCCESS);
  EXPECT_EQ(FileBytes(Sh("a.txt")), "x\n");
  ASSERT_EQ(Shell("echo y > " + Sh("made.txt")).code, 0);
  EXPECT_EQ(probe("made.txt"), ERROR_SUCCESS);
  EXPECT_EQ(cloud_files::Inspect(At("made.txt")).placeholder, false);
}

// The refresh's look whether a file is open (an exclusive open, then its
// close) leaves nothing behind: the share's delete of the file, which the
// refresh then does here, goes through, and nothing of it stays to be read.
TEST_F(CloudFiles, AnExclusiveOpenAndItsCloseLeaveNoOpenBehindForALaterDelete) {
  REQUIRE_MOUNT();
  ConnectAndReadA();
  for (auto until = std::chrono::steady_clock::now() + kBound;
       cloud_files::Inspect(At("a.txt")).opensThroughMount > 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::yield();
  for (int i = 0; i < 2; ++i) {
    HANDLE h = INVALID_HANDLE_VALUE;
    ASSERT_EQ(CfOpenFileWithOplock(At("a.txt"), CF_OPEN_FILE_FLAG_EXCLUSIVE, &h), S_OK);
    CfCloseHandle(h);
  }
  EXPECT_TRUE(DeleteFileW(At("a.txt"))) << GetLastError();
  EXPECT_FALSE(cloud_files::Inspect(At("a.txt")).exists);
  EXPECT_EQ(Shell("ls " + Sh("")).out, "big.bin\nsub\n");
}

// The store's whole folder, its rows with its bytes, lies on a small disk
// that something else fills up. What the store learns meanwhile is kept all
// the same, and a new run has it, with the disk still full and once it is
// freed: an edit in place (no new room for its bytes) leaves the file
// changed here, a cold file renamed is the share's file under its new name
// (not a file of holes), and a save cut short is held, after hundreds of
// other changes have used up the room kept for the rows.
TEST_F(CloudFiles, WhatTheStoreLearnsOnAFullDiskIsKeptForTheNextRun) {
  REQUIRE_MOUNT();
  ServeAtOnce();
  script_.answerAtOnce = [serve = script_.answerAtOnce](const Call& c) {
    if (c.type == CF_CALLBACK_TYPE_NOTIFY_RENAME) return Ack(c, true) == S_OK;
    return serve(c);
  };
  Connect();
  ASSERT_EQ(Shell("cat " + Sh("a.txt") + " " + Sh("sub/c.bin") + " >/dev/null").code, 0);
  Disconnect();
  cloud_files::ForgetProcessState();
  fs::path store;
  for (auto& e : fs::directory_iterator(home_ / "local" / "Pelora" / "cloud-files"))
    if (e.is_directory()) store = e.path();
  ASSERT_FALSE(store.empty());
  const fs::path small = home_ / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=2m") != 0) GTEST_SKIP() << "no tmpfs: " << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  fs::copy(store, small, fs::copy_options::recursive);
  ASSERT_EQ(::mount(small.c_str(), store.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  struct UnmountStore {
    fs::path at;
    ~UnmountStore() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmountStore{store};
  Connect();
  ASSERT_EQ(Shell("ls " + Sh("") + " " + Sh("sub")).code, 0);
  const fs::path filler = small / ".filler";
  Shell("dd if=/dev/zero of=" + filler.string() + " bs=4k status=none");
  ASSERT_NE(Shell("echo x >> " + filler.string()).code, 0) << "the disk is not full";

  ShellRun edit = Shell("printf EDIT | dd of=" + Sh("a.txt") + " conv=notrunc status=none");
  EXPECT_EQ(edit.code, 0) << edit.out;
  ShellRun moved = Shell("mv " + Sh("big.bin") + " " + Sh("moved.bin"));
  EXPECT_EQ(moved.code, 0) << moved.out;
  ShellRun cuts = Shell("for i in $(seq 1 400); do truncate -s $i " + Sh("sub/c.bin") + " || exit 1; done");
  EXPECT_EQ(cuts.code, 0) << cuts.out;
  const fs::path big = home_ / "new.bin";
  std::ofstream(big, std::ios::binary) << std::string(3 << 20, 'n');
  EXPECT_NE(Shell("cp " + big.string() + " " + Sh("sub/c.bin")).code, 0);

  const auto held = [&](const std::string& rel) {
    for (auto until = std::chrono::steady_clock::now() + kBound;
         cloud_files::Inspect(At(rel)).opensThroughMount > 0 && std::chrono::steady_clock::now() < until;)
      std::this_thread::yield();
    HANDLE h = CreateFileW(At(rel), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING, 0);
    const uint32_t err = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return err == ERROR_SHARING_VIOLATION;
  };
  const auto expectKept = [&](const char* run) {
    SCOPED_TRACE(run);
    const cloud_files::ItemState a = cloud_files::Inspect(At("a.txt"));
    EXPECT_TRUE(a.placeholder);
    EXPECT_FALSE(a.inSync);
    EXPECT_EQ(FileBytes(Sh("a.txt")), "EDITo world");
    EXPECT_FALSE(cloud_files::Inspect(At("big.bin")).exists);
    const cloud_files::ItemState m = cloud_files::Inspect(At("moved.bin"));
    EXPECT_TRUE(m.placeholder);
    EXPECT_EQ(m.size, BigBytes().size());
    EXPECT_TRUE(held("sub/c.bin"));
  };
  expectKept("the run that learnt it");
  Disconnect();
  cloud_files::ForgetProcessState();
  Connect();
  expectKept("the next run, the disk still full");
  Disconnect();
  cloud_files::ForgetProcessState();
  fs::remove(filler);
  Connect();
  expectKept("the next run, the disk freed");
  EXPECT_TRUE(FileBytes(Sh("moved.bin")) == BigBytes());
  Disconnect();
  cloud_files::ForgetProcessState();
  Connect();
  expectKept("the run after it");
}

// Runs in a child process the test below starts (skipped anywhere else):
// connects the root named in PELORA_CF_SERVE_ROOT (registered by the
// parent, whose LOCALAPPDATA it shares), says "ready" and serves it until
// its input closes.
TEST(CloudFilesServingChild, ServesTheRootUntilItsInputCloses) {
  const char* root = std::getenv("PELORA_CF_SERVE_ROOT");
  if (!root) GTEST_SKIP() << "run by SecondStartOnALiveMountIsRefused";
  static const CF_CALLBACK_REGISTRATION table[] = {
      {CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS,
       [](const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS*) {
         Call c{};
         c.key = info->ConnectionKey;
         c.transfer = info->TransferKey;
         c.request = info->RequestKey;
         AnswerListing(c, {});
       }},
      {CF_CALLBACK_TYPE_NONE, nullptr},
  };
  CF_CONNECTION_KEY key;
  ASSERT_EQ(CfConnectSyncRoot(to_wide(root), table, nullptr, CF_CONNECT_FLAG_NONE, &key), S_OK);
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  CfDisconnectSyncRoot(key);
}

// How many of our mounts lie on the folder.
int MountsAt(const fs::path& folder) {
  std::istringstream lines(FileBytes("/proc/self/mountinfo"));
  int n = 0;
  for (std::string line; std::getline(lines, line);)
    if (line.find(" " + folder.string() + " ") != std::string::npos && line.find(" fuse.pelora ") != std::string::npos)
      ++n;
  return n;
}

// A second start while a live process of ours serves the folder is refused,
// both registering it again and connecting it: a second mount on top would
// hide the first, and two providers would sync one folder; nor is it
// unregistered. Once the first has stopped, the folder connects.
TEST_F(CloudFiles, ASecondStartOnAFolderALiveProcessServesIsRefused) {
  REQUIRE_MOUNT();
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::setenv("PELORA_CF_SERVE_ROOT", root_.c_str(), 1);
    ::execl("/proc/self/exe", "child", "--gtest_filter=CloudFilesServingChild.*", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  ::close(in[0]);
  ::close(out[1]);
  std::string said;
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (said.find("ready\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
    struct pollfd p {
      out[0], POLLIN, 0
    };
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(said.find("ready\n"), std::string::npos) << said;
  EXPECT_EQ(MountsAt(root_), 1);

  CF_CONNECTION_KEY second;
  EXPECT_EQ(CfConnectSyncRoot(Root(), kTable, this, CF_CONNECT_FLAG_NONE, &second),
            hresult_from_win32(0x187));  // ERROR_CLOUD_FILE_IN_USE
  CF_SYNC_REGISTRATION reg;
  reg.ProviderName = L"Scripted";
  reg.ProviderVersion = L"2";
  EXPECT_NE(CfRegisterSyncRoot(Root(), &reg, nullptr, CF_REGISTER_FLAG_UPDATE), S_OK);
  // Nor is its registration dropped from under it (as a start that gives up
  // would do).
  EXPECT_EQ(CfUnregisterSyncRoot(Root()), hresult_from_win32(0x187));
  EXPECT_EQ(MountsAt(root_), 1);

  ::close(in[1]);
  int status = 0;
  for (auto stop = std::chrono::steady_clock::now() + kBound;
       ::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < stop;) {
    struct pollfd p {
      out[0], POLLIN, 0
    };
    char buf[512];
    if (::poll(&p, 1, 100) > 0 && ::read(out[0], buf, sizeof buf) <= 0) ::poll(nullptr, 0, 100);
  }
  ::close(out[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  AnswerListingsAtOnce();
  Connect();
  EXPECT_TRUE(cloud_files::IsMounted(Root()));
}

TEST(StorageProvider, TheManagerListsRootsAndWritesTheNamespaceValue) {
  char tmpl[] = "/tmp/pelora-sp-XXXXXX";
  fs::path home = ::mkdtemp(tmpl);
  std::string saved = std::getenv("LOCALAPPDATA") ? std::getenv("LOCALAPPDATA") : "";
  ::setenv("LOCALAPPDATA", (home / "local").c_str(), 1);
  fs::create_directories(home / "r");
  StorageProviderSyncRootInfo info;
  info.Id = L"P!S-1!r";
  info.Path = to_wide((home / "r").string());
  EXPECT_TRUE(StorageProviderSyncRootManager::IsSupported());
  StorageProviderSyncRootManager::Register(info);
  auto roots = StorageProviderSyncRootManager::GetCurrentSyncRoots();
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].Id, L"P!S-1!r");
  auto clsid = registry::GetString(registry::Hive::LocalMachine,
                                   L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager\\P!S-1!r",
                                   L"NamespaceCLSID");
  ASSERT_TRUE(clsid);
  EXPECT_EQ(clsid->front(), L'{');
  EXPECT_EQ(registry::GetDword(L"Software\\Classes\\CLSID\\" + *clsid, L"System.IsPinnedToNameSpaceTree"), 1u);
  StorageProviderSyncRootManager::Unregister(L"P!S-1!r");
  EXPECT_TRUE(StorageProviderSyncRootManager::GetCurrentSyncRoots().empty());
  EXPECT_THROW(StorageProviderSyncRootManager::Unregister(L"P!S-1!r"), hresult_error);
  info.Path = to_wide((home / "missing").string());
  EXPECT_THROW(StorageProviderSyncRootManager::Register(info), hresult_error);
  EXPECT_FALSE(CurrentUserSidString().empty());
  ::setenv("LOCALAPPDATA", saved.c_str(), 1);
  fs::remove_all(home);
}

// Keeps only `items` of a root's items in memory beyond those in use and
// the folder used last, for as long as it lives.
class ItemsKept {
 public:
  explicit ItemsKept(size_t items) : before_(cloud_files::SetItemsKeptInMemory(items)) {}
  ~ItemsKept() { cloud_files::SetItemsKeptInMemory(before_); }
  ItemsKept(const ItemsKept&) = delete;
  ItemsKept& operator=(const ItemsKept&) = delete;

 private:
  size_t before_;
};

// The store keeps the items of the folders used last and reads the others
// back from its database: listing folder after folder leaves no more in
// memory than the bound and the folder in use, and everything a program
// does through the mount on an item whose record is only in the database
// (read, stat, list, rename of its folder, delete), or after a restart of
// the process, comes out as it would with every record in memory.
TEST_F(CloudFiles, ItemsOnlyInTheDatabaseServeEveryCallThroughTheMount) {
  REQUIRE_MOUNT();
  std::vector<Entry_> top;
  std::map<std::wstring, std::vector<Entry_>> folders;
  std::map<std::wstring, std::string> bytes;
  for (int d = 0; d < 4; ++d) {
    const std::wstring dir = L"d" + std::to_wstring(d);
    top.push_back({dir, true, 0});
    for (int f = 0; f < 20; ++f) folders[dir].push_back({L"f" + std::to_wstring(f) + L".txt", false, 6});
  }
  folders[L""] = top;
  bytes[L"f7.txt"] = bytes[L"g.txt"] = "seven\n";
  ServeAndAgree(script_, folders, bytes);
  ItemsKept kept(25);
  Connect();
  for (int d = 0; d < 4; ++d) ASSERT_EQ(Shell("ls " + Sh("d" + std::to_string(d))).code, 0) << d;
  // The bound, the last folder whatever its size, and the root's own items.
  EXPECT_LE(cloud_files::ItemsInMemory(Root()), 25u + 20u + 5u + 1u);
  cloud_files::SetItemsKeptInMemory(0);
  ASSERT_EQ(Shell("stat " + Sh("")).code, 0);  // a call: no other folder is in use
  EXPECT_LE(cloud_files::ItemsInMemory(Root()), 20u + 5u) << "the folder used last and the root's own items at most";

  struct Step {
    const char* what;
    std::string command;
    std::string out;
  };
  const Step steps[] = {
      {"stat of a file only in the database", "stat -c %s " + Sh("d0/f3.txt"), "6\n"},
      {"read of one", "cat " + Sh("d0/f7.txt"), "seven\n"},
      {"listing of a folder only in the database", "ls " + Sh("d1") + " | wc -l", "20\n"},
      {"a look into another folder", "stat -c %s " + Sh("d2/f0.txt"), "6\n"},
      {"rename of the folder listed before it",
       "mv " + Sh("d1") + " " + Sh("moved") + " && ls " + Sh("moved") + " | wc -l", "20\n"},
      {"its files under the new name", "cat " + Sh("moved/f7.txt") + " && stat -c %s " + Sh("moved/f19.txt"),
       "seven\n6\n"},
      {"nothing under the old name", "ls " + Sh("d1") + " 2>/dev/null | wc -l", "0\n"},
      {"rename of a file", "mv " + Sh("d2/f7.txt") + " " + Sh("d3/g.txt") + " && cat " + Sh("d3/g.txt"), "seven\n"},
      {"delete of a file", "rm " + Sh("d2/f1.txt") + " && ls " + Sh("d2") + " | wc -l", "18\n"},
      {"delete of a folder", "rm -r " + Sh("d0") + " && ls " + Sh("") + " | tr \"\\n\" \" \"", "d2 d3 moved "},
      // (Last, a call that lists nothing: the kernel lets a listing go
      // after the program that made it ended, and a mount ended meanwhile
      // would never hear of it.)
      {"a read after it", "cat " + Sh("moved/f7.txt"), "seven\n"},
  };
  for (const Step& step : steps) {
    const ShellRun run = Shell(step.command);
    EXPECT_EQ(run.code, 0) << step.what << ": " << run.out;
    EXPECT_EQ(run.out, step.out) << step.what;
  }
  // A restart: what the database holds is all the next process knows.
  Disconnect();
  cloud_files::ForgetProcessState();
  Connect();
  const Step after[] = {
      {"the renamed folder", "ls " + Sh("moved") + " | wc -l", "20\n"},
      {"a renamed file", "stat -c %s " + Sh("d3/g.txt"), "6\n"},
      {"a deleted one", "ls " + Sh("d2") + " | wc -l", "18\n"},
      {"the root", "ls " + Sh("") + " | tr \"\\n\" \" \"", "d2 d3 moved "},
      {"a file in it", "cat " + Sh("moved/f7.txt"), "seven\n"},
  };
  for (const Step& step : after) {
    const ShellRun run = Shell(step.command);
    EXPECT_EQ(run.out, step.out) << "after a restart, " << step.what;
  }
  EXPECT_EQ(cloud_files::CallbackCount(Root(), CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS), 0)
      << "every folder was listed before the restart";
}

// A fetch raised before the file's update keeps its item in memory, so
// its answer is still taken for the version it was raised for (and
// refused), however many other items go through memory meanwhile.
TEST_F(CloudFiles, AFetchRaisedBeforeAnUpdateLandsNoneOfItsBytesThoughOtherItemsComeAndGo) {
  std::future<ShellRun> cat;
  REQUIRE_MOUNT();
  script_.answerAtOnce = [](const Call& c) {
    if (c.type != CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS) return false;
    if (c.path.ends_with(L"\\sub"))
      AnswerListing(c, {{L"c.bin", false, 5}});
    else
      AnswerListing(c, {{L"a.txt", false, 11}, {L"sub", true, 0}});
    return true;
  };
  ItemsKept kept(0);
  Connect();
  auto fetch = CatRaisingFetch("a.txt", &cat);
  ASSERT_TRUE(fetch);
  ASSERT_NO_FATAL_FAILURE(UpdateDroppingTheBytesOfA());
  // Calls in another folder, each of which drops what is not in use.
  ASSERT_EQ(Shell("ls " + Sh("sub")).out, "c.bin\n");
  for (int i = 0; i < 2; ++i) EXPECT_NE(GetFileAttributesW(At("sub/c.bin")), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(AnswerData(*fetch, "hello world", 0), S_OK) << "bytes of the version before the update";
  if (auto again = script_.Next(CF_CALLBACK_TYPE_FETCH_DATA)) {
    EXPECT_EQ(AnswerData(*again, "HELLO WORLD", 0), S_OK);
  }
  ASSERT_EQ(cat.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(cat.get().out.find("hello"), std::string::npos);
  EXPECT_EQ(Shell("cat " + Sh("a.txt")).out.find("hello"), std::string::npos);
}

}  // namespace
