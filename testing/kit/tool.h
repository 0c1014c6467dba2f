// Start-up pieces shared by the fakes' command-line tools: they run until
// SIGINT or SIGTERM and publish their addresses and certificates in files
// that a script polls for.
#pragma once

#include <string>

namespace pelora::testing {

// From now on SIGINT and SIGTERM only mark the tool as asked to stop.
void CatchStopSignals();

// Returns once SIGINT or SIGTERM arrived (after CatchStopSignals).
void WaitForStopSignal();

// Writes the text to a temporary file beside the path and renames it over the
// path, so a reader polling for the file never sees half of it.
void WriteFileAtomically(const std::string& path, const std::string& text);

}  // namespace pelora::testing
