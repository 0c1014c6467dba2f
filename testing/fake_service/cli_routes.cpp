#include "testing/fake_service/cli_routes.h"

namespace pelora::testing {

void RegisterCliRoutes(FakeService& service) {
  cli_routes::RegisterCliWorkspaceRoutes(service);
  cli_routes::RegisterCliJobRoutes(service);
  cli_routes::RegisterCliSpendRoutes(service);
  cli_routes::RegisterCliDocsRoutes(service);
}

}  // namespace pelora::testing
