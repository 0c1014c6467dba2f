// Client headers and the one usage report of a run.
//   - Every request to the service carries setClientHeaders: platform,
//     version, session (process start) and the install id, or the fact that
//     analytics are off (PELORA_TELEMETRY "0", "off" or "false").
//   - After the command, one "cli_command" event goes to /v1/events under a
//     hard 1.5-second limit, only for the commands of the command table.
//   - The install id is a random UUID in <home>/.pelora/analytics-id, made
//     once per computer; two processes racing end with one id.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/auth.h"
#include "cli/context.h"
#include "cli/http.h"

namespace pelora::cli {

bool telemetryDisabled(std::string_view value);
bool telemetryOff();  // reads PELORA_TELEMETRY

// Sets X-Pelora-Platform, -Version, -Session and -Install (or -Telemetry).
void setClientHeaders(HttpHeaders& headers);

// A version-4 UUID in lower case.
bool isInstallID(std::string_view text);
std::string installID();
std::string loadOrMintInstallID();
// The stored id when the file holds a valid one.
std::optional<std::string> readInstallID(const std::string& path);
// Stores newID in dir/analytics-id unless another id is there already; gives
// back the id that is stored, or nullopt when storing failed.
std::optional<std::string> storeInstallID(const std::string& dir, const std::string& newID);
// Forgets the cached id (tests).
void resetInstallIDForTests();

// One entry of the command table: how a command line is named in reports.
struct CommandNode {
  std::string name;  // empty: never reported
  std::optional<std::map<std::string, std::string>> subs;
  std::string bare;
};
const std::map<std::string, CommandNode>& commandTable();
// The reported name of a command line (after --org was removed), or nullopt.
std::optional<std::string> commandWords(const std::vector<std::string>& words);

struct CommandReport {
  std::string command;
  SystemTime started;
  std::optional<Tokens> found;
  // Sends the report (at most 1.5 seconds) unless no usable token is found.
  void finish(int exitCode) const;
};
// The report of a command line, or nullopt when analytics are off or the
// command is not reported.
std::optional<CommandReport> beginCommandReport(const std::vector<std::string>& words);
// The access token for the report: the stored one, or (after a successful
// run that removed the credentials) the one found at start; only when it
// expires more than 30 seconds from now.
std::string reportToken(const std::optional<Tokens>& found, int exitCode);
void sendCLICommand(const Context& ctx, const std::string& base, const std::string& token, const std::string& command,
                    int exitCode, std::chrono::milliseconds duration, SystemTime at);

inline constexpr std::chrono::milliseconds kReportLimit{1500};
// kReportLimit, or PELORA_TEST_REPORT_LIMIT_MS when a test sets it.
std::chrono::milliseconds reportLimit();

}  // namespace pelora::cli
