#include "testing/fake_service/cli_routes.h"

namespace pelora::testing {

namespace cli_routes {

Response Refusal(int status, std::string_view error, std::string_view code) { return ErrorReply(status, error, code); }

}  // namespace cli_routes

// The command-line program uses the shared endpoints of the fake (workspaces,
// events, ...) as they are; endpoints that only it calls are registered here,
// one function per cli_*.cpp file, in the order of the files.
void RegisterCliRoutes(FakeService& service) { (void)service; }

}  // namespace pelora::testing
