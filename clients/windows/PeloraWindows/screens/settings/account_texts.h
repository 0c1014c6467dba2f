// The settings page's rules that need no controls: who the account's
// organizations leave behind when it is deleted, the texts of the deletion
// dialog, the authenticator address, the device and key rows, the checks of
// a pasted key and of a chosen photo.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "PeloraWindows/orchestrator/orgs_records.h"

namespace pelora::util {

// The account's organizations in reply order, split by what deleting the
// account does to each.
struct DeletionPartition {
  std::vector<linux_client::orgs::Org> alone;     // only the user is in it: deleted with the account
  std::vector<linux_client::orgs::Org> blocking;  // others are in it and the user is its only owner
  std::vector<linux_client::orgs::Org> leave;     // the user is taken out of it
};

// The deletion card's note (empty: none) and whether the run may start.
struct DeleteCardState {
  std::string text;
  bool allowed = true;
};

struct DeletionSummaryLines {
  std::vector<std::string> lines;
  std::string owners_note;
};

// An organization counts as the user's alone only when the reply says one
// person is in it. Without a count nobody can tell whether others are in it,
// so one the user alone owns blocks the deletion rather than being deleted.
DeletionPartition PartitionOrgsForDeletion(const std::vector<linux_client::orgs::Org>& orgs, const std::string& userId);
DeleteCardState DeletionBlockedNote(const DeletionPartition& partition);
DeletionSummaryLines DeletionSummary(const std::vector<std::string>& aloneNames,
                                     const std::vector<std::string>& leaveNames);
// "Couldn't delete the account. Try again."
std::string DeleteAccountFailedText();
// Whether a workspace's organization (the default one when it has none) is in the list.
bool WorkspaceInOrgs(const std::string& orgId, const std::vector<linux_client::orgs::Org>& orgs,
                     const std::string& defaultOrgId);

// The name, else the e-mail before its first "@" (the whole address without
// one), else "Account".
std::wstring ProfileDisplayName(const std::wstring& name, const std::wstring& email);

// The authenticator app's address of a new secret. The label and the issuer
// are percent-encoded, so an address with "#", "?", "&" or a blank in it
// still gives one address that the app reads back unchanged.
std::wstring OtpAuthUri(const std::wstring& email, const std::wstring& secret);

// A device row's glyph, name and activity line.
std::wstring DeviceGlyph(const std::wstring& platform);
std::wstring DeviceRowName(const std::wstring& label);
std::wstring DeviceActivityText(const std::wstring& lastSeen, int64_t now);

// What a pasted key text is, once trimmed.
enum class KeyTextKind {
  Empty,       // nothing but blanks
  PrivateKey,  // holds a PEM block marker anywhere
  NotPublic,   // does not begin with a public-key type this service takes
  Public,
};
KeyTextKind ClassifyKeyText(const std::wstring& trimmed);
// "Feb 1, 2025" from a "2025-02-01T..." timestamp; empty when it does not read.
std::wstring KeyDateText(const std::wstring& createdAt);

// "image/png" for a ".png" file (any case), else "image/jpeg".
std::wstring PhotoContentType(const std::filesystem::path& file);
inline constexpr uintmax_t kMaxPhotoBytes = 2u * 1024u * 1024u;

}  // namespace pelora::util
