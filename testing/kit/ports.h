// Loopback ports for tests and tools that must name a port up front.
#pragma once

namespace pelora::testing {

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and
// released). Another process may take it in between: prefer binding port 0
// wherever the code under test allows it.
int FreeLoopbackPort();

}  // namespace pelora::testing
