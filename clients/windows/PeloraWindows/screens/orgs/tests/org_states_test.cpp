// The member state's sentences and the notice block it shares with the
// lost-access state.
#include "PeloraWindows/app/tests/ui_fixture.h"

namespace pelora::ui::testing {
namespace {

struct OwnersCase {
  const char* name;
  std::vector<std::string> owners;
  std::string text;
};

class OwnersNoteTexts : public ::testing::TestWithParam<OwnersCase> {};

TEST_P(OwnersNoteTexts, NamesTheOwnersAfterTheFirstSentence) {
  // One name takes "owner is", several take "owners are" with commas and "and" before the last.
  // With no names the second sentence is dropped.
  EXPECT_EQ(App::OwnersNote(GetParam().owners), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    , OwnersNoteTexts,
    ::testing::Values(OwnersCase{"None", {}, "An owner chooses which workspaces you can use."},
                      OwnersCase{"One", {"Ada"}, "An owner chooses which workspaces you can use. The owner is Ada."},
                      OwnersCase{"Three",
                                 {"A", "B", "C"},
                                 "An owner chooses which workspaces you can use. The owners are A, B and C."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NothingShared, HasNoFullStop) {
  EXPECT_EQ(App::NothingSharedText("Acme"), "Nothing in Acme is shared with you yet");
}

TEST_F(AppFixture, MemberStateReplacesThePanelAndNamesOwnersByMailWithoutAName) {
  Launch();
  pelora::linux_client::orgs::Org org;
  org.id = "o1";
  org.name = "Acme";
  org.role = "member";
  // The fields are id, name and mail address. The name is empty, so the sentence has to fall back
  // to the address.
  org.owners.push_back({"s1", "", "owner@example.com"});
  app->OrgList.orgs = {org};
  app->OrgList.loaded = true;
  app->CurrentOrgId = L"o1";
  app->ContentPanel = x::make<x::StackPanel>();
  // This child stands for the old panel content. If it were not cleared, two builds would leave
  // five children, the border and two pairs, instead of two.
  app->ContentPanel->Children().Append(x::make<x::Border>());
  app->BuildOrgMemberState();
  app->BuildOrgMemberState();  // twice still leaves one header and one notice
  ASSERT_EQ(app->ContentPanel->Children().Size(), 2u);
  // Joining the texts with a bar lets the next check prove that the sentence directly follows the
  // organization's name, with nothing between them.
  const auto texts = drv::AllText(app->ContentPanel, L"|");
  EXPECT_NE(texts.find(L"Acme|You joined as a member."), std::wstring::npos);
  EXPECT_NE(texts.find(L"The owner is owner@example.com."), std::wstring::npos);
}

}  // namespace
}  // namespace pelora::ui::testing
