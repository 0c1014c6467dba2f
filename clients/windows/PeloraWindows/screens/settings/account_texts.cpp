/*
 * Turns account, organization, device and key records into the decisions and wording of a settings
 * screen. For account deletion, PartitionOrgsForDeletion sorts the organizations into three
 * groups. DeletionBlockedNote reads the blocking group to decide whether deletion may start, while
 * DeletionSummary words the outcome from plain name lists for the other two. The remaining
 * functions are independent of that path and of each other. None of them keeps state between
 * calls, so a result depends on the arguments alone.
 */
#include "PeloraWindows/screens/settings/account_texts.h"

#include <cwctype>

#include "PeloraWindows/app/dates.h"
#include "PeloraWindows/app/strings.h"

namespace pelora::util {

using linux_client::orgs::Org;

// Puts each organization in exactly one group, keeping input order within it. For example, with
// people 3, role "owner" and the user as the only entry in owners, it lands in blocking; a second
// owner moves it to leave.
DeletionPartition PartitionOrgsForDeletion(const std::vector<Org>& orgs, const std::string& userId) {
  DeletionPartition p;
  for (const Org& org : orgs) {
    int otherOwners = 0;
    for (const auto& owner : org.owners)
      if (owner.sub != userId) ++otherOwners;
    // Both halves are needed: the role shows that the user is an owner, the count that nobody else
    // is. An empty owners list with role "owner" therefore still counts as sole ownership.
    const bool soleOwner = org.role == "owner" && otherOwners == 0;
    // Tested before ownership, so a one-person organization goes to alone whatever role the user
    // has there.
    if (org.people == 1) {
      p.alone.push_back(org);
    } else if (org.people < 1) {
      // No count (a real organization always holds the user): never deleted
      // on a guess; one the user alone owns waits for someone to decide.
      (soleOwner ? p.blocking : p.leave).push_back(org);
    } else if (soleOwner) {
      p.blocking.push_back(org);
    } else {
      p.leave.push_back(org);
    }
  }
  return p;
}

DeleteCardState DeletionBlockedNote(const DeletionPartition& partition) {
  // The default state has no text and allowed set to true, so an empty blocking group lets the
  // deletion go ahead.
  if (partition.blocking.empty()) return {};
  std::vector<std::string> names;
  for (const Org& org : partition.blocking) names.push_back(org.name);
  DeleteCardState s;
  s.allowed = false;
  s.text = "You own " + JoinAnd(names) + ", which other people are in. Make someone else " +
           (names.size() == 1 ? "its" : "their") + " owner on People, then delete your account.";
  return s;
}

// Singular and plural are worded separately because verbs and pronouns change too. An empty list
// adds no line, and owners_note stays empty unless something is left.
DeletionSummaryLines DeletionSummary(const std::vector<std::string>& aloneNames,
                                     const std::vector<std::string>& leaveNames) {
  DeletionSummaryLines s;
  if (aloneNames.size() == 1) {
    s.lines.push_back(aloneNames[0] + " goes with its workspaces, machines and disks: nobody else is in it.");
  } else if (aloneNames.size() > 1) {
    s.lines.push_back(JoinAnd(aloneNames) + " go with their workspaces, machines and disks: nobody else is in them.");
  }
  if (leaveNames.size() == 1) {
    s.lines.push_back("You are taken out of " + leaveNames[0] +
                      ". Its workspaces stay, and so does what you started there.");
    s.owners_note = leaveNames[0] + "'s owners get an email saying you are no longer in it.";
  } else if (leaveNames.size() > 1) {
    s.lines.push_back("You are taken out of " + JoinAnd(leaveNames) +
                      ". Their workspaces stay, and so does what you started there.");
    s.owners_note = "Their owners get an email saying you are no longer in them.";
  }
  return s;
}

std::string DeleteAccountFailedText() { return CouldntTryAgain("delete the account"); }

bool WorkspaceInOrgs(const std::string& orgId, const std::vector<Org>& orgs, const std::string& defaultOrgId) {
  // An empty orgId is replaced before the search, so it is the default organization that must be
  // in the list.
  const std::string& key = orgId.empty() ? defaultOrgId : orgId;
  for (const Org& org : orgs)
    if (org.id == key) return true;
  return false;
}

std::wstring ProfileDisplayName(const std::wstring& name, const std::wstring& email) {
  if (!name.empty()) return name;
  // Without an "@", find returns npos and substr then takes the whole address.
  if (!email.empty()) return email.substr(0, email.find(L'@'));
  return L"Account";
}

namespace {
// RFC 3986 unreserved characters and "@" stay; every other UTF-8 byte is
// written as "%XX".
std::wstring PercentEncode(const std::wstring& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::wstring out;
  // The unsigned type matters: a byte above 0x7F held in a signed char would be negative and index
  // kHex out of bounds. "é" is the bytes C3 A9 and becomes "%C3%A9".
  for (unsigned char c : ToUtf8(text)) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '@') {
      out += static_cast<wchar_t>(c);
    } else {
      out += L'%';
      out += static_cast<wchar_t>(kHex[c >> 4]);
      out += static_cast<wchar_t>(kHex[c & 15]);
    }
  }
  return out;
}
}  // namespace

