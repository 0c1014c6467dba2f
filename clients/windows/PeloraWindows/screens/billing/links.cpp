// Dashboard and checkout links: the website paths of the billing pages, the
// openers the billing buttons call, and the checkout address of a workspace
// that waits for its first payment. Every address goes through the checked
// opener, so a bad one is dropped inside the click handler.
#include <cstdio>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/opener.h"
#include "PeloraWindows/app/strings.h"

namespace PeloraWindows::implementation {

using pelora::util::EscapeUriComponent;
using pelora::util::FromUtf8;
using pelora::util::ToUtf8;

namespace {

// Letters, digits, "_" and "-" stay; every other byte becomes %XX.
std::string EscapePaymentId(const std::string& id) {
  std::string out;
  for (unsigned char c : id) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

void OpenPath(const std::string& path) {
  // Nothing raises out of a click handler: a path that makes no valid
  // address opens nothing.
  pelora::util::OpenWebsite(path);
}

}  // namespace

std::string App::BillingPath(const std::string& escapedOrgId) {
  return escapedOrgId.empty() ? "/dashboard/billing" : "/o/" + escapedOrgId + "/billing";
}

std::string App::CardPath(const std::string& escapedOrgId, bool yourCustomer) {
  if (!escapedOrgId.empty() && !yourCustomer) return BillingPath(escapedOrgId) + "/card";
  return BillingPath(escapedOrgId);
}

std::string App::ConfirmPaymentPath(const std::string& escapedOrgId, const std::string& paymentId) {
  // Without an organization there is no confirm page to name: the general
  // billing page lists the waiting charge.
  if (escapedOrgId.empty()) return BillingPath(escapedOrgId);
  return "/o/" + escapedOrgId + "/billing/confirm/" + EscapePaymentId(paymentId);
}

std::string App::CheckoutPath(const std::string& workspaceId) {
  return "/dashboard/checkout/" + pelora::util::UrlEncode(workspaceId);
}

std::string App::CheckoutPageUrl(const std::string& checkoutUrl, const std::string& websiteBase,
                                 const std::string& workspaceId) {
  // Only an https address of the service is followed; anything else (another
  // scheme, a relative or broken address) gives way to the built one.
  if (!checkoutUrl.empty() && pelora::util::IsHttpsAddress(FromUtf8(checkoutUrl))) return checkoutUrl;
  return websiteBase + CheckoutPath(workspaceId);
}

std::wstring App::UnpaidUrl(const std::wstring& checkoutUrl, const std::wstring& workspaceId) {
  std::string url = CheckoutPageUrl(ToUtf8(checkoutUrl), ToUtf8(pelora::util::WebsiteBase()), ToUtf8(workspaceId));
  if (url.find('?') == std::string::npos) {
    // The query goes before a fragment, or the page would never see it.
    size_t hash = url.find('#');
    url.insert(hash == std::string::npos ? url.size() : hash, "?return=app");
  }
  return FromUtf8(url);
}

void App::OpenBillingPage() { OpenPath(BillingPath(EscapeUriComponent(CurrentOrgId))); }

void App::OpenOrgBillingPage(const std::wstring& orgId) { OpenPath(BillingPath(EscapeUriComponent(orgId))); }

void App::OpenCardPage(const std::wstring& orgId) { OpenPath(CardPath(EscapeUriComponent(orgId), false)); }

void App::OpenCardPageForOrg(const std::wstring& orgId) {
  const auto* org = FindOrg(OrgList, ToUtf8(orgId));
  OpenPath(CardPath(EscapeUriComponent(orgId), org && org->your_customer));
}

}  // namespace PeloraWindows::implementation
