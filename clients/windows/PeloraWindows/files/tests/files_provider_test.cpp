// The provider on a temporary home against a real WebDAV server on loopback:
// start (registrations, connection, the root listed through the mount),
// stop with and without unregistering, the uninstall clean-up, the
// navigation-pane entry, the pending and failure marks, a stop that waits
// for a running callback, and the log.
#include <chrono>
#include <cstdio>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "PeloraWindows/files/provider.h"
#include "PeloraWindows/files/registration.h"
#include "PeloraWindows/files/roots.h"
#include "PeloraWindows/files/tests/files_fixture.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/storage_provider.h"
#include "platform/test_pump.h"
#include "platform/url_scheme.h"
#include "testing/webdav/memory_store.h"
#include "testing/webdav/scripted_server.h"
#include "testing/webdav/test_cert.h"

using namespace pelora::winclient::files;
namespace reg = pelora::platform::registry;

namespace {

using test_support::ShellOut;

// Ends in a backslash so that a sync-root id can be appended directly to name that root's key.
const std::wstring kManager = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager\\";

// Runs providers against a scripted server in the same process. The server answers from an
// in-memory store unless a flag makes a kind of request stall, and the fixture owns every provider
// made by StartOne until TearDown stops it or a test moves it out.
class Provider : public test_support::TempFilesHome {
 protected:
  void SetUp() override {
    TempFilesHome::SetUp();
    // One certificate serves as the client's identity in Config and as the one the server is told
    // to expect; the server's own certificate goes to the client as the host certificate.
    identity_ = tw::makeTestCert("Pelora");
    server_ = std::make_unique<tw::ScriptedDavServer>(
        [this](const tw::DavRequestRecord& r) {
          // The flags are read for each request, so a test can start a provider normally and make
          // only its later listings hang.
          if (stall_ && r.method == "PROPFIND") return tw::DavReply::stall();
          if (quietFeed_ && r.method == "REPORT") return tw::DavReply::stall();
          // The upload worker's own work stays out of the mark tests too.
          if (quietFeed_ && r.method == "PUT") return tw::DavReply::stall();
          return store_.handle(r);
        },
        identity_.certPem);
    store_.makeFolder("/Docs");
    store_.putFile("/readme.txt", "hello");
    // The icon paths written to the registry are built from the module name, so a fixed name makes
    // them predictable.
    pf::SetModuleFileNameForTesting(L"/opt/pelora/PeloraWindows.exe");
  }
  void TearDown() override {
    // Stalled requests are released first: stopping waits for running callbacks, and one of those
    // may be waiting for such a reply. The providers stop while the server still answers, and the
    // server goes last.
    server_->releaseStalls();
    // Stopping with true also removes registrations that a test left in place by stopping with
    // false, so they don't reach the next test.
    for (auto& p : providers_) p->Stop(true);
    providers_.clear();
    store_.wakeWaiters();  // a change-feed request held by the store ends now
    server_->stop();
    pf::SetModuleFileNameForTesting(std::nullopt);
    pf::TakeShellNotifications();
    TempFilesHome::TearDown();
  }
  TFilesConfig Config(const std::wstring& name, const std::wstring& workspace) {
    TFilesConfig c;
    c.folderName = name;
    c.rootFolder = FilesRootFolder(name);
    c.workspaceId = workspace;
    c.dav.host = "127.0.0.1";
    c.dav.port = server_->port();
    c.dav.clientCertPem = identity_.certPem;
    c.dav.clientKeyPem = identity_.keyPem;
    c.dav.hostCertPem = server_->certPem();
    c.dav.timeoutSeconds = 10;
    return c;
  }
  // Returns a borrowed pointer, valid until TearDown or until a test takes the provider out of the
  // list. A failed start is recorded as a test failure and gives null, so callers assert on the
  // result before using it. ASSERT_TRUE can't be used here because the function returns a value.
  FilesProvider* StartOne(const std::wstring& name, const std::wstring& workspace) {
    std::wstring error;
    auto p = FilesProvider::Start(Config(name, workspace), &error);
    EXPECT_TRUE(p) << pf::to_utf8(error);
    if (!p) return nullptr;
    providers_.push_back(std::move(p));
    return providers_.back().get();
  }
  static std::wstring Sid() { return UserSidString(); }
  // The shell and the cloud files service keep separate registrations. This one is found by
  // sync-root id, the one in CloudHas by folder, and a test has to check both to know that a root
  // is gone.
  static bool ShellHas(const std::wstring& id) {
    for (auto& r : pf::StorageProviderSyncRootManager::GetCurrentSyncRoots())
      if (r.Id == id) return true;
    return false;
  }
  static bool CloudHas(const std::wstring& folder) {
    pf::CF_SYNC_ROOT_STANDARD_INFO info;
    return pf::succeeded(pf::CfGetSyncRootInfoByPath(folder, pf::CF_SYNC_ROOT_INFO_STANDARD, &info, 2088));
  }

