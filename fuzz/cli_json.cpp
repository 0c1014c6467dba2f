// The command line's JSON reader and writer (API bodies, local files, the tool server's messages):
// what it reads it writes as a text that reads again to the same text; raw member texts split and
// compact to a text of the same value; and the service's records decode without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/apps.h"
#include "cli/auth.h"
#include "cli/billing.h"
#include "cli/envs.h"
#include "cli/jobs.h"
#include "cli/json.h"
#include "cli/machines.h"
#include "cli/orgs.h"
#include "cli/spend.h"
#include "cli/workspace.h"

namespace {

using namespace pelora::cli;

template <class T>
void decodeAs(const json::Value& v) {
  using json::decodeJson;
  T out{};
  (void)decodeJson(v, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::Value value;
  if (!json::parse(text, value)) {
    const std::string written = json::write(value);
    json::Value again;
    if (json::parse(written, again) || json::write(again) != written) std::abort();
    // A raw text goes back compacted and reads as the same value (a lone
    // surrogate escape kept as it came reads as U+FFFD again).
    json::Value compacted;
    if (json::parse(json::compactRaw(text), compacted) || json::write(compacted) != written) std::abort();
    std::vector<std::pair<std::string, std::string>> members;
    (void)json::splitObject(text, members);
    decodeAs<std::vector<Workstation>>(value);
    decodeAs<WorkstationView>(value);
    decodeAs<MachineList>(value);
    decodeAs<CatalogResponse>(value);
    decodeAs<OrgList>(value);
    decodeAs<PeopleView>(value);
    decodeAs<SpendView>(value);
    decodeAs<EstimateView>(value);
    decodeAs<WorkspaceBilling>(value);
    decodeAs<CreditView>(value);
    decodeAs<ApplicationsView>(value);
    decodeAs<AppCatalog>(value);
    decodeAs<EnvListResponse>(value);
    decodeAs<EnvPromoteResponse>(value);
    decodeAs<std::vector<Job>>(value);
    decodeAs<JobLogTail>(value);
    decodeAs<Tokens>(value);
  }
  std::istringstream in{std::string(text)};
  json::Value first;
  (void)json::parseFirst(in, first);
  return 0;
}
