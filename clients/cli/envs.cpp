/*
 * Implements `env`: envCommand picks the subcommand, which reads its words, has workspaceArg
 * resolve the workspace and then calls listEnvs, promoteEnv or describeEnv. Those three send the
 * request to the workspace's region and have the reply decoded by the decodeJson overloads. The
 * version table goes to standard output; notes and confirmations go to standard error, so piped
 * output holds the table alone.
 */
#include "cli/envs.h"

#include <ctime>
#include <iostream>

#include <nlohmann/json.hpp>

#include "cli/api.h"
#include "cli/clock.h"
#include "cli/commands.h"
#include "cli/money.h"
#include "cli/table.h"
#include "cli/text.h"

namespace pelora::cli {

Error decodeJson(const json::Value& v, EnvVersion& e) {
  json::ObjectReader r(v);
  // Sizes come as whole GB, or measured with a fraction: either reads.
  double size = 0, used = 0;
  r.field("version", e.version).field("snapshot_id", e.snapshotID).field("size_gb", size).field("used_gb", used);
  // The fraction is cut, not rounded: 12.7 becomes 12, and 0.4 becomes 0, which envList shows as
  // "-".
  e.sizeGB = static_cast<int64_t>(size);
  e.usedGB = static_cast<int64_t>(used);
  r.field("description", e.description).field("created_at", e.createdAt).field("completed", e.completed);
  return r.error();
}
Error decodeJson(const json::Value& v, EnvListResponse& l) {
  json::ObjectReader r(v);
  r.required("versions", l.versions).field("retention", l.retention).field("current", l.current);
  return r.error();
}
// Lets EnvPromoteResponse read its version as an ordinary field whichever form arrives: 7 and
// {"version": 7} both give 7.
Error decodeJson(const json::Value& v, EnvPromotedVersion& p) {
  if (json::isObject(v)) {
    json::ObjectReader r(v);
    r.field("version", p.value);
    return r.error();
  }
  return json::decodeJson(v, p.value);
}
Error decodeJson(const json::Value& v, EnvPromoteResponse& p) {
  json::ObjectReader r(v);
  r.field("version", p.version).field("note", p.note).field("description", p.description);
  return r.error();
}

Error listEnvs(const Context& ctx, const Workstation& ws, EnvListResponse& out) {
  return callBody(ctx, "GET", regionBase(ws), workspacePath("workspaces", ws, "/environment"), nullptr, into(out));
}

Error promoteEnv(const Context& ctx, const std::string& description, const Workstation& ws, EnvPromoteResponse& out) {
  // Starts as an object, so that without a description the request still carries {}.
  json::Ordered body = json::Ordered::object();
  if (!description.empty()) body["description"] = description;
  return callBody(ctx, "POST", regionBase(ws), workspacePath("workspaces", ws, "/environment"), &body, into(out));
}

Error describeEnv(const Context& ctx, int64_t version, const std::string& description, const Workstation& ws,
                  EnvVersion& out) {
  // Unlike promoteEnv, an empty description is sent, since that is how one is cleared.
  json::Ordered body = {{"description", description}};
  return callBody(ctx, "PATCH", regionBase(ws),
                  workspacePath("workspaces", ws, "/environment/" + std::to_string(version)), &body, into(out));
}

// Accepts "7", "v7", " V7 " and "+7". On failure out keeps its old value.
Error parseEnvVersion(const std::string& text, int64_t& out) {
  std::string s = toLowerAscii(trimSpace(text));
  // A lone "v" is not stripped, and then fails the digit check.
  if (s.size() > 1 && s[0] == 'v') s = s.substr(1);
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  bool ok = i < s.size();
  // Each character is checked because stoll stops at the first non-digit and would read "7x" as 7.
  for (size_t j = i; ok && j < s.size(); ++j) ok = s[j] >= '0' && s[j] <= '9';
  int64_t n = 0;
  if (ok) {
    // stoll throws when the digits do not fit 64 bits; that becomes the same error as any other
    // bad version.
    try {
      n = std::stoll(s);
    } catch (...) {
      ok = false;
    }
  }
  // "-3" passes the digit check and is turned away here, as is 0.
  if (!ok || n <= 0)
    return newError(quote(text) + " is not a version — use the number `pelora env list` shows, like v7");
  out = n;
  return {};
}

const std::string& envUsage() {
  static const std::string u =
      "usage: pelora env <list|promote|describe> …\n  pelora env list [workspace]\n  pelora env promote [workspace] "
      "[--description TEXT]\n  pelora env describe <version> <text> [workspace]";
  return u;
}

namespace {

const std::string& kEnvUsage = envUsage();

Error envList(const Context& ctx, const std::vector<std::string>& words) {
  std::vector<std::string> rest;
  Workstation ws;
  if (Error e = workspaceArg(ctx, words, rest, ws)) return e;
  EnvListResponse l;
  if (Error e = listEnvs(ctx, ws, l)) return e;
  // Having no versions is a success: the hint goes to standard error and no table is written.
  if (l.versions.empty()) {
    std::cerr << errText(displayName(ws))
              << " has published no environment yet. `pelora env promote` saves what is installed on it.\n";
    return {};
  }
  TableWriter t(std::cout);
  t << "VERSION\tSIZE\tSAVED\tSTATE\tDESCRIPTION\n";
  for (const auto& v : l.versions) {
    // An unfinished version reads "saving" even if its number equals current.
    std::string state = !v.completed ? "saving" : (v.version == l.current ? "current" : "kept");
    // The cells follow the tab-separated headings in order. SIZE shows the used size, not sizeGB.
    t.row({"v" + std::to_string(v.version), v.usedGB > 0 ? diskSize(v.usedGB) : std::string("-"),
           localTime(v.createdAt), state, v.description});
  }
  // Both flushes come before the retention note, so on a terminal the note lands below the table.
  t.flush();
  std::cout.flush();
  if (l.retention > 0) std::cerr << "\nThe last " << l.retention << " versions are kept.\n";
  return {};
}

// Options may stand before or after the workspace, and the last description given wins. An empty
// one counts as none, because promoteEnv leaves it out.
Error envPromote(const Context& ctx, const std::vector<std::string>& words) {
  std::string description;
  std::vector<std::string> pos;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--description" || words[i] == "-d") {
      if (i + 1 >= words.size()) return newError("--description needs the text to save with the version");
      // Takes the next word as it is, even one that starts with a dash, and steps past it.
      description = words[++i];
    } else if (hasPrefix(words[i], "--description=")) {
      // 14 is the length of "--description=".
      description = words[i].substr(14);
    } else {
      pos.push_back(words[i]);
    }
  }
  std::vector<std::string> rest;
  Workstation ws;
  if (Error e = workspaceArg(ctx, pos, rest, ws)) return e;
  EnvPromoteResponse r;
  if (Error e = promoteEnv(ctx, description, ws, r)) return e;
  // The command ends once the request is accepted; it does not wait for the snapshot, hence the
  // pointer to `pelora env list`.
  std::cerr
      << "Saving " << errText(displayName(ws)) << " as environment v" << r.version.value
      << ". It becomes the one new machines start from when the snapshot finishes — `pelora env list` says when.\n";
  if (!r.description.empty()) std::cerr << "Saved with the description: " << errText(r.description) << "\n";
  return {};
}