  // Members are destroyed in reverse order: the providers first, then the server, then the flags
  // and the store that the server's handler uses. Moving the server above the store would let the
  // handler outlive what it reads.
  tw::TestCert identity_;
  tw::MemoryDavStore store_;
  std::atomic<bool> stall_{false};
  std::atomic<bool> quietFeed_{false};  // the feed's requests get no answer (its refreshes stay out)
  std::unique_ptr<tw::ScriptedDavServer> server_;
  std::vector<std::unique_ptr<FilesProvider>> providers_;
};

TEST_F(Provider, StartRegistersWithBothServicesAndTheMountedRootLists) {
  FilesProvider* p = StartOne(L"Work", L"ws 1");
  ASSERT_TRUE(p);
  // The space in the workspace name becomes an underscore, so this id ends in "ws_1".
  const std::wstring id = MakeSyncRootId(L"Pelora", Sid(), L"ws 1");
  EXPECT_EQ(p->syncRootId(), id);
  EXPECT_TRUE(p->registered() && p->connected());
  EXPECT_TRUE(ShellHas(id));
  auto roots = pf::StorageProviderSyncRootManager::GetCurrentSyncRoots();
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].DisplayNameResource, L"Work");
  EXPECT_EQ(roots[0].IconResource, L"/opt/pelora/PeloraWindows.exe,0");
  EXPECT_EQ(roots[0].PopulationPolicy, 1u);
  EXPECT_EQ(roots[0].Context, "/");
  pf::CF_SYNC_ROOT_STANDARD_INFO info;
  ASSERT_EQ(pf::CfGetSyncRootInfoByPath(p->config().rootFolder, pf::CF_SYNC_ROOT_INFO_STANDARD, &info, 2088), pf::S_OK);
  EXPECT_EQ(info.ProviderName, L"Pelora");
  EXPECT_EQ(info.SyncRootIdentity, "/");
  // The root's own navigation node is unpinned: one entry shows all roots.
  auto clsid = reg::GetString(reg::Hive::LocalMachine, kManager + id, L"NamespaceCLSID");
  ASSERT_TRUE(clsid);
  EXPECT_EQ(reg::GetDword(L"Software\\Classes\\CLSID\\" + *clsid, L"System.IsPinnedToNameSpaceTree"), 0u);
  // The path on the volume has its links resolved, so it may differ from the configured folder;
  // paths in callbacks are matched against this form.
  EXPECT_EQ(Native(p->rootOnVolume()), fs::canonical(Native(p->config().rootFolder)).string());

  std::string why;
  // Everything above needs only the registrations. The listings below go through a real mount,
  // which not every machine offers.
  if (!pf::cloud_files::MountAvailable(&why)) GTEST_SKIP() << why;
  int code = -1;
  // Listing the folder makes the provider fetch its content from the server and create the
  // placeholders that are inspected next.
  EXPECT_EQ(ShellOut("ls " + Native(p->config().rootFolder), &code, 20), "Docs\nreadme.txt\n");
  EXPECT_EQ(code, 0);
  auto readme = pf::cloud_files::Inspect(p->config().rootFolder + L"\\readme.txt");
  EXPECT_TRUE(readme.placeholder && readme.inSync);
  EXPECT_EQ(IdentityPath(readme.identity), "/readme.txt");
  EXPECT_FALSE(IdentityEtag(readme.identity).empty());  // the version it describes
  // The size is that of "hello" in the store; the file has only been listed, not read.
  EXPECT_EQ(readme.size, 5u);
  // Below a folder, an identity names the item's whole path on the share.
  store_.putFile("/Docs/notes.txt", "abc");
  EXPECT_EQ(ShellOut("ls " + Native(p->config().rootFolder + L"\\Docs"), &code, 20), "notes.txt\n");
  auto notes = pf::cloud_files::Inspect(p->config().rootFolder + L"\\Docs\\notes.txt");
  EXPECT_EQ(IdentityPath(notes.identity), "/Docs/notes.txt");
  EXPECT_FALSE(IdentityEtag(notes.identity).empty());
  // Building the identity again from its path and etag must give the same bytes, so it holds
  // nothing beyond these two.
  EXPECT_EQ(notes.identity, MakeIdentity("/Docs/notes.txt", IdentityEtag(notes.identity)));
}

TEST_F(Provider, StopKeepsTheRegistrationsUnlessAskedAndStopTwiceOnlyUnregisters) {
  FilesProvider* p = StartOne(L"Work", L"ws-1");
  ASSERT_TRUE(p);
  const std::wstring root = p->config().rootFolder;
  const std::wstring id = p->syncRootId();
  // False ends the connection and the mount but leaves both registrations, so the folder remains
  // known as a sync root while no provider runs.
  p->Stop(false);
  EXPECT_FALSE(p->connected());
  EXPECT_FALSE(pf::cloud_files::IsMounted(root));
  EXPECT_TRUE(ShellHas(id));
  EXPECT_TRUE(CloudHas(root));
  p->Stop(false);  // nothing more
  EXPECT_TRUE(CloudHas(root));
  // The provider is already stopped, so this call has no connection to end, yet it must still
  // remove what the earlier stops kept.
  p->Stop(true);  // only unregisters
  EXPECT_FALSE(ShellHas(id));
  EXPECT_FALSE(CloudHas(root));
  EXPECT_FALSE(reg::GetString(reg::Hive::LocalMachine, kManager + id, L"NamespaceCLSID"));

  // A later start of the same workspace finds its root again.
  FilesProvider* again = StartOne(L"Work", L"ws-1");
  ASSERT_TRUE(again);
  // The start above had to register anew, since Stop(true) had removed everything. This stop keeps
  // the registrations, so the third start covers the other case, a root that is still registered.
  again->Stop(false);
  FilesProvider* third = StartOne(L"Work", L"ws-1");
  EXPECT_TRUE(third && third->registered());
}

