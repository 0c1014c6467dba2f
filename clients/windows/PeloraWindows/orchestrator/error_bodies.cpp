/*
 * Turns the JSON body of a refused request into a result code, a yes or no, or a text to show.
 * Each public reader parses the body for itself and looks only at top-level members, so no state
 * is shared and the calls may come in any order. The wide versions convert to narrow text, use the
 * same readers and convert back.
 */
#include "PeloraWindows/orchestrator/error_bodies.h"

#include <utility>

#include "PeloraWindows/orchestrator/detail/json_read.h"
#include "PeloraWindows/orchestrator/detail/text.h"

namespace pelora::orchestrator {

using namespace detail;

namespace {
std::string DocText(const Json& doc, const char* key) {
  const Json* v = Find(doc, key);
  return (v != nullptr && v->is_string()) ? v->get<std::string>() : std::string();
}
std::string TopText(std::string_view body, const char* key) { return DocText(ParseBody(body), key); }

// Only an ASCII letter is raised: "quota reached" becomes "Quota reached.", while a text starting
// with a digit or a non-ASCII letter keeps its start.
std::string Friendly(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  if (text.empty() || (text.back() != '.' && text.back() != '?' && text.back() != '!')) text.push_back('.');
  return text;
}
}  // namespace

namespace detail {
bool IsMachineLimitDoc(const Json& doc) {
  if (!doc.is_object()) return false;
  const Json* code = Find(doc, "code");
  const Json* limit = Find(doc, "limit");
  // The limit must be written as an integer: 3 passes, but 3.0 and "3" do not.
  return code != nullptr && code->is_string() && code->get_ref<const std::string&>() == "machine_limit" &&
         limit != nullptr && (limit->is_number_integer() || limit->is_number_unsigned());
}
}  // namespace detail

std::wstring ErrorFieldText(std::wstring_view body) { return Widen(TopText(Narrow(body), "error")); }
std::wstring ErrorFieldHString(std::wstring_view body) { return ErrorFieldText(body); }

std::string CheckoutUrl(std::string_view body) { return TopText(body, "checkout_url"); }
std::wstring CheckoutUrlFromBody(std::wstring_view body) { return Widen(CheckoutUrl(Narrow(body))); }

bool IsWorkspaceUnpaid(int32_t status, std::string_view body) {
  return status == 402 && TopText(body, "code") == "workspace_unpaid";
}

std::string ErrorCode(std::string_view body) { return TopText(body, "code"); }

// One parse of the body answers every question asked of it.
ApiResult ClassifyPaymentError(std::wstring_view body) {
  const Json doc = ParseBody(body);
  if (!doc.is_object()) return Failed;
  // The status is not looked at here, so callers check for 402 first. An unknown or missing code
  // gives Failed.
  const std::string code = DocText(doc, "code");
  if (code == "spend_cap_reached") return SpendCapReached;
  if (code == "credit_exhausted") return CreditExhausted;
  if (code == "workspace_unpaid") return WorkspaceUnpaid;
  return Failed;
}

bool ParseMachineLimitError(int32_t status, std::string_view body) {
  return status == 409 && IsMachineLimitDoc(ParseBody(body));
}

std::string FriendlyError(std::string_view body) { return Friendly(TopText(body, "error")); }

std::string ErrorTextFromBody(int32_t status, std::string_view body, std::string_view fallback) {
  if (status <= 0) return std::string(fallback);
  std::string text = TopText(body, "error");
  // This test must come before Friendly, which would turn an empty text into a lone full stop.
  if (text.empty()) return std::string(fallback);
  return Friendly(std::move(text));
}

}  // namespace pelora::orchestrator
