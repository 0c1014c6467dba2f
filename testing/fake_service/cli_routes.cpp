/*
 * Gathers the registration functions of the command-line routes into one call that fills the given
 * service.
 */
#include "testing/fake_service/cli_routes.h"

namespace pelora::testing {

void RegisterCliRoutes(FakeService& service) {
  cli_routes::RegisterCliWorkspaceRoutes(service);
  cli_routes::RegisterCliJobRoutes(service);
  cli_routes::RegisterCliSpendRoutes(service);
  cli_routes::RegisterCliDocsRoutes(service);
  cli_routes::RegisterCliOrgRoutes(service);
  // A declaration inside a function names a member of the enclosing namespace, so these are
  // defined in pelora::testing, not cli_routes.
  void RegisterCliJobProgressRoutes(FakeService&);
  RegisterCliJobProgressRoutes(service);  // cli_job_progress.cpp
  void RegisterCliSshRoutes(FakeService&);
  RegisterCliSshRoutes(service);  // cli_ssh_boot.cpp
  void RegisterCliMcp2TestRoutes(FakeService&);
  RegisterCliMcp2TestRoutes(service);  // cli_mcp2_log.cpp
}

}  // namespace pelora::testing