std::wstring OtpAuthUri(const std::wstring& email, const std::wstring& secret) {
  // The colon, "?" and "&" are written outside PercentEncode because they separate the parts; the
  // same characters inside a value come out encoded.
  return L"otpauth://totp/" + PercentEncode(L"Pelora") + L":" + PercentEncode(email) + L"?secret=" +
         PercentEncode(secret) + L"&issuer=" + PercentEncode(L"Pelora");
}

std::wstring DeviceGlyph(const std::wstring& platform) {
  if (platform == L"assistant") return L"\xE99A";
  if (platform == L"ios" || platform == L"android") return L"\xE8EA";
  return L"\xE7F4";
}

std::wstring DeviceRowName(const std::wstring& label) { return label.empty() ? L"Unknown device" : label; }

std::wstring DeviceActivityText(const std::wstring& lastSeen, int64_t now) {
  auto t = ParseTimestamp(lastSeen);
  if (!t) return L"Last active recently";
  return L"Last active " + FormatAgo(t, now);
}

namespace {
// Starting rfind at position 0 allows a match only there, so the rest of the text is not searched.
bool StartsWith(const std::wstring& text, const wchar_t* prefix) { return text.rfind(prefix, 0) == 0; }
}  // namespace

KeyTextKind ClassifyKeyText(const std::wstring& trimmed) {
  if (trimmed.empty()) return KeyTextKind::Empty;
  // Checked before the public types and anywhere in the text, so a paste that starts with a public
  // key line but also contains a private block is still reported as PrivateKey.
  if (trimmed.find(L"-----BEGIN") != std::wstring::npos) return KeyTextKind::PrivateKey;
  // The key types OpenSSH writes into a .pub file, each followed by a blank
  // and the key's base64 body.
  static const wchar_t* kTypes[] = {L"ssh-ed25519 ",
                                    L"ssh-rsa ",
                                    L"ecdsa-sha2-nistp256 ",
                                    L"ecdsa-sha2-nistp384 ",
                                    L"ecdsa-sha2-nistp521 ",
                                    L"sk-ssh-ed25519@openssh.com ",
                                    L"sk-ecdsa-sha2-nistp256@openssh.com "};
  // The blank that ends each type makes a bare "ssh-rsa" NotPublic, since trimming leaves nothing
  // after it.
  for (const wchar_t* type : kTypes)
    if (StartsWith(trimmed, type)) return KeyTextKind::Public;
  return KeyTextKind::NotPublic;
}

std::wstring KeyDateText(const std::wstring& createdAt) {
  static const wchar_t* kMonths[] = {L"Jan", L"Feb", L"Mar", L"Apr", L"May", L"Jun",
                                     L"Jul", L"Aug", L"Sep", L"Oct", L"Nov", L"Dec"};
  auto t = ParseTimestamp(createdAt);
  if (!t) return {};
  int64_t days = *t / 86400;
  // Division truncates toward zero, so times before the epoch need rounding down: -1 gives
  // quotient 0 and remainder -1, which becomes day -1.
  if (*t % 86400 < 0) --days;
  const CivilDate d = CivilFromDays(days);
  // Guards the index into the twelve month names below.
  if (d.month < 1 || d.month > 12) return {};
  return std::wstring(kMonths[d.month - 1]) + L" " + std::to_wstring(d.day) + L", " + std::to_wstring(d.year);
}

std::wstring PhotoContentType(const std::filesystem::path& file) {
  std::wstring ext = file.extension().wstring();
  // Lowers ASCII letters only, independent of the locale, so ".PNG" matches ".png".
  for (auto& c : ext)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return ext == L".png" ? L"image/png" : L"image/jpeg";
}

}  // namespace pelora::util
