/*
 * Checks which headers a request carries with analytics on and off, how the install id is kept in
 * its file, and what environment a child process gets. The tests share one process-wide state and
 * one data folder, so what a test leaves behind reaches the next. Each therefore sets the switch
 * or the id file it depends on, and two also empty the id held in memory.
 */
#include "PeloraWindows/app/request_headers.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "PeloraWindows/app/analytics_state.h"
#include "platform/process.h"

using namespace pelora::analytics;
namespace fs = std::filesystem;

namespace {

// The analytics state lives for the whole process: give it a folder of its
// own before any test touches it.
class PerUserFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/pelora-headers-XXXXXX";
    // mkdtemp writes the chosen name into tmpl itself, so that has to be a writable array and not
    // a literal.
    root_ = ::mkdtemp(tmpl);
    ::setenv("LOCALAPPDATA", root_.c_str(), 1);
  }
  void TearDown() override {
    // With an error code remove_all does not throw, so a failed clean-up cannot fail the run.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

 private:
  fs::path root_;
};
// Registered during static initialisation, because GoogleTest must know the environment before the
// tests start. It also takes ownership and deletes the object.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PerUserFolder);

std::vector<std::wstring> names(const HeaderList& h) {
  std::vector<std::wstring> out;
  for (auto& [k, v] : h) out.push_back(k);
  return out;
}

std::wstring value(const HeaderList& h, const std::wstring& name) {
  for (auto& [k, v] : h)
    if (k == name) return v;
  return L"(none)";
}

TEST(RequestHeaders, OnCarriesTheInstallIdFromItsFile) {
  SetEnabled(true);
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  { std::ofstream(DataDir() / "analytics-id") << id << "  \r\n"; }
  {
    // Empties the id held in memory, under its lock, so the request below has to take it from the
    // file just written, without the trailing spaces and line end.
    std::lock_guard lk(State().install_id_lock);
    State().install_id.clear();
  }
  auto h = RequestHeaders();
  EXPECT_EQ(names(h), (std::vector<std::wstring>{L"X-Pelora-Platform", L"X-Pelora-Version", L"X-Pelora-Install",
                                                 L"X-Pelora-Session"}));
  EXPECT_EQ(value(h, L"X-Pelora-Platform"), L"windows");
  EXPECT_EQ(value(h, L"X-Pelora-Version"), L"dev");
  EXPECT_EQ(value(h, L"X-Pelora-Install"), std::wstring(id.begin(), id.end()));
  EXPECT_EQ(value(h, L"X-Pelora-Session"), State().session_id);
  EXPECT_FALSE(State().session_id.empty());
}

TEST(RequestHeaders, OffSaysSoAndMakesNoIdFile) {
  {
    std::lock_guard lk(State().install_id_lock);
    State().install_id.clear();
  }
  fs::remove(DataDir() / "analytics-id");
  SetEnabled(false);
  EXPECT_TRUE(fs::exists(DataDir() / "analytics-off"));
  auto h = RequestHeaders();
  EXPECT_EQ(names(h), (std::vector<std::wstring>{L"X-Pelora-Platform", L"X-Pelora-Version", L"X-Pelora-Session",
                                                 L"X-Pelora-Telemetry"}));
  EXPECT_EQ(value(h, L"X-Pelora-Telemetry"), L"off");
  EXPECT_FALSE(fs::exists(DataDir() / "analytics-id"));
  // Switched on again: the next request says so at once, with a fresh id.
  SetEnabled(true);
  EXPECT_FALSE(fs::exists(DataDir() / "analytics-off"));
  auto on = RequestHeaders();
  EXPECT_EQ(on.size(), 4u);
  EXPECT_EQ(value(on, L"X-Pelora-Install").size(), 36u);
  EXPECT_TRUE(fs::exists(DataDir() / "analytics-id"));
}

TEST(RequestHeaders, InvalidIdFileIsReplaced) {
  std::ofstream(DataDir() / "analytics-id") << "0F8FAD5B-D9CB-469F-A165-70867728950E\n";
  auto id = InstallId();
  EXPECT_EQ(id.size(), 36u);
  // The id written above also has 36 characters, so the length check alone could not tell a new id
  // from the old one.
  EXPECT_NE(id, L"0F8FAD5B-D9CB-469F-A165-70867728950E");
  EXPECT_EQ(InstallId(), id);  // now read back from the file
}

TEST(ChildEnvironment, EmptyWhileOnSortedWithOneTelemetryEntryWhileOff) {
  EXPECT_TRUE(ChildEnvironmentFrom(true, {L"A=1"}).empty());
  // Both spellings of the telemetry name give way to a single entry set to 0. The order ignores
  // case: beta comes before NOEQ, which a plain character comparison would reverse. Entries with
  // an empty name or no equals sign are kept.
  auto block = ChildEnvironmentFrom(
      false, {L"zeta=1", L"pelora_telemetry=1", L"=C:=C:\\x", L"Alpha=2", L"PELORA_TELEMETRY=1", L"beta=3", L"NOEQ"});
  auto entries = pelora::platform::SplitEnvironmentBlock(block);
  EXPECT_EQ(entries, (std::vector<std::wstring>{L"=C:=C:\\x", L"Alpha=2", L"beta=3", L"NOEQ", L"PELORA_TELEMETRY=0",
                                                L"zeta=1"}));
  // One null ends the last entry and a second ends the block; the size is asserted first because
  // the checks index back from the end.
  ASSERT_GE(block.size(), 2u);
  EXPECT_EQ(block[block.size() - 1], L'\0');
  EXPECT_EQ(block[block.size() - 2], L'\0');

  SetEnabled(true);
  EXPECT_TRUE(ChildEnvironment().empty());
  ::setenv("pelora_telemetry", "1", 1);
  SetEnabled(false);
  auto real = pelora::platform::SplitEnvironmentBlock(ChildEnvironment());
  // Switched back on before the checks, as the setting outlives this test.
  SetEnabled(true);
  ::unsetenv("pelora_telemetry");
  int telemetry = 0;
  for (auto& e : real)
    if (e.rfind(L"PELORA_TELEMETRY=", 0) == 0 || e.rfind(L"pelora_telemetry=", 0) == 0) ++telemetry;
  EXPECT_EQ(telemetry, 1);
  EXPECT_NE(std::find(real.begin(), real.end(), L"PELORA_TELEMETRY=0"), real.end());
}

}  // namespace
