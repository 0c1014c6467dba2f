#include "PeloraWindows/orchestrator/error_bodies.h"

#include "PeloraWindows/orchestrator/detail/json_read.h"
#include "PeloraWindows/orchestrator/detail/text.h"

namespace pelora::orchestrator {

using namespace detail;

namespace {
std::string TopText(std::string_view body, const char* key) {
  Json doc = ParseBody(body);
  const Json* v = Find(doc, key);
  return (v != nullptr && v->is_string()) ? v->get<std::string>() : std::string();
}
}  // namespace

std::wstring ErrorFieldText(std::wstring_view body) { return Widen(TopText(Narrow(body), "error")); }
std::wstring ErrorFieldHString(std::wstring_view body) { return ErrorFieldText(body); }

std::string CheckoutUrl(std::string_view body) { return TopText(body, "checkout_url"); }
std::wstring CheckoutUrlFromBody(std::wstring_view body) { return Widen(CheckoutUrl(Narrow(body))); }

bool IsWorkspaceUnpaid(int32_t status, std::string_view body) {
  return status == 402 && TopText(body, "code") == "workspace_unpaid";
}

std::string ErrorCode(std::string_view body) { return TopText(body, "code"); }

ApiResult ClassifyPaymentError(std::wstring_view body) {
  std::string utf8 = Narrow(body);
  Json doc = ParseBody(utf8);
  if (!doc.is_object()) return Failed;
  std::string code = TopText(utf8, "code");
  if (code == "spend_cap_reached") return SpendCapReached;
  if (code == "credit_exhausted") return CreditExhausted;
  if (IsWorkspaceUnpaid(402, utf8)) return WorkspaceUnpaid;
  return Failed;
}

bool ParseMachineLimitError(int32_t status, std::string_view body) {
  if (status != 409) return false;
  Json doc = ParseBody(body);
  if (!doc.is_object()) return false;
  const Json* code = Find(doc, "code");
  const Json* limit = Find(doc, "limit");
  return code != nullptr && code->is_string() && code->get<std::string>() == "machine_limit" && limit != nullptr &&
         (limit->is_number_integer() || limit->is_number_unsigned());
}

std::string FriendlyError(std::string_view body) {
  std::string text = TopText(body, "error");
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  if (text.empty() || (text.back() != '.' && text.back() != '?' && text.back() != '!')) text.push_back('.');
  return text;
}

std::string ErrorTextFromBody(int32_t status, std::string_view body, std::string_view fallback) {
  if (status > 0 && !TopText(body, "error").empty()) return FriendlyError(body);
  return std::string(fallback);
}

}  // namespace pelora::orchestrator
