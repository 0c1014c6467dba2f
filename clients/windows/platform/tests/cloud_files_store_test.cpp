// What the Cloud Files stand-in's store keeps through what a machine and a
// run do to it: a program's fsync on the mount leaves the row that protects
// its bytes on the disk, the store's log stays small over many reads and is
// folded at a clean stop, and a damaged registrations file never throws out
// of a call and never stops a new registration.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/cloud_files.h"
#include "platform/files.h"
#include "platform/strings.h"
#include "platform/tests/cloud_files_home.h"

using namespace pelora::platform;
namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 1000;
const std::string kBytes = "the share's bytes\n";

// Lists the root as kFiles small files f0 ... and answers every fetch with
// the file's bytes at once, from the callback's own thread.
void Serve(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params, CF_CALLBACK_TYPE type) {
  CF_OPERATION_INFO op;
  op.ConnectionKey = info->ConnectionKey;
  op.TransferKey = info->TransferKey;
  op.RequestKey = info->RequestKey;
  CF_OPERATION_PARAMETERS p;
  if (type == CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS) {
    std::vector<std::wstring> names;
    std::vector<std::string> ids;
    for (int i = 0; i < kFiles; ++i) {
      names.push_back(L"f" + std::to_wstring(i));
      ids.push_back("/f" + std::to_string(i));
    }
    std::vector<CF_PLACEHOLDER_CREATE_INFO> infos(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      infos[i].RelativeFileName = names[i].c_str();
      infos[i].FsMetadata.BasicInfo.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      infos[i].FsMetadata.FileSize = static_cast<int64_t>(kBytes.size());
      infos[i].FileIdentity = ids[i].data();
      infos[i].FileIdentityLength = static_cast<uint32_t>(ids[i].size());
      infos[i].Flags =
          CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC | CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION;
    }
    op.Type = CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS;
    p.TransferPlaceholders.Flags = CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAG_DISABLE_ON_DEMAND_POPULATION;
    p.TransferPlaceholders.PlaceholderArray = infos.data();
    p.TransferPlaceholders.PlaceholderCount = static_cast<uint32_t>(infos.size());
    p.TransferPlaceholders.PlaceholderTotalCount = static_cast<int64_t>(infos.size());
    CfExecute(&op, &p);
    return;
  }
  op.Type = CF_OPERATION_TYPE_TRANSFER_DATA;
  p.TransferData.Buffer = kBytes.data();
  p.TransferData.Offset = 0;
  p.TransferData.Length = static_cast<int64_t>(kBytes.size());
  (void)params;
  CfExecute(&op, &p);
}

template <CF_CALLBACK_TYPE T>
void Entry(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params) {
  Serve(info, params, T);
}

const CF_CALLBACK_REGISTRATION kTable[] = {
    {CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS, &Entry<CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS>},
    {CF_CALLBACK_TYPE_FETCH_DATA, &Entry<CF_CALLBACK_TYPE_FETCH_DATA>},
    {CF_CALLBACK_TYPE_NONE, nullptr},
};

