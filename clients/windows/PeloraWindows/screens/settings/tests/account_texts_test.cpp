// The settings page's rules without controls, from the examples of their
// screens: the deletion split and its texts, the display name, the
// authenticator address and key text, the device rows and the key checks.
#include "PeloraWindows/screens/settings/account_texts.h"

#include <gtest/gtest.h>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/strings.h"

namespace pelora::util {
namespace {

using linux_client::orgs::Org;
using PeloraWindows::implementation::App;

Org MakeOrg(std::string name, std::string role, int32_t people, std::vector<std::string> owners) {
  Org o;
  o.id = "id-" + name;
  o.name = std::move(name);
  o.role = std::move(role);
  o.people = people;
  for (auto& s : owners) o.owners.push_back({s, "", ""});
  return o;
}

enum class Group { Alone, Blocking, Leave };
struct PartitionCase {
  const char* name;
  Org org;
  Group group;
};

Group GroupOf(const DeletionPartition& p) {
  EXPECT_EQ(p.alone.size() + p.blocking.size() + p.leave.size(), 1u);
  if (!p.alone.empty()) return Group::Alone;
  return p.blocking.empty() ? Group::Leave : Group::Blocking;
}

class Partition : public ::testing::TestWithParam<PartitionCase> {};

TEST_P(Partition, PutsTheOrganizationInItsGroup) {
  EXPECT_EQ(GroupOf(PartitionOrgsForDeletion({GetParam().org}, "me")), GetParam().group);
}

INSTANTIATE_TEST_SUITE_P(
    Orgs, Partition,
    ::testing::Values(PartitionCase{"OnePersonOwner", MakeOrg("A", "owner", 1, {"me"}), Group::Alone},
                      PartitionCase{"OnePersonMember", MakeOrg("A", "member", 1, {"x"}), Group::Alone},
                      PartitionCase{"TwoPeopleSoleOwner", MakeOrg("A", "owner", 2, {"me"}), Group::Blocking},
                      PartitionCase{"ThreePeopleSoleOwner", MakeOrg("A", "owner", 3, {"me"}), Group::Blocking},
                      PartitionCase{"OwnersEmpty", MakeOrg("A", "owner", 2, {}), Group::Blocking},
                      PartitionCase{"SelfAndOtherOwner", MakeOrg("A", "owner", 2, {"me", "other"}), Group::Leave},
                      PartitionCase{"CapitalOwnerIsNotOwner", MakeOrg("A", "Owner", 3, {"me"}), Group::Leave},
                      PartitionCase{"Member", MakeOrg("A", "member", 2, {"x"}), Group::Leave},
                      // No count: never deleted on a guess.
                      PartitionCase{"CountMissingSoleOwner", MakeOrg("A", "owner", 0, {"me"}), Group::Blocking},
                      PartitionCase{"CountMissingMember", MakeOrg("A", "member", 0, {"x"}), Group::Leave},
                      PartitionCase{"OwnerIdDiffersInCase", MakeOrg("A", "owner", 2, {"ME"}), Group::Leave}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Partition, KeepsTheReplyOrderInEachGroup) {
  auto p = PartitionOrgsForDeletion({MakeOrg("B", "member", 2, {}), MakeOrg("S1", "owner", 1, {"me"}),
                                     MakeOrg("A", "member", 3, {}), MakeOrg("S2", "owner", 1, {"me"})},
                                    "me");
  ASSERT_EQ(p.alone.size(), 2u);
  EXPECT_EQ(p.alone[0].name, "S1");
  EXPECT_EQ(p.alone[1].name, "S2");
  ASSERT_EQ(p.leave.size(), 2u);
  EXPECT_EQ(p.leave[0].name, "B");
}

struct NoteCase {
  const char* name;
  std::vector<std::string> blocking;
  std::string text;
};
class BlockedNote : public ::testing::TestWithParam<NoteCase> {};

TEST_P(BlockedNote, NamesTheBlockingOrganizations) {
  DeletionPartition p;
  for (auto& n : GetParam().blocking) p.blocking.push_back(MakeOrg(n, "owner", 2, {"me"}));
  p.leave.push_back(MakeOrg("Other", "member", 2, {}));
  auto s = DeletionBlockedNote(p);
  EXPECT_EQ(s.text, GetParam().text);
  EXPECT_EQ(s.allowed, GetParam().blocking.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Names, BlockedNote,
    ::testing::Values(
        NoteCase{"None", {}, ""},
        NoteCase{"One",
                 {"Acme"},
                 "You own Acme, which other people are in. Make someone else its owner on People, then delete your "
                 "account."},
        NoteCase{"Two",
                 {"Acme", "Beta"},
                 "You own Acme and Beta, which other people are in. Make someone else their owner on People, then "
                 "delete your account."},
        NoteCase{"Three",
                 {"Acme", "Beta", "Gamma"},
                 "You own Acme, Beta and Gamma, which other people are in. Make someone else their owner on People, "
                 "then delete your account."}),
    [](const auto& info) { return std::string(info.param.name); });

struct SummaryCase {
  const char* name;
  std::vector<std::string> alone, leave;
  std::vector<std::string> lines;
  std::string owners;
};
class Summary : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(Summary, SaysWhatHappensToEachOrganization) {
  auto s = DeletionSummary(GetParam().alone, GetParam().leave);
  EXPECT_EQ(s.lines, GetParam().lines);
  EXPECT_EQ(s.owners_note, GetParam().owners);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, Summary,
    ::testing::Values(
        SummaryCase{"Nothing", {}, {}, {}, ""},
        SummaryCase{"OneAlone",
                    {"Scratch"},
                    {},
                    {"Scratch goes with its workspaces, machines and disks: nobody else is in it."},
                    ""},
        SummaryCase{"AloneAndTwoLeft",
                    {"Scratch"},
                    {"Acme", "Beta"},
                    {"Scratch goes with its workspaces, machines and disks: nobody else is in it.",
                     "You are taken out of Acme and Beta. Their workspaces stay, and so does what you started there."},
                    "Their owners get an email saying you are no longer in them."},
        SummaryCase{"TwoAloneOneLeft",
                    {"S1", "S2"},
                    {"Acme"},
                    {"S1 and S2 go with their workspaces, machines and disks: nobody else is in them.",
                     "You are taken out of Acme. Its workspaces stay, and so does what you started there."},
                    "Acme's owners get an email saying you are no longer in it."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WorkspaceInOrgs, MatchesTheWorkspacesOrganizationOrTheDefaultOne) {
  std::vector<Org> alone = {MakeOrg("Scratch", "owner", 1, {"me"})};
  EXPECT_TRUE(WorkspaceInOrgs("id-Scratch", alone, ""));
  EXPECT_FALSE(WorkspaceInOrgs("id-Acme", alone, "id-Scratch"));
  EXPECT_TRUE(WorkspaceInOrgs("", alone, "id-Scratch"));  // no organization object: the default one
  EXPECT_FALSE(WorkspaceInOrgs("", alone, ""));
  EXPECT_FALSE(WorkspaceInOrgs("id-Scratch", {}, "id-Scratch"));
  EXPECT_EQ(DeleteAccountFailedText(), "Couldn't delete the account. Try again.");
}

struct NameCase {
  const char* name;
  std::wstring profileName, email, shown;
};
class DisplayName : public ::testing::TestWithParam<NameCase> {};
TEST_P(DisplayName, ComesFromTheNameThenTheMailbox) {
  EXPECT_EQ(ProfileDisplayName(GetParam().profileName, GetParam().email), GetParam().shown);
}
INSTANTIATE_TEST_SUITE_P(Profiles, DisplayName,
                         ::testing::Values(NameCase{"Name", L"Ada Lovelace", L"ada@example.com", L"Ada Lovelace"},
                                           NameCase{"BlankName", L"  ", L"ada@example.com", L"  "},
                                           NameCase{"Mailbox", L"", L"ada@example.com", L"ada"},
                                           NameCase{"NoAtSign", L"", L"ada", L"ada"},
                                           NameCase{"LeadingAt", L"", L"@example.com", L""},
                                           NameCase{"Nothing", L"", L"", L"Account"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GroupKeyText, CutsTheSecretIntoGroupsOfFour) {
  EXPECT_EQ(App::GroupKeyText(L""), L"");
  EXPECT_EQ(App::GroupKeyText(L"ABCDEF"), L"ABCD EF");
  EXPECT_EQ(App::GroupKeyText(L"abcdefghij"), L"abcd efgh ij");
  EXPECT_EQ(App::GroupKeyText(L"JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"), L"JBSW Y3DP EHPK 3PXP JBSW Y3DP EHPK 3PXP");
}

TEST(OtpAuthUri, EncodesTheLabelSoEveryAddressGivesOneValidAddress) {
  EXPECT_EQ(OtpAuthUri(L"ada@example.com", L"JBSWY3DP"),
            L"otpauth://totp/Pelora:ada@example.com?secret=JBSWY3DP&issuer=Pelora");
  // "#", "?", "&", "+" and a blank would otherwise end or split the label.
  EXPECT_EQ(OtpAuthUri(L"a+b #1?x&y@example.com", L"S"),
            L"otpauth://totp/Pelora:a%2Bb%20%231%3Fx%26y@example.com?secret=S&issuer=Pelora");
  EXPECT_EQ(OtpAuthUri(L"", L"S"), L"otpauth://totp/Pelora:?secret=S&issuer=Pelora");
  EXPECT_EQ(OtpAuthUri(L"j\x00FC@example.com", L"S"),
            L"otpauth://totp/Pelora:j%C3%BC@example.com?secret=S&issuer=Pelora");
}

struct DeviceCase {
  const char* name;
  std::wstring lastSeen;
  std::wstring line;
};
class DeviceActivity : public ::testing::TestWithParam<DeviceCase> {};
// 2025-03-04T05:06:07Z
constexpr int64_t kSeen = 1741064767;
TEST_P(DeviceActivity, ReadsLastSeenAsUtc) {
  EXPECT_EQ(DeviceActivityText(GetParam().lastSeen, kSeen + 3 * 3600), GetParam().line);
}
INSTANTIATE_TEST_SUITE_P(Forms, DeviceActivity,
                         ::testing::Values(DeviceCase{"Zulu", L"2025-03-04T05:06:07Z", L"Last active 3 h ago"},
                                           DeviceCase{"Fraction", L"2025-03-04T05:06:07.999Z", L"Last active 3 h ago"},
                                           DeviceCase{"Minutes", L"2025-03-04T07:47:07Z", L"Last active 19 m ago"},
                                           DeviceCase{"JustNow", L"2025-03-04T08:05:30Z", L"Last active just now"},
                                           DeviceCase{"Future", L"2025-03-05T00:00:00Z", L"Last active just now"},
                                           DeviceCase{"DateAlone", L"2025-03-04", L"Last active recently"},
                                           DeviceCase{"Empty", L"", L"Last active recently"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceRows, NameAndGlyphFollowTheLabelAndPlatform) {
  EXPECT_EQ(DeviceRowName(L""), L"Unknown device");
  EXPECT_EQ(DeviceRowName(L"Old laptop"), L"Old laptop");
  EXPECT_EQ(DeviceGlyph(L"assistant"), L"\xE99A");
  EXPECT_EQ(DeviceGlyph(L"ios"), L"\xE8EA");
  EXPECT_EQ(DeviceGlyph(L"android"), L"\xE8EA");
  EXPECT_EQ(DeviceGlyph(L"iOS"), L"\xE7F4");
  EXPECT_EQ(DeviceGlyph(L"windows"), L"\xE7F4");
  EXPECT_EQ(DeviceActivityText(L"2025-03-04T05:05:07Z", kSeen), L"Last active 1 m ago");  // exactly 60 s
}

struct KeyCase {
  const char* name;
  std::wstring text;
  KeyTextKind kind;
};
class KeyText : public ::testing::TestWithParam<KeyCase> {};
TEST_P(KeyText, TellsWhatWasPasted) {
  EXPECT_EQ(ClassifyKeyText(pelora::util::Trim(GetParam().text)), GetParam().kind);
}
INSTANTIATE_TEST_SUITE_P(
    Pastes, KeyText,
    ::testing::Values(KeyCase{"BlanksOnly", L" \t\r\n ", KeyTextKind::Empty},
                      KeyCase{"Ed25519", L"ssh-ed25519 AAAAC3Nza ada@laptop", KeyTextKind::Public},
                      KeyCase{"TrimmedLines", L"\n\n  ssh-rsa AAAAB3Nza\n", KeyTextKind::Public},
                      KeyCase{"Ecdsa", L"ecdsa-sha2-nistp256 AAAAE2Vj", KeyTextKind::Public},
                      KeyCase{"SecurityKey", L"sk-ssh-ed25519@openssh.com AAAAGnNr", KeyTextKind::Public},
                      KeyCase{"PemAtStart", L"-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl", KeyTextKind::PrivateKey},
                      KeyCase{"PemAfterText", L"ssh-ed25519 AAAA\n-----BEGIN RSA PRIVATE KEY-----",
                              KeyTextKind::PrivateKey},
                      KeyCase{"PemLowerCaseIsNotAMarker", L"-----begin x", KeyTextKind::NotPublic},
                      KeyCase{"TypeWithoutBody", L"ssh-ed25519", KeyTextKind::NotPublic},
                      KeyCase{"UnknownType", L"ssh-foo AAAA", KeyTextKind::NotPublic},
                      KeyCase{"Fingerprint", L"SHA256:abc123", KeyTextKind::NotPublic}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeyDate, ReadsTheAddedDateAsMonthDayYear) {
  EXPECT_EQ(KeyDateText(L"2025-02-01T10:00:00Z"), L"Feb 1, 2025");
  EXPECT_EQ(KeyDateText(L"2024-12-31T23:59:59Z"), L"Dec 31, 2024");
  EXPECT_EQ(KeyDateText(L"yesterday"), L"");
  EXPECT_EQ(KeyDateText(L""), L"");
}

TEST(PhotoContentType, PngInAnyCaseElseJpeg) {
  EXPECT_EQ(PhotoContentType("/p/me.PNG"), L"image/png");
  EXPECT_EQ(PhotoContentType("/p/me.png"), L"image/png");
  EXPECT_EQ(PhotoContentType("/p/me.JPEG"), L"image/jpeg");
  EXPECT_EQ(PhotoContentType("/p/me.jpg"), L"image/jpeg");
  EXPECT_EQ(PhotoContentType("/p/me"), L"image/jpeg");
}

}  // namespace
}  // namespace pelora::util
