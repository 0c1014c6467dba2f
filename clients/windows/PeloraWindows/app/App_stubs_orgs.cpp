// STAND-IN for the organization pages and dialogs: replace this file when
// they land.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/strings.h"

namespace PeloraWindows::implementation {

using pelora::util::FromUtf8;

// The id is taken by value because a coroutine's frame keeps its own copy of such a parameter,
// which stays valid if a later body suspends. The co_return makes this body a coroutine although
// it awaits nothing.
fire_and_forget App::ShowWorkspaceAccessDialog(std::wstring workspaceId) {
  Stubs.calls.push_back(L"ShowWorkspaceAccessDialog " + workspaceId);
  co_return;
}

fire_and_forget App::ShowInviteDialog() {
  Stubs.calls.push_back(L"ShowInviteDialog");
  co_return;
}

// Records only the organization's id, converted from UTF-8 because Stubs.calls holds wide strings.
fire_and_forget App::ShowTransferDialog(pelora::linux_client::orgs::Org org) {
  Stubs.calls.push_back(L"ShowTransferDialog " + FromUtf8(org.id));
  co_return;
}

fire_and_forget App::LeaveOrg(pelora::linux_client::orgs::Org org) {
  Stubs.calls.push_back(L"LeaveOrg " + FromUtf8(org.id));
  co_return;
}

fire_and_forget App::ConfirmDeleteOrg(pelora::linux_client::orgs::Org org) {
  Stubs.calls.push_back(L"ConfirmDeleteOrg " + FromUtf8(org.id));
  co_return;
}

// The person is identified in the record by sub, not by a display name.
fire_and_forget App::ShowRemovePersonDialog(pelora::linux_client::orgs::Person person) {
  Stubs.calls.push_back(L"ShowRemovePersonDialog " + FromUtf8(person.sub));
  co_return;
}

}  // namespace PeloraWindows::implementation
