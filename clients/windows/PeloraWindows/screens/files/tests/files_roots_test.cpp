// files-roots.json and the folder names chosen for workspaces.
#include <filesystem>

#include <gtest/gtest.h>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/files/roots.h"
#include "PeloraWindows/files/tests/files_fixture.h"
#include "platform/files.h"
#include "platform/ui/xaml.h"

using namespace pelora::winclient::files;
namespace fs = std::filesystem;

namespace {

using FilesRoots = test_support::TempFilesHome;

// The file's own layout is a two-space indent, keys in sorted order and no newline at the end. The
// comparison is byte for byte, so any change to how the map is written shows up here before it
// reaches files already on disk.
TEST_F(FilesRoots, TheFileRoundTripsInItsOwnLayout) {
  RootsMap roots{{L"ws-b", L"B\u00fcro"}, {L"ws-a", L"Alpha \"1\""}, {L"\u00e9", L"E"}};
  ASSERT_TRUE(WriteFilesRoots(FilesRootsPath(), roots));
  EXPECT_EQ(pelora::platform::ReadFileBytes(FilesRootsPath()).value_or(""),
            "{\n  \"ws-a\": \"Alpha \\\"1\\\"\",\n  \"ws-b\": \"B\xc3\xbcro\",\n  \"\xc3\xa9\": \"E\"\n}");
  EXPECT_EQ(ReadFilesRoots(FilesRootsPath()), roots);
  ASSERT_TRUE(WriteFilesRoots(FilesRootsPath(), {}));
  EXPECT_EQ(pelora::platform::ReadFileBytes(FilesRootsPath()).value_or(""), "{}");
  fs::remove(FilesRootsPath());
  EXPECT_TRUE(ReadFilesRoots(FilesRootsPath()).empty());  // missing: an empty map
}

struct DamagedCase {
  const char* name;
  const char* text;
};
class DamagedRoots : public test_support::TempFilesHome, public ::testing::WithParamInterface<DamagedCase> {};
// Unusable text must not be lost: the reader returns an empty map, sets the flag and moves the
// bytes unchanged to a second name.
TEST_P(DamagedRoots, AreKeptAsideAndGiveAnEmptyMap) {
  ASSERT_TRUE(pelora::platform::TryWriteFileAtomic(FilesRootsPath(), GetParam().text));
  bool damaged = false;
  EXPECT_TRUE(ReadFilesRoots(FilesRootsPath(), &damaged).empty());
  EXPECT_TRUE(damaged);
  fs::path aside = FilesRootsPath();
  // += adds to the whole file name, so the old extension stays in front of the new one; /= would
  // name a child of the file instead.
  aside += ".damaged";
  EXPECT_EQ(pelora::platform::ReadFileBytes(aside).value_or(""), GetParam().text);
  // The file is moved, not copied, so the next read finds it missing and starts from an empty map
  // without reporting damage again.
  EXPECT_FALSE(fs::exists(FilesRootsPath()));
}
// The three texts fail at different depths: an array is valid JSON but not an object, the number
// is a value that is not a string, and the last text breaks off inside a string.
INSTANTIATE_TEST_SUITE_P(Roots, DamagedRoots,
                         ::testing::Values(DamagedCase{"array", "[\"a\"]"}, DamagedCase{"number_value", "{\"ws\": 3}"},
                                           DamagedCase{"broken", "{\"ws\": \"A"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct NameCase {
  const char* name;
  RootsMap roots;
  std::vector<std::string> onDisk;
  std::wstring base;
  std::wstring expected;
};
class UniqueName : public test_support::TempFilesHome, public ::testing::WithParamInterface<NameCase> {};
// The callback asks on behalf of the id "new", which is why a name that "new" itself holds in the
// map counts as free, as own_entry shows.
TEST_P(UniqueName, TakesTheFirstFreeNumber) {
  fs::create_directories(Home());
  // A folder on disk takes a name just as a map entry does, even when no workspace in the map owns
  // it.
  for (auto& d : GetParam().onDisk) fs::create_directories(Home() / d);
  auto roots = GetParam().roots;
  EXPECT_EQ(
      UniqueFolderName(GetParam().base, [&](const std::wstring& c) { return FilesRootFolderTaken(c, L"new", roots); }),
      GetParam().expected);
}
// In case_ignored, "Name" meets "name" and "Name 1" meets "NAME 1", so the answer is "Name 2".
// Windows reserves con and LPT1 even with an extension, so a number after "LPT1.txt" would not
// help and the dot is replaced. Windows also drops a trailing dot or blank, and a number after it
// keeps it from being last.
INSTANTIATE_TEST_SUITE_P(
    Roots, UniqueName,
    ::testing::Values(NameCase{"free", {}, {}, L"Name", L"Name"},
                      NameCase{"taken_by_map", {{L"ws1", L"Name"}}, {}, L"Name", L"Name 1"},
                      NameCase{"own_entry", {{L"new", L"Name"}}, {}, L"Name", L"Name"},
                      NameCase{"case_ignored", {{L"ws1", L"name"}, {L"ws2", L"NAME 1"}}, {}, L"Name", L"Name 2"},
                      NameCase{"on_disk", {}, {"Name"}, L"Name", L"Name 1"},
                      NameCase{"reserved", {}, {}, L"con", L"con 1"},
                      NameCase{"reserved_extension", {}, {}, L"LPT1.txt", L"LPT1_txt"},
                      NameCase{"trailing_dot", {}, {}, L"Name.", L"Name. 1"},
                      NameCase{"trailing_blank", {}, {}, L"Name ", L"Name  1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FolderNames, UnsafeCharactersBecomeUnderscores) {
  EXPECT_EQ(SanitizedFolderName(L"a/b:c"), L"a_b_c");
  // Nine characters go in and nine come out: x stays, and the other eight, the tab among them,
  // each become one underscore.
  EXPECT_EQ(SanitizedFolderName(L"<x>|\"?*\\\t"), L"_x_______");
  EXPECT_EQ(SanitizedFolderName(L""), L"Workspace");
}

TEST_F(FilesRoots, AWorkspaceKeepsItsNameAndADamagedFileLeavesNamesUnique) {
  auto app = pelora::platform::xaml::make<PeloraWindows::implementation::App>();
  pelora::orchestrator::Workstation ws;
  ws.id = L"ws-1";
  ws.name = L"My/Work:space";
  app->Workspaces.push_back(ws);
  EXPECT_EQ(app->FilesRootNameFor(L"ws-1"), L"My_Work_space");
  // An unlisted id still gets a folder name, the same fallback an empty name gives; the next such
  // id has to take a number.
  EXPECT_EQ(app->FilesRootNameFor(L"ws-2"), L"Workspace");  // not in the list
  EXPECT_EQ(app->FilesRootNameFor(L"ws-3"), L"Workspace 1");
  // The folder name is fixed at the first request, so renaming the workspace does not point it at
  // a different folder.
  app->Workspaces[0].name = L"Renamed";
  EXPECT_EQ(app->FilesRootNameFor(L"ws-1"), L"My_Work_space");
  EXPECT_EQ(ReadFilesRoots(FilesRootsPath()).size(), 3u);

  // The next process reads the file; a damaged one is kept aside, and the
  // folders already on disk keep their names from being reused.
  fs::create_directories(Native(FilesRootFolder(L"Workspace")));
  ASSERT_TRUE(pelora::platform::TryWriteFileAtomic(FilesRootsPath(), "not json"));
  auto next = pelora::platform::xaml::make<PeloraWindows::implementation::App>();
  // The damaged file leaves no entries, so the folder made above is what keeps "Workspace" from
  // going to ws-9.
  EXPECT_EQ(next->FilesRootNameFor(L"ws-9"), L"Workspace 1");
  fs::path aside = FilesRootsPath();
  aside += ".damaged";
  EXPECT_TRUE(fs::exists(aside));
  // The file is written afresh with the new entry alone. The extra parentheses keep the macro from
  // splitting its argument at the comma inside the braces.
  EXPECT_EQ(ReadFilesRoots(FilesRootsPath()), (RootsMap{{L"ws-9", L"Workspace 1"}}));
}

// (Without either, the user's own folder: files_paths_test.cpp, as a user
// without a home.)
TEST_F(FilesRoots, TheHomeFolderFollowsTheProfileElseHome) {
  EXPECT_EQ(Native(FilesHomeFolder()), Home().string());
  EXPECT_TRUE(fs::is_directory(Home()));
  ::unsetenv("USERPROFILE");
  ::setenv("HOME", (base_ / "home").c_str(), 1);
  // The profile variable is removed first because it wins over HOME; under HOME the files go below
  // .pelora/files.
  EXPECT_EQ(Native(FilesHomeFolder()), (base_ / "home" / ".pelora" / "files").string());
  EXPECT_TRUE(fs::is_directory(base_ / "home" / ".pelora" / "files"));
}

}  // namespace
