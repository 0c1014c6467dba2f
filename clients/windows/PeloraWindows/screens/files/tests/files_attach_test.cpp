// The attach flow end to end on loopback: a launched App signed in to the
// fake service, whose running workspace's runtime points at the test
// streaming host; the host reports the Apache WebDAV rig as its file server,
// and the rig presents the host's certificate, which the provider pins. The
// PIN reaches the host the way the service would carry it: from the
// SendPairingPin call the flow makes.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include "PeloraWindows/app/tests/screen_fixture.h"
#include "PeloraWindows/files/provider.h"
#include "PeloraWindows/files/registration.h"
#include "PeloraWindows/files/roots.h"
#include "PeloraWindows/files/tests/files_fixture.h"
#include "PeloraWindows/orchestrator/device_identity.h"
#include "core/client/identity.h"
#include "platform/cloud_files.h"
#include "platform/registry.h"
#include "platform/storage_provider.h"
#include "platform/strings.h"
#include "testing/streamhost/host_http.h"
#include "testing/webdav/apache_server.h"

namespace files = pelora::winclient::files;
namespace pf = pelora::platform;
namespace pc = pelora::client;
namespace sh = pelora::testing::streamhost;
namespace tw = pelora::testing::webdav;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using pelora::winclient::files::test_support::Pattern;
using pelora::winclient::files::test_support::ShellOut;

constexpr const wchar_t* kWs = L"ws-design";

std::string Native(const std::wstring& path) {
  std::string s = pf::to_utf8(path);
  for (auto& c : s)
    if (c == '\\') c = '/';
  return s;
}

struct Attach : pelora::ui::testing::ScreenFixture {
  void SetUp() override {
    ScreenFixture::SetUp();
    const char* profile = std::getenv("USERPROFILE");
    savedProfile = profile ? std::optional<std::string>(profile) : std::nullopt;
    ::setenv("USERPROFILE", (home.path() / "profile").c_str(), 1);
    fs::create_directories(home.path() / "profile");
    pf::cloud_files::ForgetProcessState();
    // The identity the flow loads is the one the rig lets in.
    identity = pc::ClientIdentity::loadOrCreate(pelora::util::AppDataDir());
    ASSERT_TRUE(identity);
    host = std::make_unique<sh::StreamHost>();
    host->start();
    auto started = tw::ApacheDavServer::start(identity->certPem, {host->identity().certPem, host->identity().keyPem});
    if (!started.skipReason.empty()) GTEST_SKIP() << started.skipReason;
    ASSERT_TRUE(started.server) << started.error;
    rig = std::move(started.server);
    rig->writeFile("Docs/a.txt", "alpha");
    rig->writeFile("readme.txt", "hello");
    host->state().with([&](sh::HostData& d) { d.filesPort = rig->port(); });
    service->WithState([&](nlohmann::json& s) {
      auto& ports = s["details"]["ws-design"]["runtime"]["ports"];
      ports["https"] = host->httpsPort();
      ports["http"] = host->httpPort();
    });
  }
  void TearDown() override {
    if (app) {
      for (auto& [id, p] : app->FilesProviders)
        if (p) p->Stop(true);
      app->FilesProviders.clear();
    }
    // Flows under way end before the fakes go, so none waits on the UI queue
    // (holding the App) after the last pump.
    if (app) pump.RunUntil([&] { return app->FilesAttaching.empty(); }, 60s);
    rig.reset();
    if (host) host->stop();
    ScreenFixture::TearDown();
    pump.RunUntilIdle();
    pf::cloud_files::ForgetProcessState();
    if (savedProfile)
      ::setenv("USERPROFILE", savedProfile->c_str(), 1);
    else
      ::unsetenv("USERPROFILE");
  }

