/*
 * Calls the service for the ssh commands and decodes its answers into the sshapi records. The
 * workspace list, credit and account keys come from the general API base, while a workspace's
 * details, wake and machines are asked of the base for its region. List functions decode into a
 * private wrapper and move the result out only on success. resolve builds on listWorkstations and
 * scopeWorkspaces to turn what the user typed into one workspace, whose id and region the other
 * calls need.
 */
#include "cli/ssh_api.h"

#include <nlohmann/json.hpp>

#include "cli/api.h"
#include "cli/commands.h"
#include "cli/settings.h"
#include "cli/text.h"
#include "cli/url.h"

namespace pelora::cli::sshapi {

Error decodeJson(const json::Value& v, SshAccess& out) {
  json::ObjectReader r(v);
  r.field("hostname", out.hostname).field("port", out.port).field("user", out.user).field("host_key", out.hostKey);
  return r.error();
}
// ssh is optional: callers have to test it, and the host name in it, before they use an address.
Error decodeJson(const json::Value& v, RuntimeStatus& out) {
  json::ObjectReader r(v);
  r.field("phase", out.phase).field("stage", out.stage).field("node_ip", out.nodeIp).field("ssh", out.ssh);
  return r.error();
}
Error decodeJson(const json::Value& v, WorkspaceOrg& out) {
  json::ObjectReader r(v);
  r.field("id", out.id).field("name", out.name).field("role", out.role);
  return r.error();
}
// org is optional as well. Code that reads ws.org tests it first, since a workspace may come
// without an organization.
Error decodeJson(const json::Value& v, Workstation& out) {
  json::ObjectReader r(v);
  r.field("id", out.id).field("name", out.name).field("status", out.status).field("slug", out.slug);
  r.field("region", out.region).field("stop_reason", out.stopReason).field("org", out.org);
  return r.error();
}
Error decodeJson(const json::Value& v, WorkstationView& out) {
  json::ObjectReader r(v);
  r.field("workstation", out.workstation).field("runtime", out.runtime);
  return r.error();
}
Error decodeJson(const json::Value& v, Machine& out) {
  json::ObjectReader r(v);
  r.field("id", out.id).field("name", out.name).field("status", out.status);
  return r.error();
}
Error decodeJson(const json::Value& v, MachineView& out) {
  json::ObjectReader r(v);
  r.field("machine", out.machine).field("ssh", out.ssh);
  return r.error();
}
Error decodeJson(const json::Value& v, AccountSSHKey& out) {
  json::ObjectReader r(v);
  r.field("id", out.id).field("label", out.label).field("public_key", out.publicKey);
  return r.error();
}

namespace {

// The service answers with an object around the array, so each list has a small wrapper type with
// a decoder of its own.
struct WorkstationList {
  std::vector<Workstation> workstations;
};
Error decodeJson(const json::Value& v, WorkstationList& out) {
  json::ObjectReader r(v);
  r.field("workstations", out.workstations);
  return r.error();
}
struct MachineList {
  std::vector<MachineView> machines;
};
Error decodeJson(const json::Value& v, MachineList& out) {
  json::ObjectReader r(v);
  r.field("machines", out.machines);
  return r.error();
}
struct KeyList {
  std::vector<AccountSSHKey> keys;
};
Error decodeJson(const json::Value& v, KeyList& out) {
  json::ObjectReader r(v);
  r.field("keys", out.keys);
  return r.error();
}
// Gives the credit call something to decode into; the message itself takes the organization's name
// from the workspace.
struct OrgName {
  std::string name;
};
Error decodeJson(const json::Value& v, OrgName& out) {
  json::ObjectReader r(v);
  r.field("name", out.name);
  return r.error();
}

// Takes an exact id, or a slug in any letter case and with or without the rest of the host name: "
// Blue-Fox.ws.host" is trimmed, lower-cased and cut at the first dot to "blue-fox". The slug
// itself is compared as the service sent it.
bool matches(const Workstation& w, const std::string& text) {
  if (w.id == text) return true;
  // Without this, an empty argument, or one that starts with a dot, would be cut to nothing and
  // match a workspace that has no slug.
  if (w.slug.empty()) return false;
  std::string t = toLowerAscii(trimSpace(text));
  t = t.substr(0, t.find('.'));
  return w.slug == t;
}

std::string billingPage(const std::string& orgId) {
  return websiteOrigin() + "/o/" + pathEscape(orgId) + "/billing";
}

}  // namespace

// out keeps its old content when the call fails.
Error listWorkstations(const Context& ctx, std::vector<Workstation>& out) {
  WorkstationList list;
  if (Error e = callBody(ctx, "GET", apiBase(), "/v1/workstations", nullptr, into(list))) return e;
  out = std::move(list.workstations);
  return {};
}

// Asks the region's API base, so ws has to carry the region from the workspace list as well as the
// id.
Error getWorkstation(const Context& ctx, const Workstation& ws, WorkstationView& out) {
  return callBody(ctx, "GET", apiBaseFor(ws.region), "/v1/workstations/" + pathEscape(ws.id), nullptr, into(out));
}

// Sends the request without a body and ignores the answer's content. Nothing here waits for the
// workspace to come up; getWorkstation tells how far it is.
Error wake(const Context& ctx, const Workstation& ws) {
  return callBody(ctx, "POST", apiBaseFor(ws.region), "/v1/workstations/" + pathEscape(ws.id) + "/wake", nullptr, {});
}

Error listMachines(const Context& ctx, const Workstation& ws, std::vector<MachineView>& out) {
  MachineList list;
  if (Error e = callBody(ctx, "GET", apiBaseFor(ws.region), "/v1/workspaces/" + pathEscape(ws.id) + "/machines",
                         nullptr, into(list))) {
    return e;
  }
  out = std::move(list.machines);
  return {};
}

// The flag is compared with the organization's id exactly and with its name in any ASCII letter
// case. Once it is set, workspaces without an organization drop out. The order of the list is
// kept.
std::vector<Workstation> scopeWorkspaces(const std::vector<Workstation>& all) {
  const std::string& org = orgFlag();
  if (org.empty()) return all;
  std::vector<Workstation> scoped;
  for (const Workstation& w : all) {
    if (w.org && (w.org->id == org || equalFoldAscii(w.org->name, org))) scoped.push_back(w);
  }
  return scoped;
}

// Goes through all ids and slugs before it looks at display names. If one workspace has the slug
// "blue" and another is called "blue", the text "blue" means the first, whatever their order in
// the list.
Error resolve(const Context& ctx, const std::string& text, Workstation& out) {
  std::vector<Workstation> all;
  if (Error e = listWorkstations(ctx, all)) return e;
  std::vector<Workstation> scoped = scopeWorkspaces(all);
  for (const Workstation& w : scoped) {
    if (matches(w, text)) {
      out = w;
      return {};
    }
  }
  // Names need not be unique, so all matches are collected before one is accepted.
  std::vector<Workstation> named;
  for (const Workstation& w : scoped) {
    if (equalFoldAscii(w.name, trimSpace(text))) named.push_back(w);
  }
  if (named.size() == 1) {
    out = named[0];
    return {};
  }
  // Picking one would be a guess, so the error lists each candidate with its organization and asks
  // for --org or an id.
  if (named.size() > 1) {
    std::vector<std::string> parts;
    for (const Workstation& w : named) {
      parts.push_back(w.displayName() + (w.org && !w.org->name.empty() ? " in " + w.org->name : ""));
    }
    return newError(quote(text) + " names a workspace in more than one organization (" + joinStrings(parts, ", ") +
                    ") — add --org <organization>, or use its id");
  }
  if (!orgFlag().empty()) {
    return newError("no workspace called " + quote(text) + " in " + orgFlag() + " — `pelora list` shows what you have");
  }
  return newError("no workspace called " + quote(text) +
                  " — run `pelora ssh config` to refresh your ssh config, or `pelora list` to see what you have");
}

// Gives an error on every path, since its text is the result. The reasons "credit" and
// "subscription" have their own wording; any other falls through to the general sentence at the
// end.
Error workspaceStoppedErrorFor(const Context& ctx, const std::string& label, const std::string& reason,
                               const Workstation& ws) {
  const std::string orgId = ws.org ? ws.org->id : std::string();
  if (reason == "credit" && !orgId.empty()) {
    OrgName credit;
    // Only the success of this call counts: it selects the message about adding credit. When it
    // fails, the code goes on to the message about a card.
    if (!callBody(ctx, "GET", apiBase(), "/v1/orgs/" + pathEscape(orgId) + "/credit", nullptr, into(credit))) {
      std::string orgName = ws.org->name.empty() ? orgId : ws.org->name;
      return newError(label + " is stopped: " + orgName + " is out of credit. Add credit at " + billingPage(orgId) +
                      " and it starts again by itself");
    }
  }
  // Without an organization there is no id for the address, so the general billing page is named.
  const std::string page = orgId.empty() ? websiteOrigin() + "/billing" : billingPage(orgId);
  if (reason == "credit") {
    return newError(label + " is stopped: the credit ran out and there is no card to charge. Add a card at " + page +
                    " and it starts again by itself");
  }
  if (reason == "subscription") {
    return newError(label + " is stopped: the subscription ended. It starts again by itself once billing is set up again at " +
                    page);
  }
  return newError(label + " is stopped because the account cannot be charged, and it starts again by itself once that is fixed at " +
                  page);
}

// Account keys do not belong to a region, hence apiBase() rather than apiBaseFor().
Error listSSHKeys(const Context& ctx, std::vector<AccountSSHKey>& out) {
  KeyList list;
  if (Error e = callBody(ctx, "GET", apiBase(), "/v1/account/ssh-keys", nullptr, into(list))) return e;
  out = std::move(list.keys);
  return {};
}

// Label and key are sent as given, with no check of the key's form here; a refusal by the service
// comes back as the Error.
Error addSSHKey(const Context& ctx, const std::string& label, const std::string& publicKey) {
  json::Ordered body = json::Ordered::object();
  body["label"] = label;
  body["public_key"] = publicKey;
  return callBody(ctx, "POST", apiBase(), "/v1/account/ssh-keys", &body, {});
}

}  // namespace pelora::cli::sshapi
