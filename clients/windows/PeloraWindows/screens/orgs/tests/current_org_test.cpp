// The current organization: the rule that picks it, its per-user file, the
// choice after a load, the queries and the search-box match.
#include "PeloraWindows/screens/orgs/current_org.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/tests/ui_fixture.h"

namespace pelora::ui::testing {
namespace {

using pelora::linux_client::orgs::Org;
using pelora::orchestrator::Workstation;

// The role defaults to "owner", so a test that cares only about ids can leave it out; the queries
// test passes "member" to get a non-owner.
Org MakeOrg(const char* id, const char* name = "", const char* role = "owner") {
  Org o;
  o.id = id;
  o.name = name;
  o.role = role;
  return o;
}

// Organization name and role default to empty. A workspace can know its organization's id without
// either, and the queries test relies on such a gap.
Workstation Ws(const wchar_t* id, const wchar_t* org, const wchar_t* orgName = L"", const wchar_t* role = L"") {
  Workstation w;
  w.id = id;
  w.org_id = org;
  w.org_name = orgName;
  w.org_role = role;
  return w;
}

// Binary mode keeps "\r\n" as two bytes on Windows, so the byte comparisons below mean what they
// say. A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The rows below fill these fields by position: saved, hint, defaultId, then the listed ids and
// the expected pick. The three ids share one type, so swapping two of them still compiles.
struct ResolveCase {
  const char* name;
  std::string saved, hint, defaultId;
  std::vector<std::string> listed;
  std::string want;
};

class Resolve : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(Resolve, TheFirstRuleThatAppliesPicksTheOrganization) {
  const auto& c = GetParam();
  std::vector<Org> orgs;
  for (const auto& id : c.listed) orgs.push_back(MakeOrg(id.c_str()));
  // The saved id counts only while it is listed, but a hint or a default is taken even when it is
  // not. With "gone" saved, no hint, default "c" and a, b listed, the pick is "c". The first
  // listed organization comes last, and with nothing at all the result is empty.
  EXPECT_EQ(pelora::util::ResolveCurrentOrg(c.saved, c.hint, orgs, c.defaultId), c.want);
}

INSTANTIATE_TEST_SUITE_P(CurrentOrg, Resolve,
                         ::testing::Values(ResolveCase{"SavedStillListed", "b", "a", "c", {"a", "b"}, "b"},
                                           ResolveCase{"SavedGoneHintWins", "gone", "a", "c", {"a", "b"}, "a"},
                                           ResolveCase{"HintUnlisted", "", "x", "c", {"a"}, "x"},
                                           ResolveCase{"DefaultWithoutHint", "gone", "", "c", {"a", "b"}, "c"},
                                           ResolveCase{"DefaultUnlisted", "", "", "z", {"a"}, "z"},
                                           ResolveCase{"FirstListed", "gone", "", "", {"a", "b"}, "a"},
                                           ResolveCase{"Nothing", "", "", "", {}, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// The content is raw UTF-8 bytes, the wanted id is wide text, so a row also covers the conversion
// between them.
struct FileCase {
  const char* name;
  std::string content;
  std::wstring want;
};

// AppFixture is already a test fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second Test base.
class CurrentOrgFile : public AppFixture, public ::testing::WithParamInterface<FileCase> {};

TEST_P(CurrentOrgFile, OnlyTheFirstLineWithoutTrailingSpacesAndCarriageReturnsCounts) {
  const auto& c = GetParam();
  // An ofstream does not create folders. Without this the write would fail silently and the id
  // would stay empty.
  std::filesystem::create_directories(App::CurrentOrgPath().parent_path());
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before the app reads it.
  std::ofstream(App::CurrentOrgPath(), std::ios::binary) << c.content;
  app->ReadCurrentOrgFile();
  EXPECT_EQ(app->CurrentOrgId, c.want);
  // Read once per process: a later change of the file is not seen.
  std::ofstream(App::CurrentOrgPath(), std::ios::binary) << "other\n";
  app->ReadCurrentOrgFile();
  EXPECT_EQ(app->CurrentOrgId, c.want);
}

// "org-1  \r\n" is cut at the line feed to "org-1  \r", then loses the carriage return and both
// spaces. Leading spaces belong to the id. The bytes C3 A9 become the one character U+00E9, and a
// missing line end is no error.
INSTANTIATE_TEST_SUITE_P(CurrentOrg, CurrentOrgFile,
                         ::testing::Values(FileCase{"SpacesAndCrLf", "org-1  \r\n", L"org-1"},
                                           FileCase{"LfOnly", "org-1\n", L"org-1"},
                                           FileCase{"SecondLineIgnored", "org-1\norg-2\n", L"org-1"},
                                           FileCase{"LeadingSpacesStay", "  org-1\n", L"  org-1"},
                                           FileCase{"NoLineEnd", "org-\xC3\xA9", L"org-\u00E9"},
                                           FileCase{"Empty", "", L""}),
                         [](const auto& info) { return std::string(info.param.name); });

using CurrentOrg = AppFixture;

TEST_F(CurrentOrg, SettingTheSavedIdWritesNothingAndANewIdReplacesTheFile) {
  std::filesystem::create_directories(App::CurrentOrgPath().parent_path());
  // The trailing spaces and the carriage return make a rewrite visible: the app itself would write
  // "org-1\n".
  std::ofstream(App::CurrentOrgPath(), std::ios::binary) << "org-1  \r\n";
  // The time is compared as well as the bytes, because a rewrite with the same content would pass
  // the byte check.
  const auto written = std::filesystem::last_write_time(App::CurrentOrgPath());
  app->SetCurrentOrg(L"org-1");  // the first call of the process reads the file first
  EXPECT_EQ(ReadFile(App::CurrentOrgPath()), "org-1  \r\n");
  EXPECT_EQ(std::filesystem::last_write_time(App::CurrentOrgPath()), written);
  app->SetCurrentOrg(L"org-2");
  EXPECT_EQ(app->CurrentOrgId, L"org-2");
  EXPECT_EQ(ReadFile(App::CurrentOrgPath()), "org-2\n");
  // Clearing the choice leaves a file with a bare line feed rather than removing it; read back,
  // that line is the empty id.
  app->SetCurrentOrg(L"");
  EXPECT_EQ(ReadFile(App::CurrentOrgPath()), "\n");
}

TEST_F(CurrentOrg, AnUnwritableFileKeepsTheChoiceInMemory) {
  std::filesystem::create_directories(App::CurrentOrgPath());  // a folder where the file would be
  // Opening a folder for writing fails, so this call can keep its result only in memory. The
  // failure must neither throw nor undo the choice.
  app->SetCurrentOrg(L"org-2");
  EXPECT_EQ(app->CurrentOrgId, L"org-2");
}

// The last two fields belong together: the shown workspace must lie in the organization that was
// picked.
struct RestoreCase {
  const char* name;
  std::string saved;  // the file's id, "" for no file
  std::wstring selected;
  bool remembered;
  std::wstring wantOrg;
  std::wstring wantSelected;
};

class Restore : public AppFixture, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(Restore, TheSavedChoiceWinsWhileListedAndTheShownWorkspaceFollowsTheOrganization) {
  const auto& c = GetParam();
  if (!c.saved.empty()) {
    std::filesystem::create_directories(App::CurrentOrgPath().parent_path());
    std::ofstream(App::CurrentOrgPath()) << c.saved << "\n";
  }
  app->OrgList.orgs = {MakeOrg("org-a", "A"), MakeOrg("org-b", "B")};
  // The default is the second organization on purpose, so falling back to the default and taking
  // the first listed one give different answers.
  app->OrgList.default_org_id = "org-b";
  app->OrgList.loaded = true;
  // Two workspaces belong to org-b, so moving to it must pick w2, the first of them, while w3
  // stays unchosen.
  app->Workspaces = {Ws(L"w1", L"org-a"), Ws(L"w2", L"org-b"), Ws(L"w3", L"org-b")};
  app->SelectedWorkspaceId = c.selected;
  // With this record set and nothing selected, the first workspace gives no hint. The default
  // org-b then wins over w1's org-a.
  if (c.remembered) app->RememberedWorkspace = App::RememberedWorkspaceRecord{L"Gone", L"A"};
  app->RestoreCurrentOrg();
  EXPECT_EQ(app->CurrentOrgId, c.wantOrg);
  EXPECT_EQ(app->SelectedWorkspaceId, c.wantSelected);
  // The file is compared only when the pick differs from the saved id, the case in which
  // RestoreCurrentOrg has to write it.
  if (pelora::util::ToUtf8(c.wantOrg) != c.saved) {
    EXPECT_EQ(ReadFile(App::CurrentOrgPath()), pelora::util::ToUtf8(c.wantOrg) + "\n");
  }
}

// With "gone" saved and no selection, the first workspace w1 hints at org-a, which beats the
// default org-b. The selection w9 matches no workspace and gives no hint, so org-b is picked and
// w2 is shown.
INSTANTIATE_TEST_SUITE_P(CurrentOrg, Restore,
                         ::testing::Values(
                             // name                  saved    selected remembered org      selected
                             RestoreCase{"SavedListedBeatsTheSelection", "org-a", L"w2", false, L"org-a", L"w1"},
                             RestoreCase{"SavedGoneTheSelectionsOrganization", "gone", L"w2", false, L"org-b", L"w2"},
                             RestoreCase{"NoSelectionTheFirstWorkspace", "gone", L"", false, L"org-a", L"w1"},
                             RestoreCase{"NoticeSetNoFirstWorkspaceHint", "", L"", true, L"org-b", L"w2"},
                             RestoreCase{"VanishedSelectionNoHint", "", L"w9", false, L"org-b", L"w2"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CurrentOrg, QueriesFallBackToTheWorkspacesAndThenToOwner) {
  app->OrgList.orgs = {MakeOrg("org-a", "Acme", "member")};
  // The first workspace of org-x has neither name nor role, so the lookup has to go on to the
  // second one to find "Xeno" and "member".
  app->Workspaces = {Ws(L"w1", L"org-x", L"", L""), Ws(L"w2", L"org-x", L"Xeno", L"member")};
  app->CurrentOrgId = L"org-a";
  EXPECT_EQ(app->CurrentOrg()->name, "Acme");
  EXPECT_EQ(app->CurrentOrgDisplayName(), L"Acme");
  EXPECT_FALSE(app->CurrentOrgIsOwner());
  app->CurrentOrgId = L"org-x";  // known only to the workspaces
  EXPECT_EQ(app->CurrentOrg(), nullptr);
  EXPECT_EQ(app->CurrentOrgDisplayName(), L"Xeno");
  EXPECT_FALSE(app->CurrentOrgIsOwner());
  // An id that neither list knows gives an empty name and counts as owned.
  app->CurrentOrgId = L"org-nobody";
  EXPECT_EQ(app->CurrentOrgDisplayName(), L"");
  EXPECT_TRUE(app->CurrentOrgIsOwner());
  EXPECT_EQ(App::FindOrg(app->OrgList, "org-A"), nullptr);  // byte for byte
}

TEST(OrgTexts, ShortName) {
  // The short name ends at the first space of the name. The mail address is used only when the
  // name is empty, cut at the at sign if it has one. " Ada" is not empty, so it yields the empty
  // text before its space and no fallback.
  EXPECT_EQ(App::ShortName("Ada Lovelace", "ada@example.com"), "Ada");
  EXPECT_EQ(App::ShortName("Ada", "x@example.com"), "Ada");
  EXPECT_EQ(App::ShortName("", "grace@example.com"), "grace");
  EXPECT_EQ(App::ShortName("", "no-at-sign"), "no-at-sign");
  EXPECT_EQ(App::ShortName(" Ada", "a@b"), "");
}

TEST(Search, MatchesQuery) {
  pelora::linux_client::apps::CatalogApp app;
  app.name = "JupyterLab";
  app.summary = "Notebooks in the browser";
  app.description = "Python kernels";
  app.category = "science";
  struct Case {
    const char* query;
    bool match;
  };
  // The query is trimmed and compared as one phrase: "  lab \n" finds JupyterLab, "lab x" does
  // not. A blank query matches. Name and summary are searched, while "python" and "science" occur
  // only in the description and the category.
  for (auto c : {Case{"", true}, Case{" \t ", true}, Case{"JUPYTER", true}, Case{"  lab \n", true},
                 Case{"notebooks", true}, Case{"python", false}, Case{"science", false}, Case{"lab x", false}})
    EXPECT_EQ(pelora::util::MatchesQuery(app, c.query), c.match) << '"' << c.query << '"';
  app.name = "\xC3\x89tude";  // É: outside A-Z, compared byte for byte
  // Only TUDE is folded to lower case; the two bytes of the first letter already agree. In the
  // next check they are C3 89 against C3 A9, and the match fails.
  EXPECT_TRUE(pelora::util::MatchesQuery(app, "\xC3\x89TUDE"));
  EXPECT_FALSE(pelora::util::MatchesQuery(app, "\xC3\xA9tude"));
}

}  // namespace
}  // namespace pelora::ui::testing