TEST_F(Provider, StartFailsWithoutTheParentFolderAndWithoutASidSkipsOnlyTheShell) {
  TFilesConfig c = Config(L"x", L"ws");
  // The start creates the root folder itself but not the folder above it, so a parent that doesn't
  // exist makes it fail. Start is called directly because StartOne would count the failure against
  // the test.
  c.rootFolder = pf::to_wide((base_ / "missing" / "x").string());
  std::wstring error;
  EXPECT_FALSE(FilesProvider::Start(c, &error));
  EXPECT_EQ(error, L"couldn't create the sync-root folder");

  pf::SetUserSidForTests(L"");
  FilesProvider* p = StartOne(L"NoSid", L"ws-2");
  // Reset before the first assertion that can leave the test, so that the empty SID doesn't stay
  // in force for later tests.
  pf::SetUserSidForTests(std::nullopt);
  ASSERT_TRUE(p);
  // Without a SID no shell id can be formed, so the id stays empty and the shell list too.
  // registered() is still true, on the strength of the cloud files registration alone.
  EXPECT_TRUE(p->syncRootId().empty());
  EXPECT_TRUE(p->registered());
  EXPECT_TRUE(pf::StorageProviderSyncRootManager::GetCurrentSyncRoots().empty());
}

TEST_F(Provider, TheUninstallCleanUpRemovesEveryRootOfTheFileAndNoForeignOne) {
  FilesProvider* a = StartOne(L"A", L"ws-a");
  FilesProvider* b = StartOne(L"B", L"ws-b");
  ASSERT_TRUE(a && b);
  // Both providers are stopped with their registrations kept, which is the state the clean-up has
  // to deal with: roots on record and nobody serving them.
  a->Stop(false);
  b->Stop(false);
  // A root of another provider, named in the file too, and another user's shell root.
  fs::create_directories(Native(FilesRootFolder(L"Other")));
  pf::CF_SYNC_REGISTRATION other;
  other.ProviderName = L"OtherSync";
  ASSERT_EQ(pf::CfRegisterSyncRoot(FilesRootFolder(L"Other"), &other, nullptr, 0), pf::S_OK);
  pf::StorageProviderSyncRootInfo foreign;
  // The id starts with the same provider name but carries another SID, so matching on the name
  // alone would wrongly remove it.
  foreign.Id = L"Pelora!S-1-5-21-9!ws-x";
  foreign.Path = FilesRootFolder(L"Other");
  pf::StorageProviderSyncRootManager::Register(foreign);
  // The file names all three folders, so being listed isn't enough for removal: "Other" is
  // registered under a different provider name and must survive.
  ASSERT_TRUE(WriteFilesRoots(FilesRootsPath(), {{L"ws-a", L"A"}, {L"ws-b", L"B"}, {L"ws-o", L"Other"}}));
  RegisterNavigationPaneEntry(FilesHomeFolder());

  UninstallCleanup();
  EXPECT_FALSE(CloudHas(FilesRootFolder(L"A")));
  EXPECT_FALSE(CloudHas(FilesRootFolder(L"B")));
  EXPECT_TRUE(CloudHas(FilesRootFolder(L"Other")));
  auto shell = pf::StorageProviderSyncRootManager::GetCurrentSyncRoots();
  ASSERT_EQ(shell.size(), 1u);
  EXPECT_EQ(shell[0].Id, foreign.Id);
  EXPECT_FALSE(reg::KeyExists(std::wstring(L"Software\\Classes\\CLSID\\") + kNavigationPaneClsid));
  // No provider in the fixture owns this root, so TearDown would not remove it.
  pf::CfUnregisterSyncRoot(FilesRootFolder(L"Other"));
}

// The attach flow's removal of a root left by an earlier layout removes only
// a stopped root of ours, named by its own folder.
struct AtCase {
  const char* name;
  // Inside names a folder below a stopped root of ours. The other kinds name the root folder
  // itself, in the state the kind describes.
  enum class Kind { OursStopped, OursRunning, Inside, Foreign, Unregistered } kind;
  bool removed;
};

// The fixture comes from Provider, which has no parameter, so the parameter interface is added as
// a second base to make TEST_P possible.
class UnregisterAt : public Provider, public ::testing::WithParamInterface<AtCase> {};

