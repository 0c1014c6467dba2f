// The desktop program's readers of the service's replies: the record readers and the error-body
// readers. The first byte picks one of twelve groups of readers and the rest is the body, so an input
// costs two or three parses of its body rather than two dozen. A reader may refuse a member of the
// wrong type only with ReadError. The machine-limit readers are given the status they answer (409).
// The seeds hold every reply body under each of the twelve group bytes: a reader starts from every
// reply shape the tests know, as it did when all readers read every input, and not only from the
// bodies of its own group.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "PeloraWindows/orchestrator/apps_records.h"
#include "PeloraWindows/orchestrator/billing_records.h"
#include "PeloraWindows/orchestrator/catalog_records.h"
#include "PeloraWindows/orchestrator/credit_records.h"
#include "PeloraWindows/orchestrator/error_bodies.h"
#include "PeloraWindows/orchestrator/field_readers.h"
#include "PeloraWindows/orchestrator/machine_records.h"
#include "PeloraWindows/orchestrator/orgs_records.h"
#include "PeloraWindows/orchestrator/read_error.h"
#include "PeloraWindows/orchestrator/workstation_records.h"
#include "PeloraWindows/orchestrator/wsbill_records.h"
#include "platform/strings.h"

namespace {

namespace lc = pelora::linux_client;
namespace orc = pelora::orchestrator;

template <class F>
void guarded(F&& read) {
  try {
    read();
  } catch (const orc::ReadError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t group = data[0] % 12;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::wstring text = pelora::platform::to_wide(body);

  switch (group) {
    case 0:
      guarded([&] { (void)orc::ParseWorkstations(text); });
      guarded([&] {
        orc::WorkstationDetail d;
        (void)orc::ParseWorkstationDetail(text, d);
      });
      guarded([&] { (void)orc::ParseCanProvision(text); });
      break;
    case 1:
      guarded([&] { (void)orc::ParseSizeAvailability(text); });
      guarded([&] {
        orc::MachineList l;
        (void)orc::ParseMachines(text, l);
      });
      break;
    case 2:
      guarded([&] {
        orc::MachineEntry e;
        (void)orc::ParseMachine(text, e);
      });
      guarded([&] { (void)orc::ParseJobs(text); });
      guarded([&] {
        orc::EnvVersionList l;
        (void)orc::ParseEnvVersions(text, l);
      });
      break;
    case 3:
      guarded([&] {
        orc::EnvSaveResult r;
        (void)orc::ParseEnvSaveResult(text, r);
      });
      guarded([&] {
        orc::Catalog c;
        (void)orc::ParseCatalog(text, c);
      });
      break;
    case 4:
      guarded([&] {
        orc::BillingOverview o;
        (void)orc::ParseBillingOverview(text, o);
      });
      guarded([&] {
        orc::BillingSpendCap c;
        (void)orc::ParseSpendCap(text, c);
      });
      guarded([&] {
        orc::ReferralsOverview r;
        (void)orc::ParseReferrals(text, r);
      });
      break;
    case 5:
      guarded([&] { (void)orc::ParseSshKeys(text); });
      guarded([&] { (void)orc::ParseDeviceSessions(text); });
      guarded([&] {
        lc::orgs::OrgList l;
        (void)orc::ParseOrgs(text, 200, l);
      });
      break;
    case 6: {
      const nlohmann::json v = lc::ParseReplyBody(body);
      guarded([&] { (void)lc::apps::ParseApplications(v); });
      guarded([&] { (void)lc::apps::ParseAppOperation(v); });
      guarded([&] { (void)lc::apps::ParseAppCatalog(v); });
      break;
    }
    case 7: {
      const nlohmann::json v = lc::ParseReplyBody(body);
      guarded([&] {
        lc::orgs::People p;
        (void)lc::orgs::ParsePeople(v, p);
      });
      guarded([&] {
        lc::orgs::OrgList l;
        (void)lc::orgs::ParseOrgList(v, l);
      });
      guarded([&] {
        lc::wsbill::Billing b;
        (void)lc::wsbill::ParseBilling(v, b);
      });
      break;
    }
    case 8:
      guarded([&] { (void)lc::credit::ParseCredit(body); });
      guarded([&] { (void)lc::ParseMachineLimit(409, body); });
      break;
    case 9:
      (void)orc::ErrorFieldText(text);
      (void)orc::CheckoutUrlFromBody(text);
      (void)orc::IsWorkspaceUnpaid(402, body);
      break;
    case 10:
      (void)orc::ErrorCode(body);
      (void)orc::ClassifyPaymentError(text);
      break;
    default:
      (void)orc::ParseMachineLimitError(409, body);
      (void)orc::ErrorTextFromBody(500, body, "fallback");
      (void)orc::FriendlyError(body);
      break;
  }
  return 0;
}