int Shell(const std::string& cmd) {
  const int st = std::system(("timeout -s KILL 60 sh -c '" + cmd + "' >/dev/null 2>&1").c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

uint64_t SizeOf(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = temp_.Enter("pelora-cfs");
    root_ = temp_.Root();
  }
  void TearDown() override {
    Disconnect();
    CfUnregisterSyncRoot(Root());
    temp_.Leave();
  }
  std::wstring Root() const { return to_wide(root_.string()); }
  std::wstring At(const std::string& rel) const { return to_wide((root_ / rel).string()); }
  static HRESULT Register(const std::wstring& folder) {
    CF_SYNC_REGISTRATION reg;
    reg.ProviderName = L"Scripted";
    reg.ProviderVersion = L"1";
    reg.SyncRootIdentity = "/";
    reg.SyncRootIdentityLength = 1;
    return CfRegisterSyncRoot(folder, &reg, nullptr, CF_REGISTER_FLAG_UPDATE);
  }
  void Connect() {
    ASSERT_EQ(CfConnectSyncRoot(Root(), kTable, this, CF_CONNECT_FLAG_NONE, &key_), S_OK);
    connected_ = true;
  }
  void Disconnect() {
    if (connected_) CfDisconnectSyncRoot(key_);
    connected_ = false;
  }
  fs::path StoreFolder() const { return home_ / "local" / "Pelora" / "cloud-files"; }
  // The store folder of the registered root.
  fs::path Backing() const {
    for (auto& e : fs::directory_iterator(StoreFolder()))
      if (e.is_directory() && fs::exists(e.path() / "items.db")) return e.path();
    return {};
  }
  bool NeedsMount() {
    if (cloud_files::MountAvailable(&skip_)) return true;
    return false;
  }

  cloud_files_tests::TempHome temp_;
  fs::path home_, root_;
  std::string skip_;
  CF_CONNECTION_KEY key_;
  bool connected_ = false;
};

#define REQUIRE_MOUNT() \
  if (!NeedsMount()) GTEST_SKIP() << skip_

// The pages of a file the disk does not hold yet (dirty or being written),
// or -1 when the kernel cannot tell.
long UnwrittenPages(const fs::path& file) {
  struct {
    uint64_t off, len;
  } range{0, 0};
  struct {
    uint64_t cache, dirty, writeback, evicted, recentlyEvicted;
  } pages{};
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  constexpr long kCachestat = 451;  // the page-cache state of a file, Linux 6.5 on
  const long rc = ::syscall(kCachestat, fd, &range, &pages, 0);
  ::close(fd);
  return rc == 0 ? static_cast<long>(pages.dirty + pages.writeback) : -1;
}

// One integer of the item's row as the store's files hold it (`expr` over the
// items table), or -1 without a row.
int RowValueOnDisk(const fs::path& backing, const std::string& rel, const std::string& expr) {
  sqlite3* db = nullptr;
  int out = -1;
  if (sqlite3_open_v2((backing / "items.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT " + expr + " FROM items WHERE rel = ?1";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, rel.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) out = sqlite3_column_int(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// in_sync of the item's row on the disk, or -1 without a row.
int InSyncOnDisk(const fs::path& backing, const std::string& rel) { return RowValueOnDisk(backing, rel, "in_sync"); }

// The bytes the item's row on the disk says are here (the length of its
// ranges), or -1 without a row.
int HydratedOnDisk(const fs::path& backing, const std::string& rel) {
  return RowValueOnDisk(backing, rel, "length(hydrated)");
}

// A power cut takes what the disk does not hold yet. So the moment a
// program's fsync on the mount returns, with its files still open and
// nothing else running, the row that says the file was changed here must be
// among what the disk holds: the store's database and log are read as they
// stand (the row says not in sync, or is gone with the name a rename
// replaced) and the kernel is asked which of their pages are not on the disk
// yet (none may be). A row left in the page cache would come back "in sync"
// after the cut, and the next refresh would put the share's bytes over the
// edit. Two ways programs make an edit durable: an fsync of the file, and a
// save that writes a new file, syncs it, renames it over the old one and
// syncs the folder.
TEST_F(Store, AProgramsFsyncReturnsWithTheRowThatProtectsItsBytesOnTheDisk) {
  REQUIRE_MOUNT();
  ASSERT_EQ(Register(Root()), S_OK);
  struct Case {
    const char* name;
    std::string file;
    // Makes the edit durable; false when a call failed. The open fds stay
    // open until the disk has been looked at.
    std::function<bool(const fs::path& root, std::vector<int>* fds)> edit;
  };
  const Case cases[] = {
      {"fsync of the file", "f1",
       [](const fs::path& root, std::vector<int>* fds) {
         const int fd = ::open((root / "f1").c_str(), O_WRONLY | O_CLOEXEC);
         fds->push_back(fd);
         return fd >= 0 && ::pwrite(fd, "edit", 4, 0) == 4 && ::fsync(fd) == 0;
       }},
      {"a save by rename and an fsync of the folder", "f2",
       [](const fs::path& root, std::vector<int>* fds) {
         const int fd = ::open((root / "f2.new").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
         fds->push_back(fd);
         if (fd < 0 || ::write(fd, "edit", 4) != 4 || ::fsync(fd) != 0) return false;
         if (::rename((root / "f2.new").c_str(), (root / "f2").c_str()) != 0) return false;
         const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         fds->push_back(dir);
         return dir >= 0 && ::fsync(dir) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connect();
    ASSERT_EQ(Shell("cat " + (root_ / c.file).string()), 0);  // fetched, in sync
    // Everything so far is on the disk: a clean stop, as a run that ended.
    Disconnect();
    const fs::path backing = Backing();
    ASSERT_FALSE(backing.empty());
    ::sync();
    ASSERT_EQ(InSyncOnDisk(backing, c.file), 1);
    if (UnwrittenPages(backing / "items.db") < 0) GTEST_SKIP() << "the kernel cannot tell a file's unwritten pages";
    Connect();

    std::vector<int> fds;
    const bool edited = c.edit(root_, &fds);
    const int inSync = InSyncOnDisk(backing, c.file);
    const long dbPages = UnwrittenPages(backing / "items.db");
    const long logPages = UnwrittenPages(backing / "items.db-wal");
    // Closed last to first; the kernel hands the closes to the mount on
    // its own, so the stop waits until the file's (the last) has arrived.
    for (auto fd = fds.rbegin(); fd != fds.rend(); ++fd)
      if (*fd >= 0) ::close(*fd);
    for (int i = 0; i < 2000 && cloud_files::Inspect(At(c.file)).opensThroughMount > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(edited) << std::strerror(errno);
    EXPECT_NE(inSync, 1);
    EXPECT_EQ(dbPages, 0);
    EXPECT_EQ(logPages, 0) << "the log's pages that hold the row are not on the disk";
    // Read back as a new run would.
    Disconnect();
    cloud_files::ForgetProcessState();
    EXPECT_FALSE(cloud_files::Inspect(At(c.file)).inSync);
    EXPECT_EQ(ReadFileBytes(backing / "data" / c.file).value_or("").substr(0, 4), "edit");
  }
}

// What the provider tells the store once the share holds a file (it is in
// sync) and what a refresh does then (drop its bytes) are on the disk when
// the call returns, as a program's fsync is: a row left in the page cache
// would come back after a power cut as "not in sync" (uploaded again, or
// seen as a conflict) or, worse, as "all here" over a file of zeros.
TEST_F(Store, DehydrationAndMarkInSyncReturnWithTheirRowsOnTheDisk) {
  REQUIRE_MOUNT();
  ASSERT_EQ(Register(Root()), S_OK);
  struct Case {
    const char* name;
    std::string file;
    bool edit;  // changed through the mount first, so not in sync
    std::function<HRESULT(HANDLE)> call;
    int inSync, hydrated;  // the row on the disk after the call
  };
  const Case cases[] = {
      {"a dehydration", "f1", false,
       [](HANDLE h) { return CfUpdatePlaceholder(h, nullptr, nullptr, 0, CF_UPDATE_FLAG_DEHYDRATE, nullptr); }, 1, 0},
      {"a dehydration that marks in sync", "f2", true,
       [](HANDLE h) {
         return CfUpdatePlaceholder(h, nullptr, nullptr, 0, CF_UPDATE_FLAG_MARK_IN_SYNC | CF_UPDATE_FLAG_DEHYDRATE,
                                    nullptr);
       },
       1, 0},
      {"an update that marks in sync", "f3", true,
       [](HANDLE h) { return CfUpdatePlaceholder(h, nullptr, nullptr, 0, CF_UPDATE_FLAG_MARK_IN_SYNC, nullptr); }, 1,
       16},
      {"the in-sync state set", "f4", true,
       [](HANDLE h) { return CfSetInSyncState(h, CF_IN_SYNC_STATE_IN_SYNC, 0, nullptr); }, 1, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connect();
    ASSERT_EQ(Shell("cat " + (root_ / c.file).string()), 0);  // fetched, in sync
    if (c.edit) {
      ASSERT_EQ(Shell("echo x >> " + (root_ / c.file).string()), 0);
    }
    for (int i = 0; i < 2000 && cloud_files::Inspect(At(c.file)).opensThroughMount > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const fs::path backing = Backing();
    ASSERT_FALSE(backing.empty());
    // The rows so far are on the disk, so only the call's own can be missing.
    ::sync();
    if (UnwrittenPages(backing / "items.db") < 0) GTEST_SKIP() << "the kernel cannot tell a file's unwritten pages";
    HANDLE h = INVALID_HANDLE_VALUE;
    ASSERT_EQ(CfOpenFileWithOplock(At(c.file), CF_OPEN_FILE_FLAG_EXCLUSIVE, &h), S_OK);
    EXPECT_EQ(c.call(h), S_OK);
    const long dbPages = UnwrittenPages(backing / "items.db");
    const long logPages = UnwrittenPages(backing / "items.db-wal");
    EXPECT_EQ(InSyncOnDisk(backing, c.file), c.inSync);
    EXPECT_EQ(HydratedOnDisk(backing, c.file), c.hydrated);
    CfCloseHandle(h);
    EXPECT_EQ(dbPages, 0);
    EXPECT_EQ(logPages, 0) << "the log's pages that hold the row are not on the disk";
    Disconnect();
  }
}

// A program that still holds a file open when the root disconnects (or
// whose close the kernel has not handed over yet) loses it with the mount:
// no close comes after that, so the disconnect ends its open. Counted on, it
// would refuse every exclusive open and every dehydration of the file for
// the rest of the run.
TEST_F(Store, ADisconnectEndsTheOpensTheMountStillHeld) {
  REQUIRE_MOUNT();
  ASSERT_EQ(Register(Root()), S_OK);
  struct Case {
    const char* name;
    std::string file;
    int flags;
    bool closedBeforeTheStop;
  };
  const Case cases[] = {
      {"held for reading", "f1", O_RDONLY, false},
      {"held for writing", "f2", O_WRONLY, false},
      {"closed just before the stop", "f3", O_WRONLY, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connect();
    const int fd = ::open((root_ / c.file).c_str(), c.flags | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    if (c.flags != O_RDONLY) {
      EXPECT_EQ(::write(fd, "edit", 4), 4);
    }
    if (c.closedBeforeTheStop) ::close(fd);
    // Bounded: a disconnect that waits for the open would hang the test.
    auto stop = std::async(std::launch::async, [&] { Disconnect(); });
    ASSERT_EQ(stop.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    if (!c.closedBeforeTheStop) ::close(fd);
    EXPECT_EQ(cloud_files::Inspect(At(c.file)).opensThroughMount, 0);
    Connect();
    HANDLE h = INVALID_HANDLE_VALUE;
    EXPECT_EQ(CfOpenFileWithOplock(At(c.file), CF_OPEN_FILE_FLAG_EXCLUSIVE, &h), S_OK);
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_EQ(
          CfUpdatePlaceholder(h, nullptr, nullptr, 0, CF_UPDATE_FLAG_MARK_IN_SYNC | CF_UPDATE_FLAG_DEHYDRATE, nullptr),
          S_OK);
      CfCloseHandle(h);
    }
    Disconnect();
  }
}

// 1,000 files read through the mount each write their rows, and so do
// 1,000 edits in the next run (a log never folded would grow to about four
// times its fold size); the log is folded back as it goes, on the
// connection that writes, and by the committing thread itself once the
// writer thread falls a whole fold behind (as on a busy machine), so it
// never holds much more than twice its fold size, and a clean stop leaves
// it empty with every row in the database.
TEST_F(Store, TheLogStaysSmallOverAThousandReadsAndAStopLeavesItEmpty) {
  REQUIRE_MOUNT();
  ASSERT_EQ(Register(Root()), S_OK);
  constexpr uint64_t kFoldBytes = (2 * 1000 + 64) * 4120;  // twice the fold's page count, with a commit's slack
  for (const char* step : {"cat", "edit"}) {
    SCOPED_TRACE(step);
    Connect();
    const fs::path backing = Backing();
    ASSERT_FALSE(backing.empty());
    uint64_t largest = 0;
    for (int from = 0; from < kFiles; from += 100) {
      std::string cmd = "cd " + root_.string() + " && ";
      if (std::string(step) == "cat") {
        cmd += "cat";
        for (int i = from; i < from + 100; ++i) cmd += " f" + std::to_string(i);
      } else {
        cmd += "for i in $(seq " + std::to_string(from) + " " + std::to_string(from + 99) + "); do echo x >> f$i; done";
      }
      ASSERT_EQ(Shell(cmd), 0);
      largest = std::max(largest, SizeOf(backing / "items.db-wal"));
    }
    auto last = cloud_files::Inspect(At("f999"));
    EXPECT_FALSE(last.partial);
    EXPECT_LT(largest, kFoldBytes);
    Disconnect();
    EXPECT_EQ(SizeOf(backing / "items.db-wal"), 0u);
    // The rows are in the database itself.
    EXPECT_GT(SizeOf(backing / "items.db"), static_cast<uint64_t>(kFiles) * 16);
    cloud_files::ForgetProcessState();
  }
  EXPECT_FALSE(cloud_files::Inspect(At("f999")).inSync);
}

// The store's disk is full, with its room for rows used up, and a program
// renames a thousand files none of whose bytes are here: the renames the
// store can still keep the rows of succeed, the rest fail with ENOSPC before
// they change anything. A new run, with the disk still full and once it is
// freed, has every rename that succeeded and none that failed: no change is
// taken as done that is not kept.
TEST_F(Store, OnAFullDiskAChangeSucceedsOnlyWhenItsRowIsKept) {
  REQUIRE_MOUNT();
  ASSERT_EQ(Register(Root()), S_OK);
  Connect();
  ASSERT_EQ(Shell("ls " + root_.string()), 0);
  Disconnect();
  cloud_files::ForgetProcessState();
  const fs::path backing = Backing();
  ASSERT_FALSE(backing.empty());
  const fs::path small = home_ / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=2m") != 0) GTEST_SKIP() << "no tmpfs: " << std::strerror(errno);
  struct Unmount {
    std::vector<fs::path> at;
    ~Unmount() {
      for (auto it = at.rbegin(); it != at.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    }
  } unmount{{small}};
  fs::copy(backing, small, fs::copy_options::recursive);
  ASSERT_EQ(::mount(small.c_str(), backing.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  unmount.at.push_back(backing);
  Connect();
  ASSERT_EQ(Shell("ls " + root_.string()), 0);
  Shell("dd if=/dev/zero of=" + (small / ".filler").string() + " bs=4k");
  const fs::path cut = home_ / "cut";
  Shell("cd " + root_.string() + " && for i in $(seq 0 " + std::to_string(kFiles - 1) +
        "); do mv f$i g$i && echo $i; done > " + cut.string());
  std::vector<bool> done(kFiles, false);
  size_t succeeded = 0;
  {
    std::istringstream lines(ReadFileBytes(cut).value_or(""));
    for (int i; lines >> i;)
      if (i >= 0 && i < kFiles) done[static_cast<size_t>(i)] = true, ++succeeded;
  }
  EXPECT_GT(succeeded, 0u);
  EXPECT_LT(succeeded, static_cast<size_t>(kFiles)) << "the disk never refused a row";
  const auto expectCuts = [&](const char* run) {
    SCOPED_TRACE(run);
    int wrong = 0;
    for (int i = 0; i < kFiles; ++i) {
      const std::string n = std::to_string(i);
      const auto was = cloud_files::Inspect(At("f" + n)), now = cloud_files::Inspect(At("g" + n));
      const auto& item = done[static_cast<size_t>(i)] ? now : was;
      const bool right = !(done[static_cast<size_t>(i)] ? was : now).exists && item.placeholder &&
                         item.size == kBytes.size() && item.inSync;
      if (!right && ++wrong <= 3)
        ADD_FAILURE() << "f" << i << (done[static_cast<size_t>(i)] ? " was renamed" : " was not renamed")
                      << ": f exists " << was.exists << ", g exists " << now.exists << ", size " << item.size;
    }
    EXPECT_EQ(wrong, 0);
  };
  expectCuts("the run that made them");
  Disconnect();
  cloud_files::ForgetProcessState();
  Connect();
  expectCuts("the next run, the disk still full");
  Disconnect();
  cloud_files::ForgetProcessState();
  fs::remove(small / ".filler");
  Connect();
  expectCuts("the next run, the disk freed");
  Disconnect();
  cloud_files::ForgetProcessState();
  Connect();
  expectCuts("the run after it");
}

// A damaged roots.json is a file of registrations that cannot all be read:
// every call answers with a code (none throws), what reads back whole stays
// registered, a new root can be registered (and is kept), and the damaged
// file is kept aside, not overwritten.
TEST_F(Store, ADamagedRegistrationsFileGivesCodesAndRegistrationStillWorks) {
  ASSERT_EQ(Register(Root()), S_OK);
  const std::string whole = ReadFileBytes(StoreFolder() / "roots.json").value_or("");
  ASSERT_NE(whole.find("\"root\""), std::string::npos);
  const std::string entry = whole.substr(whole.find('{'), whole.rfind('}') - whole.find('{') + 1);
  struct Case {
    const char* name;
    std::string text;
    bool keepsRoot;  // the whole entry reads back
  };
  const Case cases[] = {
      {"not JSON", "{\"root\": [", false},
      {"an object, not a list", "{\"root\": \"/x\"}", false},
      {"a list of numbers", "[1, 2, 3]", false},
      {"a null entry", "[null]", false},
      {"a number for the root", "[{\"root\": 5, \"backing\": \"/tmp/x\"}]", false},
      {"no backing folder", "[{\"root\": \"/tmp/nowhere\"}]", false},
      {"an identity that is not hexadecimal", "[{\"root\": \"/tmp/x\", \"backing\": \"/tmp/y\", \"identity\": \"zz\"}]",
       false},
      {"an identity of odd length", "[{\"root\": \"/tmp/x\", \"backing\": \"/tmp/y\", \"identity\": \"2f2\"}]", false},
      {"a number for the provider id", "[{\"root\": \"/tmp/x\", \"backing\": \"/tmp/y\", \"providerId\": 7}]", false},
      {"a whole entry beside a damaged one", "[" + entry + ", {\"root\": 1}]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(StoreFolder() / "roots.json.damaged");
    ASSERT_TRUE(TryWriteFileAtomic(StoreFolder() / "roots.json", c.text));
    cloud_files::ForgetProcessState();
    CF_SYNC_ROOT_STANDARD_INFO info;
    HRESULT hr = S_OK;
    EXPECT_NO_THROW(hr = CfGetSyncRootInfoByPath(At("a"), CF_SYNC_ROOT_INFO_STANDARD, &info, 2088));
    EXPECT_EQ(succeeded(hr), c.keepsRoot);
    EXPECT_EQ(ReadFileBytes(StoreFolder() / "roots.json.damaged"), c.text);
    // What read back is what the next run finds, with no new registration between.
    cloud_files::ForgetProcessState();
    EXPECT_EQ(succeeded(CfGetSyncRootInfoByPath(At("a"), CF_SYNC_ROOT_INFO_STANDARD, &info, 2088)), c.keepsRoot);
    const fs::path other = home_ / "other";
    fs::create_directories(other);
    EXPECT_NO_THROW(hr = Register(to_wide(other.string())));
    EXPECT_EQ(hr, S_OK);
    cloud_files::ForgetProcessState();
    EXPECT_EQ(CfGetSyncRootInfoByPath(to_wide((other / "b").string()), CF_SYNC_ROOT_INFO_STANDARD, &info, 2088), S_OK);
    EXPECT_EQ(succeeded(CfGetSyncRootInfoByPath(At("a"), CF_SYNC_ROOT_INFO_STANDARD, &info, 2088)), c.keepsRoot);
    EXPECT_EQ(CfUnregisterSyncRoot(to_wide(other.string())), S_OK);
    // The next case starts from the root registered again.
    ASSERT_EQ(Register(Root()), S_OK);
    ASSERT_TRUE(TryWriteFileAtomic(StoreFolder() / "roots.json", whole));
  }
}

}  // namespace