TEST_P(UnregisterAt, RemovesOnlyAStoppedRootOfOurs) {
  const AtCase c = GetParam();
  const std::wstring root = FilesRootFolder(L"A");
  std::wstring target = root;
  switch (c.kind) {
    case AtCase::Kind::OursStopped:
    case AtCase::Kind::Inside:
      ASSERT_TRUE(StartOne(L"A", L"ws-a"));
      providers_.back()->Stop(false);
      // A lookup by path also answers for folders inside a sync root, so finding our root isn't
      // enough; the path asked for must be the root's own folder.
      if (c.kind == AtCase::Kind::Inside) target = root + L"\\Docs";
      break;
    case AtCase::Kind::OursRunning:
      ASSERT_TRUE(StartOne(L"A", L"ws-a"));
      // Left running on purpose; TearDown stops it.
      break;
    case AtCase::Kind::Foreign: {
      fs::create_directories(Native(root));
      pf::CF_SYNC_REGISTRATION other;
      other.ProviderName = L"OtherSync";
      ASSERT_EQ(pf::CfRegisterSyncRoot(root, &other, nullptr, 0), pf::S_OK);
      break;
    }
    case AtCase::Kind::Unregistered:
      fs::create_directories(Native(root));
      break;
  }
  // Checks the starting state, so that a root that was never registered can't pass for one that
  // was removed.
  ASSERT_EQ(CloudHas(root), c.kind != AtCase::Kind::Unregistered);
  UnregisterSyncRootAt(target);
  // The question is asked of the root even when the target was a folder inside it: the root around
  // the target must not go either.
  EXPECT_EQ(CloudHas(root), c.kind != AtCase::Kind::Unregistered && !c.removed);
  if (c.kind == AtCase::Kind::Foreign) pf::CfUnregisterSyncRoot(root);
}

