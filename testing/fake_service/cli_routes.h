// The command-line program's endpoints of the fake service: the ones only it
// calls (or reads in a shape of its own). Each cli_<area>.cpp file defines one
// registration function; RegisterCliRoutes (cli_routes.cpp) calls them all,
// after the fake's own routes, so a route registered here for the same method
// and pattern wins. A new area adds its file, declares its function here and
// adds one line to RegisterCliRoutes.
//
// Model keys these routes read besides the shared ones (see fake_service.h):
//   job_logs{ws}{job}  {tail, truncated, age_seconds, final, reachable}
//   spend              a whole spend reply to serve instead of the computed one
//   spend_period       {period_spent_cents, period_open_cents, period_to_date_cents}
//   docs[]             {slug, title, summary, body}; built-in ones when absent
#pragma once

#include "testing/fake_service/fake_service.h"

namespace pelora::testing::cli_routes {

// Workspaces by their /v1/workspaces paths: create, show, rename, delete, pause.
void RegisterCliWorkspaceRoutes(FakeService& service);
// A job by id, its stored log tail, and job submission answering the job itself.
void RegisterCliJobRoutes(FakeService& service);
// The spend summary and the price estimate of a machine size.
void RegisterCliSpendRoutes(FakeService& service);
// The public product documentation (no sign-in).
void RegisterCliDocsRoutes(FakeService& service);
// A new invitation, with the time its link stops working.
void RegisterCliOrgRoutes(FakeService& service);

}  // namespace pelora::testing::cli_routes