  // The PIN calls the flow made so far.
  std::vector<std::wstring> PinCalls() const {
    std::vector<std::wstring> out;
    for (const auto& c : app->Trace.calls)
      if (c.rfind(L"SendPairingPin ", 0) == 0) out.push_back(c);
    return out;
  }
  // Plays the service: waits for the flow's PIN call number `n` and hands
  // the PIN it carries to the host.
  std::wstring DeliverPin(size_t n) {
    if (!pump.RunUntil([&] { return PinCalls().size() >= n; }, 60s)) return L"";
    const std::wstring call = PinCalls()[n - 1];
    const size_t afterId = call.find(L' ', std::wstring(L"SendPairingPin ").size());
    if (afterId == std::wstring::npos) return L"";
    const std::wstring pin = call.substr(afterId + 1, 4);
    host->state().submitPin(pf::to_utf8(pin));
    return call;
  }
  std::wstring Fingerprint() const {
    return pf::to_wide(pelora::orchestrator::CertFingerprintSha256(identity->certPem));
  }
  files::FilesProvider* Provider(const wchar_t* ws = kWs) const {
    auto p = app->FilesProviders.find(ws);
    return p == app->FilesProviders.end() ? nullptr : p->second.get();
  }
  bool Attached(const wchar_t* ws = kWs) {
    return pump.RunUntil([&] { return Provider(ws) != nullptr && app->FilesAttaching.empty(); }, 60s);
  }
  static bool CloudHas(const std::wstring& folder) {
    pf::CF_SYNC_ROOT_STANDARD_INFO info;
    return pf::succeeded(pf::CfGetSyncRootInfoByPath(folder, pf::CF_SYNC_ROOT_INFO_STANDARD, &info, 2088));
  }
  // Real time passes for the threads and sockets while the clock moves a
  // second at a time (the watcher's settle time, upload retries).
  bool AdvanceUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 300; ++i) {
      if (done()) return true;
      pump.Advance(1s);
      pump.RunUntilIdle(100ms);
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }
  std::vector<std::string> Logged(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& line : rig->accessLog())
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }
  // The share's whole log, for a failure's message.
  std::string LogText() const {
    std::string out;
    for (auto& line : rig->accessLog()) out += line + "\n";
    return out;
  }
  bool LoggedSoon(const std::string& prefix, size_t count) {
    return pump.RunUntil([&] { return Logged(prefix).size() >= count; }, 20s);
  }

  std::optional<std::string> savedProfile;
  std::unique_ptr<pc::ClientIdentity> identity;
  std::unique_ptr<sh::StreamHost> host;
  std::unique_ptr<tw::ApacheDavServer> rig;
};