INSTANTIATE_TEST_SUITE_P(Registration, UnregisterAt,
                         ::testing::Values(AtCase{"ours_stopped", AtCase::Kind::OursStopped, true},
                                           AtCase{"ours_running", AtCase::Kind::OursRunning, false},
                                           AtCase{"inside_our_root", AtCase::Kind::Inside, false},
                                           AtCase{"another_provider", AtCase::Kind::Foreign, false},
                                           AtCase{"not_registered", AtCase::Kind::Unregistered, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NavigationPane, TheTwelveWritesInOrder) {
  auto w = NavigationPaneWrites(L"C:\\home", L"C:\\p.exe,0");
  // The class id is spelled out here instead of taken from kNavigationPaneClsid, so a change of
  // that constant makes this test fail.
  const std::wstring cls = L"Software\\Classes\\CLSID\\{9859FE7F-68EA-4F3D-863A-E9A410626FFA}";
  using T = TRegistryWrite::Type;
  struct Row {
    std::wstring key, name;
    T type;
    std::wstring text;
    uint32_t number;
  };
  // Writes to the same key stand next to each other, and ApplyRegistryWrites goes through them in
  // this order. String rows leave the number at 0 and Dword rows leave the text empty, and the
  // unused half is compared as well.
  std::vector<Row> expected{
      {cls, L"", T::String, L"Pelora", 0},
      {cls, L"System.IsPinnedToNameSpaceTree", T::Dword, L"", 1},
      {cls, L"SortOrderIndex", T::Dword, L"", 66},
      {cls + L"\\DefaultIcon", L"", T::String, L"C:\\p.exe,0", 0},
      {cls + L"\\InProcServer32", L"", T::ExpandString, L"%SystemRoot%\\system32\\shell32.dll", 0},
      {cls + L"\\Instance", L"CLSID", T::String, L"{0E5AAE11-A475-4c5b-AB00-C66DE400274E}", 0},
      {cls + L"\\Instance\\InitPropertyBag", L"Attributes", T::Dword, L"", 17},
      {cls + L"\\Instance\\InitPropertyBag", L"TargetFolderPath", T::ExpandString, L"C:\\home", 0},
      {cls + L"\\ShellFolder", L"FolderValueFlags", T::Dword, L"", 40},
      {cls + L"\\ShellFolder", L"Attributes", T::Dword, L"", 0xF080004D},
      {L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\HideDesktopIcons\\NewStartPanel",
       L"{9859FE7F-68EA-4F3D-863A-E9A410626FFA}", T::Dword, L"", 1},
      {L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace\\"
       L"{9859FE7F-68EA-4F3D-863A-E9A410626FFA}",
       L"", T::String, L"Pelora", 0},
  };
  // The sizes must agree before the loop, which indexes both lists with the same counter.
  ASSERT_EQ(w.size(), expected.size());
  for (size_t i = 0; i < w.size(); ++i) {
    EXPECT_EQ(w[i].key, expected[i].key) << i;
    EXPECT_EQ(w[i].name, expected[i].name) << i;
    EXPECT_EQ(w[i].type, expected[i].type) << i;
    EXPECT_EQ(w[i].text, expected[i].text) << i;
    EXPECT_EQ(w[i].number, expected[i].number) << i;
  }
}

TEST(NavigationPane, AKeyThatCannotBeCreatedIsSkippedAndAFailedValueEndsItsKey) {
  auto writes = NavigationPaneWrites(L"/home", L"/p,0");
  std::vector<std::wstring> done;
  RegistrySink sink;
  // Refusing this one key costs its single value only; the keys after it must still be written.
  sink.createKey = [](const std::wstring& key) { return !key.ends_with(L"\\DefaultIcon"); };
  sink.setValue = [&](const TRegistryWrite& w) {
    // The first value of the ShellFolder key fails, so the second one there, Attributes, must not
    // be tried. The Attributes entry in the expected list is the one from InitPropertyBag.
    if (w.name == L"FolderValueFlags") return false;
    // A default value has no name, so it is recorded under the last part of its key. Of the twelve
    // writes, one is lost with DefaultIcon, one fails and one is skipped after it, which leaves
    // the nine below.
    done.push_back(w.name.empty() ? w.key.substr(w.key.rfind(L'\\') + 1) : w.name);
    return true;
  };
  ApplyRegistryWrites(writes, sink);
  EXPECT_EQ(done, (std::vector<std::wstring>{
                      L"{9859FE7F-68EA-4F3D-863A-E9A410626FFA}", L"System.IsPinnedToNameSpaceTree", L"SortOrderIndex",
                      L"InProcServer32", L"CLSID", L"Attributes", L"TargetFolderPath",
                      L"{9859FE7F-68EA-4F3D-863A-E9A410626FFA}", L"{9859FE7F-68EA-4F3D-863A-E9A410626FFA}"}));
}

TEST_F(Provider, TheNavigationPaneEntryIsWrittenOnceAndRemovedWhole) {
  int writes = 0;
  RegistrySink counting = RegistryOfCurrentUser();
  // The real setter is copied out before it is replaced; the counting one calls the copy and would
  // otherwise call itself without end.
  auto set = counting.setValue;
  counting.setValue = [&](const TRegistryWrite& w) {
    ++writes;
    return set(w);
  };
  const std::wstring home = FilesHomeFolder();
  RegisterNavigationPaneEntry(home, counting);
  EXPECT_EQ(writes, 12);
  RegisterNavigationPaneEntry(home, counting);
  EXPECT_EQ(writes, 12);  // current: nothing written
  const std::wstring cls = std::wstring(L"Software\\Classes\\CLSID\\") + kNavigationPaneClsid;
  EXPECT_EQ(reg::GetString(cls + L"\\Instance\\InitPropertyBag", L"TargetFolderPath"), home);
  EXPECT_EQ(reg::GetValueType(cls + L"\\Instance\\InitPropertyBag", L"TargetFolderPath"), reg::ValueType::ExpandString);
  EXPECT_EQ(reg::GetString(cls + L"\\DefaultIcon", L""), L"/opt/pelora/PeloraWindows.exe,0");
  RegisterNavigationPaneEntry(home + L"\\elsewhere", counting);
  // A different target folder makes the entry outdated, and all twelve values are written again
  // rather than just the changed one: 12 + 12 = 24.
  EXPECT_EQ(writes, 24);
  UnregisterNavigationPaneEntry();
  EXPECT_FALSE(reg::KeyExists(cls));
  EXPECT_FALSE(
      reg::KeyExists(std::wstring(L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace\\") +
                     kNavigationPaneClsid));
  // Here the entry is a single value in a key that other desktop icons use as well, so the value
  // is checked and not the key.
  EXPECT_FALSE(reg::GetDword(L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\HideDesktopIcons\\NewStartPanel",
                             kNavigationPaneClsid));
}

// ---- pending and failure marks --------------------------------------------------

// A watcher that never reports: the records below are the test's alone.
class QuietWatcher : public pf::DirectoryWatcher {
 public:
  // Accepting the read without setting the event looks like a folder in which nothing changes, so
  // no local change is picked up behind the test's back.
  bool Read(void*, uint32_t, bool, uint32_t, pf::Event*) override { return true; }
  bool Result(uint32_t*) override { return false; }
  void Cancel() override {}
};

// Works on a running provider whose outside influences are shut off: the change feed and uploads
// stall and the watcher is silent. Marks then change only through the calls a test makes.
class Marks : public Provider {
 protected:
  void TearDown() override {
    // The provider stops first, with the watcher it was started with; only then does the factory
    // go back to the default.
    Provider::TearDown();
    pf::SetDirectoryWatcherFactory(nullptr);
  }
  void SetUp() override {
    Provider::SetUp();
    // The flag and the watcher factory must be in place before StartOne, which starts the work
    // they are meant to hold back.
    quietFeed_ = true;  // these placeholders exist only here
    pf::SetDirectoryWatcherFactory([](std::wstring_view) { return std::make_unique<QuietWatcher>(); });
    p_ = StartOne(L"Work", L"ws-1");
    ASSERT_TRUE(p_);
    // The start-up walk settles folders on its own thread: let it finish
    // before the placeholders below exist, so their marks are the test's.
    p_->WaitForResumeWalk();
    // a\b\ as folder placeholders in sync, with two files in a\b.
    Place(L"", L"a", true);
    Place(L"a", L"b", true);
    Place(L"a\\b", L"f.txt", false);
    Place(L"a\\b", L"g.txt", false);
    Place(L"", L"top.txt", false);
  }
  void Place(const std::wstring& folder, const std::wstring& name, bool dir) {
    pf::CF_PLACEHOLDER_CREATE_INFO ci;
    ci.RelativeFileName = name.c_str();
    ci.FsMetadata.BasicInfo.FileAttributes = dir ? pf::FILE_ATTRIBUTE_DIRECTORY : pf::FILE_ATTRIBUTE_NORMAL;
    // The identity is the remote path alone, without an etag. The string has to live until
    // CfCreatePlaceholders returns, because the structure holds only a pointer to it.
    std::string id = RemotePath(JoinLocal(folder, name));
    ci.FileIdentity = id.data();
    ci.FileIdentityLength = static_cast<uint32_t>(id.size());
    // The placeholders start in sync, so a later loss of that state comes from the test. On-demand
    // population is off because the server has no such folders to list.
    ci.Flags =
        pf::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC | pf::CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION;
    ASSERT_EQ(pf::CfCreatePlaceholders(p_->FullPath(folder), &ci, 1, 0, nullptr), pf::S_OK);
  }
  bool InSync(const std::wstring& rel) { return pf::cloud_files::Inspect(p_->FullPath(rel)).inSync; }
  // Empty when no status text is recorded for the root, which is how the tests tell "no failure"
  // from a message.
  std::optional<std::wstring> Status() { return pf::cloud_files::RecordedFor(p_->config().rootFolder).syncStatusText; }
  FilesProvider* p_ = nullptr;
};

TEST_F(Marks, PendingFilesMarkEveryFolderAboveUntilTheLastIsDone) {
  p_->MarkPending(L"a\\b\\f.txt");
  p_->MarkPending(L"a\\b\\f.txt");  // twice: no count changes
  p_->MarkPending(L"a\\b\\g.txt");
  // Each pending file counts once in every folder above it. Both files lie in a\b, so a\b, a and
  // the root, written as the empty string, each show 2.
  EXPECT_EQ(p_->PendingBelowCounts(), (std::map<std::wstring, uint64_t>{{L"", 2}, {L"a", 2}, {L"a\\b", 2}}));
  EXPECT_FALSE(InSync(L"a\\b"));
  EXPECT_FALSE(InSync(L"a"));
  EXPECT_FALSE(InSync(L""));
  p_->ClearPending(L"a\\b\\f.txt");
  // g.txt is still pending, so the count here went from 2 to 1 and the folder must stay marked.
  EXPECT_FALSE(InSync(L"a\\b"));
  p_->ClearPending(L"nothing");  // not pending: nothing changes
  p_->ClearPending(L"a\\b\\g.txt");
  EXPECT_TRUE(InSync(L"a\\b") && InSync(L"a") && InSync(L""));
  // At zero the entry itself is erased, so an empty map means that nothing is pending anywhere.
  EXPECT_TRUE(p_->PendingBelowCounts().empty());

  // A folder that vanished: its records go, the folders above are released
  // and nothing is asked of the vanished ones.
  p_->MarkPending(L"a\\b\\f.txt");
  p_->MarkPending(L"top.txt");
  // Before this call the root counts 2, one for f.txt and one for top.txt. Forgetting "a" drops
  // f.txt with its share of the root's count, which leaves 1.
  p_->ForgetLocal(L"a");
  EXPECT_EQ(p_->PendingPaths(), (std::set<std::wstring>{L"top.txt"}));
  EXPECT_EQ(p_->PendingBelowCounts(), (std::map<std::wstring, uint64_t>{{L"", 1}}));
  EXPECT_FALSE(InSync(L"a"));  // untouched: it is gone as far as the engine knows
}

TEST_F(Marks, FailuresShowOnTheFileAndOneStatusTextOnTheRoot) {
  p_->NoteUploadFailure(L"a\\b\\g.txt");
  // g.txt fails before f.txt, so the text shows that the latest failure wins, not the first one or
  // the last in string order.
  p_->NoteUploadFailure(L"a\\b\\f.txt");
  EXPECT_EQ(Status(), L"Couldn't upload f.txt. It will try again.");  // the last to fail
  EXPECT_EQ(pf::ShellPropertiesOf(p_->FullPath(L"a\\b\\f.txt")).transferStatus, pf::STS_HASERROR);
  // Clearing one failure removes the error from that file only. The root has a single text for all
  // failures, so it stays while f.txt is still on record.
  p_->ClearUploadFailure(L"a\\b\\g.txt");
  EXPECT_EQ(Status(), L"Couldn't upload f.txt. It will try again.");
  EXPECT_EQ(pf::ShellPropertiesOf(p_->FullPath(L"a\\b\\g.txt")).transferStatus, pf::STS_NONE);
  p_->NoteUploadFailure(L"top.txt");
  p_->ClearUploadFailure(L"top.txt");
  EXPECT_EQ(Status(), L"Couldn't upload f.txt. It will try again.");  // the first remaining, in string order
  p_->ClearUploadFailure(L"a\\b\\f.txt");
  // With no failure left, both the text and the status code of the root must be gone.
  EXPECT_FALSE(Status());
  EXPECT_EQ(pf::cloud_files::RecordedFor(p_->config().rootFolder).syncStatusCode, 0u);
}

TEST_F(Marks, AFolderWithAPlainOrFailedFileBelowItStaysNotInSync) {
  p_->MarkPending(L"a\\b\\f.txt");
  ASSERT_FALSE(InSync(L"a\\b"));
  // Left behind by an earlier run: not in sync, nothing pending.
  p_->ClearPending(L"a\\b\\f.txt");
  // Clearing the last pending file has put the folders back in sync, so the leftover state has to
  // be set by hand.
  p_->SetInSync(L"a\\b", false);
  p_->SetInSync(L"a", false);

  // A file written like this is not a placeholder, so it stands for local content that the server
  // doesn't have yet.
  ASSERT_TRUE(pf::cloud_files::offline::WriteFile(p_->FullPath(L"a\\b\\plain.txt"), "new"));
  // The inner folder is settled before the outer one, because a folder can only be in sync when
  // the folders below it are.
  p_->SettleFolder(L"a\\b");
  p_->SettleFolder(L"a");
  EXPECT_FALSE(InSync(L"a\\b"));
  EXPECT_FALSE(InSync(L"a"));

  ASSERT_TRUE(pf::DeleteFileW(p_->FullPath(L"a\\b\\plain.txt")));
  // f.txt is still a placeholder in sync, so here the recorded failure alone keeps the folder from
  // settling.
  p_->NoteUploadFailure(L"a\\b\\f.txt");
  p_->SettleFolder(L"a\\b");
  EXPECT_FALSE(InSync(L"a\\b"));

  p_->ClearUploadFailure(L"a\\b\\f.txt");
  p_->SettleFolder(L"a\\b");
  p_->SettleFolder(L"a");
  EXPECT_TRUE(InSync(L"a\\b"));
  EXPECT_TRUE(InSync(L"a"));
}

TEST_F(Marks, NewHereRecordsFollowRenamesAndDeletes) {
  p_->AddNewHere("/d/x.txt");
  p_->AddNewHere("/d/e/y.txt");
  p_->AddNewHere("/dz.txt");
  // "/dz.txt" begins with the same characters as "/d" but isn't below it, so the rename must leave
  // it alone.
  p_->RenameNewHere("/d", "/n");
  EXPECT_EQ(p_->NewHerePaths(), (std::set<std::string>{"/dz.txt", "/n/e/y.txt", "/n/x.txt"}));
  // Taking a record also removes it, so the second call for the same path finds nothing.
  EXPECT_TRUE(p_->TakeNewHere("/n/x.txt"));
  EXPECT_FALSE(p_->TakeNewHere("/n/x.txt"));
  p_->RemoveNewHereUnder("/n");
  EXPECT_EQ(p_->NewHerePaths(), (std::set<std::string>{"/dz.txt"}));
}

TEST_F(Provider, ALocalPathMadeFromARemoteOneStaysUnderTheRoot) {
  FilesProvider* p = StartOne(L"Work", L"ws-1");
  ASSERT_TRUE(p);
  // The mapping works on the text of the path, so nothing has to exist there.
  EXPECT_EQ(p->LocalPathOfRemote("/a/b"), p->config().rootFolder + L"\\a\\b");
  EXPECT_EQ(p->LocalPathOfRemote("/"), p->config().rootFolder);
  // With ".." accepted, this path would end up in the folder of another root next to this one.
  EXPECT_FALSE(p->LocalPathOfRemote("/../Other/x"));
  EXPECT_FALSE(p->LocalPathOfRemote("/a/../../x"));
  pf::CF_CALLBACK_INFO info;
  // Callbacks name files by their path on the volume; the result has to start with the configured
  // root folder instead.
  std::wstring inside = p->rootOnVolume() + L"\\a\\b.txt";
  info.NormalizedPath = inside.c_str();
  EXPECT_EQ(p->LocalPathOfCallback(info), p->config().rootFolder + L"\\a\\b.txt");
  // Appending "2" gives a sibling whose path starts with the same characters as the root. It isn't
  // inside, and the empty result says so.
  std::wstring sibling = p->rootOnVolume() + L"2\\x";
  info.NormalizedPath = sibling.c_str();
  EXPECT_EQ(p->LocalPathOfCallback(info), L"");
}

// ---- stopping while a callback runs ---------------------------------------------

TEST_F(Provider, AStopFromTheUiThreadWaitsForARunningCallbackOnThePool) {
  FilesProvider* raw = StartOne(L"Work", L"ws-1");
  ASSERT_TRUE(raw);
  // Release takes ownership, so the provider leaves the fixture's list and TearDown won't stop it
  // a second time.
  std::unique_ptr<FilesProvider> p = std::move(providers_.back());
  providers_.pop_back();
  stall_ = true;  // the listing's request hangs until released
  const std::wstring root = p->config().rootFolder;
  // The listing runs on its own thread because it blocks until the stalled reply is released.
  auto listing = std::async(std::launch::async, [&] { return pf::cloud_files::driver::List(root); });
  // The change feed asks too; the listing is the request that stalls.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       p->activeCallbacks() == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(server_->waitForRequests(1, 20s));
  // The callback is now known to be running, which is the state the stop has to cope with.
  EXPECT_EQ(p->activeCallbacks(), 1);

  // Takes the place of the UI thread's message loop; RunUntil below lets the completion of the
  // stop arrive on this thread.
  pf::TestPump pump;
  std::atomic<bool> stopped{false};
  auto started = std::chrono::steady_clock::now();
  FilesProvider::Release(std::move(p), false, [&] { stopped = true; });
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // the UI thread did not wait
  // The callback still hangs on the stalled reply, so the stop can't have finished yet.
  EXPECT_FALSE(stopped);
  server_->releaseStalls();
  stall_ = false;
  ASSERT_EQ(listing.wait_for(20s), std::future_status::ready);
  listing.get();  // answered either way (a retried request may succeed): no program hangs
  ASSERT_TRUE(pump.RunUntil([&] { return stopped.load(); }, 20s));
  // Release was called with false, so the registration outlives the provider.
  EXPECT_TRUE(CloudHas(root));
}

// ---- the log ----------------------------------------------------------------------

TEST(FilesLog, WritesOnlyWhenSetAndCutsLongMessages) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each death test re-runs this body in a new process, which must write
  // where this one looks: the folder, one per test process (so test
  // programs running side by side keep apart), passes down in the
  // environment.
  const char* given = std::getenv("PELORA_FILES_LOG_TEST_DIR");
  const fs::path dir =
      given ? fs::path(given) : fs::temp_directory_path() / ("pelora-files-log-test-" + std::to_string(::getpid()));
  if (!given) ::setenv("PELORA_FILES_LOG_TEST_DIR", dir.c_str(), 1);
  // A child runs this line too, before it logs, so the text read at the end comes from the last
  // run alone.
  fs::remove_all(dir);
  fs::create_directories(dir / "Pelora");
  const fs::path file = dir / "Pelora" / "files.log";
  // A null argument unsets its variable, which is a different case from an empty string. The exit
  // code 0 also shows that Log returns normally when it has nowhere to write.
  auto run = [&](const char* flag, const char* local) {
    EXPECT_EXIT(
        {
          if (flag)
            ::setenv("PELORA_FILES_LOG", flag, 1);
          else
            ::unsetenv("PELORA_FILES_LOG");
          if (local)
            ::setenv("LOCALAPPDATA", local, 1);
          else
            ::unsetenv("LOCALAPPDATA");
          Log(L"start %ls host=%hs n=%d", L"C:\\root", "h\xc3\xa9st", 7);
          Log(L"%ls", std::wstring(3000, L'x').c_str());
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  };
  // A log is written only when the flag isn't empty and LOCALAPPDATA names a folder. Each of the
  // first three runs leaves out one of these, and the file must not appear.
  run(nullptr, dir.c_str());
  EXPECT_FALSE(fs::exists(file));
  run("", dir.c_str());
  EXPECT_FALSE(fs::exists(file));
  run("1", nullptr);
  EXPECT_FALSE(fs::exists(file));
  run("1", dir.c_str());
  std::string text = pf::ReadFileBytes(file).value_or("");
  auto first = text.substr(0, text.find("\r\n"));
  // A line holds the time with milliseconds, a number in brackets that may be padded with spaces,
  // and the message. The narrow argument was UTF-8 already and must arrive byte for byte.
  EXPECT_TRUE(std::regex_match(first, std::regex("\\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[ *\\d{1,}\\] "
                                                 "start C:\\\\root host=h\xc3\xa9st n=7")))
      << first;
  auto second = text.substr(text.find("\r\n") + 2);
  // The time and the number vary, so the line is compared from behind the closing bracket on.
  second = second.substr(second.find("] ") + 2);
  EXPECT_EQ(second, std::string(2047, 'x') + "\r\n");  // cut to 2048 characters with the terminator
  fs::remove_all(dir);
  ::unsetenv("PELORA_FILES_LOG_TEST_DIR");
}

TEST(VolumePath, AFolderThatCannotBeOpenedLosesItsDriveAndTrailingBackslashes) {
  // The folder doesn't exist, so the path can't be taken from an open handle and is derived from
  // the text: "C:" goes, and so do both backslashes at the end.
  EXPECT_EQ(VolumeRelativePath(L"C:\\nowhere\\at\\all\\\\"), L"\\nowhere\\at\\all");
  // A lone backslash is the root of the volume, so trimming must stop before the result becomes
  // empty.
  EXPECT_EQ(VolumeRelativePath(L"\\"), L"\\");
}

}  // namespace
