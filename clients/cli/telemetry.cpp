/*
 * Puts identifying headers on requests and builds the usage event for a finished command.
 * beginCommandReport runs before the command: it maps the typed words to a fixed name through the
 * command table and keeps the sign-in found at that moment. finish runs afterwards with the exit
 * code, picks a token and posts the event, which also carries the client headers. The install id
 * behind those headers is cached in the process under a mutex and backed by a file that several
 * processes may try to create at once.
 */
#include "cli/telemetry.h"

#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "cli/api.h"
#include "cli/command_words.h"
#include "cli/crypto.h"
#include "cli/files.h"
#include "cli/settings.h"
#include "cli/text.h"

namespace pelora::cli {

// Case and surrounding blanks don't matter, so " OFF " disables. Any other text, including an
// empty value or "no", leaves analytics on.
bool telemetryDisabled(std::string_view value) {
  std::string v = toLowerAscii(trimSpace(value));
  return v == "0" || v == "off" || v == "false";
}

bool telemetryOff() { return telemetryDisabled(envValue("PELORA_TELEMETRY")); }

void setClientHeaders(HttpHeaders& headers) {
  setHeader(headers, "X-Pelora-Platform", "cli");
  setHeader(headers, "X-Pelora-Version", kVersion);
  setHeader(headers, "X-Pelora-Session", std::to_string(unixSeconds(sessionStart())));
  if (telemetryOff()) {
    setHeader(headers, "X-Pelora-Telemetry", "off");
    // Leaving before installID() means that a run with analytics off neither reads nor creates the
    // id file here.
    return;
  }
  std::string id = installID();
  if (!id.empty()) setHeader(headers, "X-Pelora-Install", id);
}

// --- install id ---------------------------------------------------------------

bool isInstallID(std::string_view s) {
  // ^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // The hyphens of the 8-4-4-4-12 grouping: 8, then 8+1+4 = 13, 18 and 23.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 opens the third group and holds the version digit; index 19 opens the fourth, where
  // 8, 9, a and b are the digits whose top two bits are 10.
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

namespace {
// Guards g_id. installID holds it through the file work too, so two threads cannot each mint an
// id.
std::mutex g_idMutex;
std::string g_id;
}  // namespace

std::string installID() {
  std::lock_guard lk(g_idMutex);
  if (g_id.empty()) g_id = loadOrMintInstallID();
  return g_id;
}

void resetInstallIDForTests() {
  std::lock_guard lk(g_idMutex);
  g_id.clear();
}

std::optional<std::string> readInstallID(const std::string& path) {
  std::string data;
  // An Error that tests true is a failure, here and in the other file calls below.
  if (readFile(path, data)) return std::nullopt;
  std::string id = trimSpace(data);
  if (!isInstallID(id)) return std::nullopt;
  return id;
}

std::optional<std::string> storeInstallID(const std::string& dir, const std::string& newID) {
  if (makeDirs(dir, 0700)) return std::nullopt;
  std::string tmp;
  // The temporary file sits in the target's own folder because neither a hard link nor a rename
  // can cross file systems.
  if (createTempFile(dir, "analytics-id.", ".tmp", newID + "\n", tmp, 0600)) return std::nullopt;
  struct Cleanup {
    std::string p;
    // Runs on every return below. After a successful link the id keeps its second name, so only
    // the temporary one goes.
    ~Cleanup() { removeFile(p); }
  } cleanup{tmp};
  const std::string path = joinPath(dir, "analytics-id");
  // A link cannot replace a file: of two racing processes only one wins.
  if (!linkFile(tmp, path)) return newID;
  // The link failed, so a valid id already there wins and the caller must use it instead of newID.
  if (auto there = readInstallID(path)) return there;
  // Something else is there (or no hard links here): replace it.
  if (renameFile(tmp, path)) return std::nullopt;
  return newID;
}

std::string loadOrMintInstallID() {
  std::string dir;
  // Without a folder the id is not stored; it lasts as long as installID's cache.
  if (peloraDir(dir)) return newUUIDv4();
  if (auto id = readInstallID(joinPath(dir, "analytics-id"))) return *id;
  std::string fresh = newUUIDv4();
  if (auto stored = storeInstallID(dir, fresh)) return *stored;
  return fresh;
}

// --- the command table --------------------------------------------------------

const std::map<std::string, CommandNode>& commandTable() {
  static const std::map<std::string, CommandNode> table = [] {
    // Commands and sub-commands that are never reported: the tool server
    // runs for hours, and the proxy and the import are run by programs.
    auto reported = [](const std::string& path) {
      // Compares full reported names, so a sub-command is tested with its parent, as in "ssh
      // proxy".
      return path != "mcp" && path != "ssh proxy" && path != "auth import";
    };
    std::map<std::string, CommandNode> t;
    for (const auto& [word, name] : commandNames()) {
      CommandNode node{reported(name) ? name : "", std::nullopt, ""};
      auto subs = subCommandNames().find(name);
      if (subs != subCommandNames().end()) {
        std::map<std::string, std::string> named;
        // An unreported sub-command stays in the map with an empty name; were it left out,
        // commandWords would fall back to bare.
        for (const auto& [subWord, subName] : subs->second)
          named[subWord] = reported(name + " " + subName) ? subName : "";
        // These two list when given no sub-command, and their help is not a use.
        if (name == "org" || name == "apps") {
          for (const char* help : {"help", "-h", "--help"}) named[help] = "";
          node.bare = "list";
        }
        node.subs = std::move(named);
      }
      t[word] = std::move(node);
    }
    return t;
  }();
  return table;
}

// The result is built from table names, so unknown typed text is never returned. "org" gives "org
// list", and so does "org" with an unlisted second word, while "org help" maps to an empty name
// and gives nullopt.
std::optional<std::string> commandWords(const std::vector<std::string>& words) {
  if (words.empty()) return std::nullopt;
  auto it = commandTable().find(words[0]);
  if (it == commandTable().end() || it->second.name.empty()) return std::nullopt;
  const CommandNode& node = it->second;
  if (!node.subs) return node.name;
  std::string sub = node.bare;
  if (words.size() > 1) {
    auto s = node.subs->find(words[1]);
    if (s != node.subs->end()) sub = s->second;
  }
  if (sub.empty()) return std::nullopt;
  return node.name + " " + sub;
}

// --- the report -----------------------------------------------------------------

std::optional<CommandReport> beginCommandReport(const std::vector<std::string>& words) {
  if (telemetryOff()) return std::nullopt;
  auto name = commandWords(words);
  if (!name) return std::nullopt;
  CommandReport r;
  r.command = *name;
  r.started = now();
  Tokens t;
  // Kept because the command itself may remove the credentials, as a sign-out does.
  if (!loadTokens(t)) r.found = t;
  return r;
}

std::string reportToken(const std::optional<Tokens>& found, int exitCode) {
  auto usable = [](const Tokens& t) { return !t.access.empty() && t.expiresAt > now() + std::chrono::seconds(30); };
  Tokens t;
  // A stored record that loads decides alone: if it expires in 30 seconds or less the result is
  // empty, even when the one found at start would do. Nothing is renewed here.
  if (!loadTokens(t)) return usable(t) ? t.access : std::string();
  if (exitCode == 0 && found && usable(*found)) return found->access;
  return {};
}

void sendCLICommand(const Context& ctx, const std::string& base, const std::string& token, const std::string& command,
                    int exitCode, std::chrono::milliseconds duration, SystemTime at) {
  json::Ordered params = json::Ordered::object();
  params["command"] = command;
  params["duration_ms"] = static_cast<int64_t>(duration.count());
  params["exit_code"] = exitCode;
  json::Ordered event = json::Ordered::object();
  event["name"] = "cli_command";
  event["params"] = params;
  event["at_ms"] = unixMillis(at);
  json::Ordered body = json::Ordered::object();
  body["events"] = json::Ordered::array({event});

  HttpRequest req;
  req.method = "POST";
  req.url = base + "/v1/events";
  req.hasBody = true;
  req.body = json::write(body);
  req.headers = {
      {"Authorization", "Bearer " + token}, {"Accept", "application/json"}, {"Content-Type", "application/json"}};
  // Must follow the assignment above, which replaces the whole header list.
  setClientHeaders(req.headers);
  req.maxBody = 64 * 1024;
  HttpResponse resp;
  httpDo(ctx, req, resp);  // every failure silently ends the attempt
}

std::chrono::milliseconds reportLimit() {
  // Test-only: a test that counts reports lengthens the limit, so a loaded
  // machine's slow fake cannot make it lose one.
  std::string v = envValue("PELORA_TEST_REPORT_LIMIT_MS");
  if (!v.empty()) {
    char* end = nullptr;
    long ms = std::strtol(v.c_str(), &end, 10);
    // The whole text must be a number from 1 to 600000 (ten minutes); "1500ms", "0" or an
    // overflowing value falls through to kReportLimit.
    if (end && *end == '\0' && ms > 0 && ms <= 600000) return std::chrono::milliseconds(ms);
  }
  return kReportLimit;
}

void CommandReport::finish(int exitCode) const {
  // The limit starts before the token is looked up, so a slow lookup leaves less time for sending.
  auto [ctx, cancel] = withTimeout(Context(), reportLimit());
  std::string token = reportToken(found, exitCode);
  if (token.empty()) return;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now() - started);
  sendCLICommand(ctx, apiBase(), token, command, exitCode, elapsed, now());
}

}  // namespace pelora::cli
