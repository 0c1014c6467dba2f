// The organization of a tool call: every tool that takes an "organization"
// argument chooses it here.
#include "cli/mcp/tools.h"
#include "cli/orgs.h"
#include "cli/text.h"
#include "cli/workspace.h"

namespace pelora::cli {

namespace {

// Any lets every organization through. The other modes, Owned and OwnedForTransfer among them,
// keep just those where the role is exactly "owner".
bool candidate(const OrgView& o, McpOrgMode mode) { return mode == McpOrgMode::Any || o.role == "owner"; }

}  // namespace

std::string mcpOrgNames(const OrgList& list) {
  std::vector<std::string> names;
  for (const OrgView& o : list.orgs) names.push_back(o.name);
  return joinStrings(names, ", ");
}

// Resolves a non-blank argument by exact id, then by name with case ignored. The mode narrows the
// choice only when the argument is blank, where a single candidate is taken and several are listed
// back. On an error, out is left untouched.
Error mcpPickOrg(const OrgList& list, const std::string& arg, McpOrgMode mode, OrgView& out) {
  const std::string want = trimSpace(arg);
  if (!want.empty()) {
    // Ids go first, so an organization whose name happens to equal another's id can't be taken for
    // it.
    for (const OrgView& o : list.orgs) {
      if (o.id == want) {
        out = o;
        return {};
      }
    }
    // Namesakes are collected instead of stopping at the first, because two matches must end in a
    // question and not in a pick.
    std::vector<const OrgView*> named;
    for (const OrgView& o : list.orgs) {
      if (equalFold(o.name, want)) named.push_back(&o);
    }
    if (named.size() == 1) {
      out = *named[0];
      return {};
    }
    if (named.size() > 1) {
      std::vector<std::string> ids;
      for (const OrgView* o : named) ids.push_back(o->id);
      return newError("more than one organization is called " + quote(want) + " (ids " + joinStrings(ids, ", ") +
                      ") — name it by its id");
    }
    return newError("the customer is in no organization called " + quote(want) + "; they are in " + mcpOrgNames(list));
  }
  std::vector<const OrgView*> candidates;
  for (const OrgView& o : list.orgs) {
    if (candidate(o, mode)) candidates.push_back(&o);
  }
  if (candidates.size() == 1) {
    out = *candidates[0];
    return {};
  }
  if (candidates.empty()) return newError("the customer is in no organization they own");
  std::vector<std::string> names;
  for (const OrgView* o : candidates) names.push_back(o->name);
  return newError(std::string("the customer ") +
                  (mode == McpOrgMode::Any ? "is in several organizations" : "owns several organizations") + " (" +
                  joinStrings(names, ", ") + ") — name the one you mean");
}

Error mcpOrg(const Context& ctx, const std::string& arg, McpOrgMode mode, OrgView& out) {
  OrgList list;
  if (Error e = listOrgs(ctx, list)) return e;
  // The saved preference counts only when no organization was named. One that has left the list,
  // or fails the mode, is passed over without an error, and mcpPickOrg decides.
  if (trimSpace(arg).empty()) {
    if (OrgPreference pref; loadOrgPreference(pref)) {
      for (const OrgView& o : list.orgs) {
        if (o.id == pref.id && candidate(o, mode)) {
          out = o;
          return {};
        }
      }
    }
  }
  return mcpPickOrg(list, arg, mode, out);
}

}  // namespace pelora::cli
