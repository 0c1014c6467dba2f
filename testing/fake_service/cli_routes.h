// The command-line program's endpoints of the fake service. Each cli_*.cpp
// file defines one registration function; RegisterCliRoutes (cli_routes.cpp)
// calls them all, after the fake's own routes, so a route registered here for
// the same method and pattern wins.
#pragma once

#include "testing/fake_service/fake_service.h"

namespace pelora::testing::cli_routes {

// Shared by the command-line route files: a JSON error body like the service's.
Response Refusal(int status, std::string_view error, std::string_view code = {});

}  // namespace pelora::testing::cli_routes