TEST_F(Attach, ARunningWorkspacePairsThroughTheServiceAndItsShareWorksThroughTheMount) {
  const std::string big = Pattern(20 * 1024 * 1024, 777);
  rig->writeFile("Docs/big.bin", big);
  Launch("user-ada");

  // Pairing: the PIN goes to the service with the workspace, no machine and
  // the certificate's fingerprint; no dialog asks the user for anything.
  const std::wstring call = DeliverPin(1);
  ASSERT_FALSE(call.empty());
  const std::wstring pin = call.substr(std::wstring(L"SendPairingPin ws-design ").size(), 4);
  EXPECT_EQ(call, L"SendPairingPin ws-design " + pin + L"  " + Fingerprint());
  EXPECT_EQ(pin.find_first_not_of(L"0123456789"), std::wstring::npos);
  EXPECT_EQ(app->Trace.CallsTo(L"ShowPairing"), 0);
  ASSERT_TRUE(Attached());
  EXPECT_TRUE(host->state().isPaired(identity->certPem));
  pc::PairedHostStore store(pelora::util::AppDataDir());
  EXPECT_EQ(store.serverCert("127.0.0.1"), host->certPem());

  // The root lies in the common home under the workspace's folder name, is
  // registered, and the navigation pane's entry points at the home.
  files::FilesProvider* p = Provider();
  EXPECT_EQ(p->config().rootFolder, files::FilesHomeFolder() + L"\\Design");
  EXPECT_EQ(p->config().dav.port, rig->port());
  EXPECT_TRUE(CloudHas(p->config().rootFolder));
  EXPECT_EQ(pf::registry::GetString(std::wstring(L"Software\\Classes\\CLSID\\") + files::kNavigationPaneClsid +
                                        L"\\Instance\\InitPropertyBag",
                                    L"TargetFolderPath"),
            files::FilesHomeFolder());

  std::string why;
  if (!pf::cloud_files::MountAvailable(&why)) GTEST_SKIP() << "attached; programs on the root need a mount: " << why;
  const std::string root = Native(p->config().rootFolder);
  int code = -1;
  EXPECT_EQ(ShellOut("cd " + root + " && ls -R", &code), ".:\nDocs\nreadme.txt\n\n./Docs:\na.txt\nbig.bin\n");
  EXPECT_EQ(code, 0);
  std::ofstream(home.path() / "big.ref", std::ios::binary) << big;
  EXPECT_EQ(ShellOut("cat " + root + "/Docs/big.bin | sha256sum"),
            ShellOut("sha256sum < " + (home.path() / "big.ref").string()));
  ASSERT_TRUE(LoggedSoon("GET /Docs/big.bin", 1));
  EXPECT_EQ(Logged("GET /Docs/big.bin"), (std::vector<std::string>{"GET /Docs/big.bin bytes=0-20971519 206"}));

  // A copied-in file goes up and becomes an in-sync placeholder.
  std::ofstream(home.path() / "new.txt") << "fresh words";
  ShellOut("cp " + (home.path() / "new.txt").string() + " " + root + "/Docs/new.txt", &code);
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(AdvanceUntil([&] {
    auto item = pf::cloud_files::Inspect(p->config().rootFolder + L"\\Docs\\new.txt");
    return item.placeholder && item.inSync;
  }));
  std::ifstream up(rig->documentRoot() / "Docs" / "new.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(up), {}), "fresh words");
  // ... carrying the share's time.
  namespace ch = std::chrono;
  EXPECT_EQ(ch::floor<ch::seconds>(fs::last_write_time(root + "/Docs/new.txt")),
            ch::floor<ch::seconds>(fs::last_write_time(rig->documentRoot() / "Docs" / "new.txt")));
  EXPECT_TRUE(LoggedSoon("PUT /Docs/new.txt", 1));
  EXPECT_EQ(Logged("PUT /Docs/new.txt").size(), 1u);

  ShellOut("mkdir " + root + "/Made", &code);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(AdvanceUntil([&] { return fs::is_directory(rig->documentRoot() / "Made"); }));
  EXPECT_TRUE(LoggedSoon("MKCOL /Made", 1));
  EXPECT_EQ(Logged("MKCOL /Made").size(), 1u);

  ShellOut("mv " + root + "/readme.txt " + root + "/Docs/moved.txt", &code);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(fs::exists(rig->documentRoot() / "Docs" / "moved.txt"));
  EXPECT_FALSE(fs::exists(rig->documentRoot() / "readme.txt"));
  EXPECT_TRUE(LoggedSoon("MOVE /readme.txt", 1));
  EXPECT_EQ(Logged("MOVE /readme.txt").size(), 1u);

  // With the share's folder read-only for the server, a delete fails and
  // the file stays on both sides; writable again, it goes.
  const fs::path docs = rig->documentRoot() / "Docs";
  fs::permissions(docs, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  ShellOut("rm " + root + "/Docs/a.txt", &code);
  EXPECT_NE(code, 0);
  EXPECT_TRUE(fs::exists(root + "/Docs/a.txt"));
  EXPECT_TRUE(fs::exists(docs / "a.txt"));
  fs::permissions(docs, fs::perms::owner_write, fs::perm_options::add);
  ShellOut("rm " + root + "/Docs/a.txt", &code);
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(fs::exists(docs / "a.txt"));
  EXPECT_FALSE(fs::exists(root + "/Docs/a.txt"));
  EXPECT_TRUE(LoggedSoon("DELETE /Docs/a.txt - 204", 1));
  // One DELETE the share refused and one it carried out. A file the share
  // made less than a second before it was listed carries a weak tag, which
  // a conditional DELETE cannot match: that 412 is followed by a look at the
  // version and the plain DELETE, so it is left out of the count.
  std::vector<std::string> answered;
  for (auto& line : Logged("DELETE /Docs/a.txt"))
    if (line.size() < 4 || line.compare(line.size() - 4, 4, " 412") != 0) answered.push_back(line);
  EXPECT_EQ(answered, (std::vector<std::string>{"DELETE /Docs/a.txt - 403", "DELETE /Docs/a.txt - 204"})) << LogText();
}

TEST_F(Attach, ReportsWhileAttachedStartNothingAndAGoneWorkspaceUnregistersItsRoot) {
  Launch("user-ada");
  // Reports while the flow waits for its PIN start no second flow.
  ASSERT_TRUE(pump.RunUntil([&] { return PinCalls().size() == 1; }, 60s));
  const size_t asked = service->RequestsTo("GET", "/v1/workstations/ws-design").size();
  app->SyncWorkspaceFiles(kWs, 1);
  app->SyncWorkspaceFiles(kWs, 0);
  EXPECT_EQ(service->RequestsTo("GET", "/v1/workstations/ws-design").size(), asked);
  EXPECT_EQ(app->FilesAttaching.count(kWs), 1u);
  ASSERT_FALSE(DeliverPin(1).empty());
  ASSERT_TRUE(Attached());
  files::FilesProvider* first = Provider();
  const std::wstring rootFolder = first->config().rootFolder;
  const size_t serverInfos = host->state().requestsTo("/serverinfo").size();
  const size_t details = service->RequestsTo("GET", "/v1/workstations/ws-design").size();

  // Running again: no flow. Paused, then running: a flow that finds the
  // same host and keeps the provider.
  app->SyncWorkspaceFiles(kWs, 0);
  EXPECT_TRUE(app->FilesAttaching.empty());
  app->SyncWorkspaceFiles(kWs, 1);
  app->SyncWorkspaceFiles(kWs, 0);
  ASSERT_TRUE(
      pump.RunUntil([&] { return service->RequestsTo("GET", "/v1/workstations/ws-design").size() == details + 1; }));
  ASSERT_TRUE(pump.RunUntil([&] { return app->FilesAttaching.empty(); }));
  EXPECT_EQ(Provider(), first);
  EXPECT_EQ(host->state().requestsTo("/serverinfo").size(), serverInfos);
  EXPECT_EQ(PinCalls().size(), 1u);

  // Gone from the list: the provider stops off the UI thread and the root is
  // unregistered.
  app->StopFilesSync(kWs);
  EXPECT_EQ(app->FilesProviders.count(kWs), 0u);
  EXPECT_EQ(app->FilesWorkspaceStates.count(kWs), 0u);
  EXPECT_TRUE(pump.RunUntil([&] { return !CloudHas(rootFolder); }));
}

TEST_F(Attach, AHostThatForgotThePairingIsPairedAgainThroughTheService) {
  Launch("user-ada");
  ASSERT_FALSE(DeliverPin(1).empty());
  ASSERT_TRUE(Attached());
  app->StopFilesSync(kWs);
  pump.RunUntil([&] { return !CloudHas(files::FilesHomeFolder() + L"\\Design"); });

  // An unanswered server-information request keeps the pairing and ends the flow.
  host->state().with([](sh::HostData& d) { d.requestFaults["/serverinfo"] = sh::RequestFault::Drop; });
  app->SyncWorkspaceFiles(kWs, 0);
  ASSERT_TRUE(pump.RunUntil([&] { return app->FilesAttaching.empty(); }, 60s));
  EXPECT_EQ(Provider(), nullptr);
  EXPECT_TRUE(pc::PairedHostStore(pelora::util::AppDataDir()).contains("127.0.0.1"));
  EXPECT_EQ(PinCalls().size(), 1u);

  // A host that answers "not paired": the stale entry goes and a new PIN
  // passes through the service with no input from the user.
  host->state().with([](sh::HostData& d) {
    d.requestFaults.clear();
    d.pairedClients.clear();
  });
  app->SyncWorkspaceFiles(kWs, 1);
  app->SyncWorkspaceFiles(kWs, 0);
  const std::wstring call = DeliverPin(2);
  ASSERT_FALSE(call.empty());
  EXPECT_NE(call.find(Fingerprint()), std::wstring::npos);
  ASSERT_TRUE(Attached());
  EXPECT_TRUE(host->state().isPaired(identity->certPem));
  EXPECT_EQ(app->Trace.CallsTo(L"ShowPairing"), 0);
  EXPECT_TRUE(CloudHas(Provider()->config().rootFolder));
}

TEST_F(Attach, ARootLeftUnderTheEarlierLayoutIsUnregisteredAndTheNewRootTakesItsPlace) {
  // What an earlier build left behind: the workspace's root directly under
  // the profile's "Pelora" folder, registered with Cloud Files and the shell
  // and stopped without unregistering.
  const std::wstring earlier = pf::to_wide(std::getenv("USERPROFILE")) + L"\\Pelora\\Design";
  fs::create_directories(Native(earlier));
  {
    files::TFilesConfig c;
    c.folderName = L"Design";
    c.rootFolder = earlier;
    c.workspaceId = kWs;
    c.dav.host = "127.0.0.1";
    c.dav.port = rig->port();
    c.dav.clientCertPem = identity->certPem;
    c.dav.clientKeyPem = identity->keyPem;
    c.dav.hostCertPem = host->certPem();
    std::wstring error;
    auto left = files::FilesProvider::Start(std::move(c), &error);
    ASSERT_TRUE(left) << pf::to_utf8(error);
    left->Stop(false);
  }
  ASSERT_TRUE(CloudHas(earlier));
  const std::wstring shellId = files::MakeSyncRootId(files::kProviderName, files::UserSidString(), kWs);
  auto shellPaths = [&] {
    std::vector<std::string> out;
    for (const auto& r : pf::StorageProviderSyncRootManager::GetCurrentSyncRoots())
      if (r.Id == shellId) out.push_back(Native(r.Path));
    return out;
  };
  ASSERT_EQ(shellPaths(), std::vector<std::string>{Native(earlier)});

  Launch("user-ada");
  ASSERT_FALSE(DeliverPin(1).empty());
  ASSERT_TRUE(Attached());
  const std::wstring root = Provider()->config().rootFolder;
  EXPECT_EQ(root, files::FilesHomeFolder() + L"\\Design");
  EXPECT_FALSE(CloudHas(earlier));
  EXPECT_TRUE(CloudHas(root));
  // The shell lists the workspace once, at its new folder.
  EXPECT_EQ(shellPaths(), std::vector<std::string>{Native(root)});

  std::string why;
  if (!pf::cloud_files::MountAvailable(&why)) GTEST_SKIP() << "registrations checked; the mount needs " << why;
  EXPECT_TRUE(pf::cloud_files::IsMounted(root));
  EXPECT_FALSE(pf::cloud_files::IsMounted(earlier));
  int code = -1;
  EXPECT_EQ(ShellOut("ls " + Native(root), &code), "Docs\nreadme.txt\n");
  EXPECT_EQ(code, 0);
}

TEST_F(Attach, AWorkspaceInTheEuRegionIsLookedUpOnTheEuHost) {
  // Only the EU workspace runs, on the same test host.
  service->WithState([](nlohmann::json& s) {
    for (auto& w : s["workstations"]) {
      if (w["id"] == "ws-design") w["status"] = "paused";
      if (w["id"] == "ws-render") w["status"] = "running";
    }
    s["details"]["ws-render"] = s["details"]["ws-design"];
  });
  Launch("user-ada");
  const std::wstring call = DeliverPin(1);
  ASSERT_EQ(call.rfind(L"SendPairingPin ws-render ", 0), 0u) << pf::to_utf8(call);
  ASSERT_TRUE(Attached(L"ws-render"));
  EXPECT_GE(service->EuHost().RequestsTo("GET", "/v1/workstations/ws-render").size(), 1u);
  EXPECT_EQ(service->DefaultHost().RequestsTo("GET", "/v1/workstations/ws-render").size(), 0u);
  EXPECT_EQ(Provider(L"ws-render")->config().rootFolder, files::FilesHomeFolder() + L"\\Render farm");
  EXPECT_EQ(Provider(), nullptr);
}

}  // namespace