Error envDescribe(const Context& ctx, const std::vector<std::string>& words) {
  // Also guards words[1] and the begin() + 2 below.
  if (words.size() < 2) {
    return newError("usage: pelora env describe <version> <text> [workspace] — quote the text, and \"\" clears it");
  }
  int64_t version = 0;
  // The version is parsed before the workspace is resolved, so a mistyped number is reported
  // first.
  if (Error e = parseEnvVersion(words[0], version)) return e;
  std::vector<std::string> after(words.begin() + 2, words.end()), rest;
  Workstation ws;
  if (Error e = workspaceArg(ctx, after, rest, ws)) return e;
  EnvVersion v;
  if (Error e = describeEnv(ctx, version, words[1], ws, v)) return e;
  // Tests the description in the reply, not the word typed, so the message tells what the service
  // returned.
  if (!v.description.empty()) {
    std::cerr << "Environment v" << v.version << " of " << errText(displayName(ws))
              << " is described as: " << errText(v.description) << "\n";
  } else {
    std::cerr << "Environment v" << v.version << " of " << errText(displayName(ws)) << " has no description now.\n";
  }
  return {};
}

// "save" is another word for "promote". The usage errors are multiline ones, so that runMain keeps
// their line breaks.
Error envCommand(const Context& ctx, const std::vector<std::string>& words) {
  if (words.empty()) return newMultilineError(kEnvUsage);
  const std::string& sub = words[0];
  std::vector<std::string> rest(words.begin() + 1, words.end());
  if (sub == "list") return envList(ctx, rest);
  if (sub == "promote" || sub == "save") return envPromote(ctx, rest);
  if (sub == "describe") return envDescribe(ctx, rest);
  return newMultilineError("unknown env command " + quote(sub) + "\n" + kEnvUsage);
}

// Its constructor runs before main and enters envCommand in the table where the dispatcher looks
// up "env".
const CommandRegistration kEnv("env", envCommand);

}  // namespace

}  // namespace pelora::cli
