// pelora_organizations, pelora_people and the five people write tools.
#include <algorithm>
#include <ctime>

#include "cli/clock.h"
#include "cli/mcp/people.h"
#include "cli/mcp/tools.h"
#include "cli/orgs.h"
#include "cli/settings.h"
#include "cli/text.h"
#include "cli/workspace.h"

namespace pelora::cli {

namespace {

std::string personLabel(const std::string& name, const std::string& email) { return name.empty() ? email : name; }

// Only exactly 1 takes the singular, so 0 gives "0 workspaces". The caller passes both forms,
// which leaves irregular plurals to it.
std::string plural(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::vector<std::string> refNames(const std::vector<WorkspaceRef>& refs) {
  std::vector<std::string> names;
  for (const WorkspaceRef& r : refs) names.push_back(r.name);
  return names;
}

// An empty list gets words of its own, because these names are set into sentences that would
// otherwise end in nothing.
std::string namesOrNone(const std::vector<std::string>& names) {
  return names.empty() ? "no workspace yet" : joinStrings(names, ", ");
}

// The organization, its people and the person the Email argument names.
Error orgPerson(const Context& ctx, const McpArgs& args, McpOrgMode mode, OrgView& org, PersonView& person) {
  // The organization must be settled first, as its id is needed to list the people and its name
  // goes into the error for an unknown email. The first failure ends the chain, and by then org
  // may already be filled while person is not, so callers use neither after an error.
  if (Error e = mcpOrg(ctx, args.organization, mode, org)) return e;
  PeopleView people;
  if (Error e = listPeople(ctx, org.id, people)) return e;
  return mcpPersonIn(people, org.name, args.email, person);
}

}  // namespace

std::string mcpUtcDate(const std::string& text) {
  SystemTime t;
  // Text that is not an RFC 3339 time comes back as it was, so an odd value is shown to the reader
  // and does not fail the whole answer.
  if (!parseRFC3339(text, t)) return text;
  // The date is the UTC day, which can differ from the one written: "2026-09-30T23:30:00-02:00"
  // becomes "2026-10-01".
  const std::time_t secs = static_cast<std::time_t>(unixSeconds(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// --- pelora_organizations -----------------------------------------------------------

std::string renderMCPOrganizations(const OrgList& list) {
  std::string s =
      "You are in " + plural(static_cast<int64_t>(list.orgs.size()), "organization", "organizations") + ":\n";
  for (const OrgView& o : list.orgs) {
    s += "  " + o.name + " \u2014 " + o.role;
    if (o.signup) s += ", your own (made when you signed up)";
    // Both roles get the same count, but a member's is worded as shared, since it covers what they
    // were given and not all that the organization has.
    if (o.role == "owner") {
      s += ", " + plural(o.workspaces, "workspace", "workspaces");
    } else {
      s += ", " + plural(o.workspaces, "workspace", "workspaces") + " shared with you";
    }
    s += ", " + std::to_string(o.people) + " people";
    // Owners are named only where the customer isn't one, as that is when they need to know whom
    // to ask. The structured result lists the owners in both cases.
    if (o.role != "owner" && !o.owners.empty()) {
      std::vector<std::string> owners;
      for (const PersonRef& p : o.owners) owners.push_back(personLabel(p.name, p.email));
      s += "; owned by " + joinStrings(owners, ", ");
    }
    s += "\n";
  }
  return s +
         "An owner runs an organization's money, its people and every workspace; a member uses the workspaces an "
         "owner gave them.\n";
}

Error mcpOrganizations(const Context& ctx, McpToolResult& out) {
  OrgList list;
  // One fetched list feeds both the text and the structured data, so the two can't disagree about
  // what the customer belongs to.
  if (Error e = listOrgs(ctx, list)) return e;
  McpOrganizationsOut data;
  for (const OrgView& o : list.orgs) {
    McpOrganizationOut r;
    r.id = o.id;
    r.name = o.name;
    r.role = o.role;
    r.signup = o.signup;
    r.workspaces = o.workspaces;
    r.people = o.people;
    for (const PersonRef& p : o.owners) r.owners.push_back(personLabel(p.name, p.email));
    data.organizations.push_back(std::move(r));
  }
  data.default_organization = list.defaultOrgID;
  out.text = renderMCPOrganizations(list);
  out.structured = structured(data);
  return {};
}

// --- pelora_people --------------------------------------------------------------------

std::string mcpPersonLine(const McpPersonOut& p) {
  std::string s;
  // The angle-bracket form needs both parts. With one missing, whichever exists stands alone, so
  // no empty brackets are printed.
  if (!p.name.empty() && !p.email.empty()) {
    s = p.name + " <" + p.email + ">";
  } else {
    s = p.name.empty() ? p.email : p.name;
  }
  s += " \u2014 " + p.role;
  // The flag is tested before the list, so an owner never reads as having "no workspace yet". A
  // member with two workspaces gives "name — member: alpha, beta", with "(you)" at the end for the
  // customer.
  s += p.every_workspace ? ", every workspace" : ": " + namesOrNone(p.workspaces);
  if (p.you) s += " (you)";
  return s;
}

std::string renderMCPPeople(const McpPeopleOut& p) {
  // Works from the finished record and not from the server's view, so labels and dates read the
  // same here as in the structured result.
  std::string s = p.organization + " has " + std::to_string(p.people.size()) + " people; you are " +
                  (p.role == "owner" ? "an owner" : "a member") + " there:\n";
  for (const McpPersonOut& person : p.people) s += "  " + mcpPersonLine(person) + "\n";
  // A member's text ends here. Going on would say that no invitation is waiting, when the truth is
  // that a member isn't shown them.
  if (p.role != "owner") return s + "Only an owner can invite people or change what they can use.\n";
  if (p.invitations.empty()) return s + "No invitation is waiting.\n";
  s += "Invitations waiting:\n";
  for (const McpInviteOut& i : p.invitations) {
    s += "  " + i.email + " \u2014 " + i.role;
    // Workspaces are listed for a member's invitation only, because an owner gets all of them.
    if (i.role == "member") s += ", " + namesOrNone(i.workspaces);
    if (!i.invited_by.empty()) {
      s += "; sent by " + i.invited_by;
      if (!i.invited_via.empty()) s += " through " + i.invited_via;
    }
    s += "; the link works until " + i.expires_at + "\n";
  }
  return s;
}

Error mcpPeople(const Context& ctx, const McpArgs& args, McpToolResult& out) {
  OrgView org;
  // Mode Any, because a member may look at who is in the organization; the tools that change
  // people ask for an owned one.
  if (Error e = mcpOrg(ctx, args.organization, McpOrgMode::Any, org)) return e;
  PeopleView people;
  if (Error e = listPeople(ctx, org.id, people)) return e;
  McpPeopleOut data;
  data.organization = org.name;
  // The role comes with the people list and not from the organization record, so it matches the
  // list it is shown with.
  data.role = people.role;
  for (const PersonView& p : people.people) {
    data.people.push_back({p.name, p.email, p.role, p.you, p.everyWorkspace, refNames(p.workspaces)});
  }
  for (const InvitationView& i : people.invitations) {
    // Filled by position in the member order of McpInviteOut. The sender is reduced to one label
    // here, name first and email as the fallback.
    data.invitations.push_back({i.email, i.role, refNames(i.workspaces),
                                personLabel(i.invitedBy.name, i.invitedBy.email), i.invitedVia,
                                mcpUtcDate(i.expiresAt)});
  }
  out.text = renderMCPPeople(data);
  out.structured = structured(data);
  return {};
}

// --- finding people and workspaces --------------------------------------------------

Error mcpPersonIn(const PeopleView& people, const std::string& orgName, const std::string& email, PersonView& out) {
  const std::string want = trimSpace(email);
  // A blank email is refused before the search, so it can't match a person whose email is empty.
  if (want.empty()) return newError("say whose, by their email: pelora_people lists who is in the organization");
  for (const PersonView& p : people.people) {
    // Matches the whole email with case ignored. Names are not tried, since two people may share
    // one.
    if (equalFold(p.email, want)) {
      out = p;
      return {};
    }
  }
  return newError("nobody in " + orgName + " has the email " + want + " \u2014 pelora_people lists who is");
}

Error mcpOrgWorkspaceIDs(const Context& ctx, const OrgView& org, const std::vector<std::string>& texts,
                         std::vector<std::string>& ids, std::map<std::string, std::string>& labels) {
  // ids is emptied but labels is not, so entries a caller already has there survive. Labels are
  // added for every workspace of the organization, named in texts or not, which lets a caller put
  // names to ids it holds from elsewhere.
  ids.clear();
  std::vector<Workstation> all;
  if (Error e = listWorkstations(ctx, all)) return e;
  // Holds pointers into all, which must not change size while they are in use.
  std::vector<const Workstation*> kept;
  for (const Workstation& ws : all) {
    // Only this organization's workspaces can match, so naming one from another organization ends
    // in the "has no workspace" error. A workspace without an organization counts as having an
    // empty id.
    if ((ws.org ? ws.org->id : std::string()) != org.id) continue;
    kept.push_back(&ws);
    labels[ws.id] = mcpWorkspaceName(ws);
  }
  const std::string suffix = workspaceHostSuffix();
  for (const std::string& text : texts) {
    const std::string trimmed = trimSpace(text);
    std::string key = toLowerAscii(trimmed);
    // Lets a full hostname stand for its slug: "Studio" followed by the host suffix is lowercased,
    // then cut to "studio". Lowercasing has to come first for the suffix to match text typed in
    // capitals.
    if (!suffix.empty() && hasSuffix(key, suffix)) key.resize(key.size() - suffix.size());
    // Blank entries are skipped without an error, so a list of nothing but blanks succeeds with no
    // ids.
    if (key.empty()) continue;
    // One kind of name at a time, so a workspace's id or slug is never taken
    // for another's display name, and two namesakes are never a silent pick.
    const Workstation* found = nullptr;
    for (const Workstation* ws : kept) {
      if (equalFold(ws->id, key)) {
        found = ws;
        break;
      }
    }
    if (found == nullptr) {
      for (const Workstation* ws : kept) {
        if (!ws->slug.empty() && equalFold(ws->slug, key)) {
          found = ws;
          break;
        }
      }
    }
    if (found == nullptr) {
      std::vector<const Workstation*> named;
      for (const Workstation* ws : kept) {
        // Compares the trimmed text and not key, since a display name that itself ends in the host
        // suffix would no longer match once cut.
        if (equalFold(ws->name, trimmed)) named.push_back(ws);
      }
      if (named.size() > 1) {
        std::vector<std::string> nids;
        for (const Workstation* ws : named) nids.push_back(ws->id);
        return newError(org.name + " has more than one workspace called " + quote(text) + " (ids " +
                        joinStrings(nids, ", ") + ") \u2014 name it by its id");
      }
      if (named.size() == 1) found = named[0];
    }
    if (found == nullptr) return newError(org.name + " has no workspace called " + quote(text));
    // Ids follow the order of texts, one for each entry that isn't blank. An unknown name stops
    // the call before this, so a caller must not use a partly filled list after an error.
    ids.push_back(found->id);
  }
  return {};
}

Error mcpConfirmedPerson(const std::string& email, const std::string& confirm, const std::string& warning) {
  // The confirmation is the person's email itself, so a confirm meant for someone else does not
  // pass. An empty email never counts as confirmed, or a blank confirm would match it. The error
  // is the first half of the exchange: it carries the warning and the exact value to send next
  // time.
  if (!email.empty() && equalFold(email, trimSpace(confirm))) return {};
  return newError(warning + " Ask the customer, then call again with confirm: " + quote(email));
}

// --- texts of the write tools -----------------------------------------------------

std::string mcpInvited(const std::string& email, const std::string& orgName, const std::string& role,
                       const std::vector<std::string>& workspaceNames, const std::string& expiryDate) {
  std::string s;
  if (role == "owner") {
    s = "Invited " + email + " to " + orgName +
        " as an owner: once they accept, they run its money, its people and every workspace.\n";
  } else {
    s = "Invited " + email + " to " + orgName + " as a member, with " + namesOrNone(workspaceNames) + ".\n";
  }
  return s + "The link in their mail works until " + expiryDate +
         ", and only for a sign-in with that email. Every other owner is told who sent it.\n";
}

std::string mcpRoleSet(const std::string& person, const std::string& orgName, const std::string& role) {
  if (role == "owner")
    return person + " is an owner of " + orgName + " now: its money, its people and every workspace.\n";
  return person + " is a member of " + orgName +
         " now, and keeps every workspace they could use. pelora_set_workspace_access takes one away.\n";
}

std::string mcpAccessSet(const std::string& person, const std::string& orgName, const std::vector<std::string>& names,
                         bool removed) {
  // An empty list after the change is stated outright, because it leaves the person in the
  // organization with nothing to use.
  std::string s = names.empty() ? person + " can use no workspace in " + orgName + " now.\n"
                                : person + " can use " + joinStrings(names, ", ") + " in " + orgName + " now.\n";
  if (removed) {
    s += "From a workspace taken away, their SSH keys leave its machines on the next check and the devices they "
         "paired stop connecting.\n";
  }
  return s;
}

// --- the write tools ------------------------------------------------------------------

Error mcpInvite(const Context& ctx, const McpArgs& args, McpCommandResult& out) {
  const std::string email = trimSpace(args.email);
  if (email.empty()) return newError("say who to invite, by the email the customer gave");
  OrgView org;
  if (Error e = mcpOrg(ctx, args.organization, McpOrgMode::Owned, org)) return e;
  std::string role = trimSpace(args.role);
  // Without a role the invitation is for a member, the lesser of the two, so ownership is offered
  // only when asked for by name.
  if (role.empty()) role = "member";
  std::vector<std::string> ids;
  // Workspaces are looked up for a member only. For an owner the argument is ignored and no ids
  // are sent.
  if (role == "member") {
    std::map<std::string, std::string> labels;
    if (Error e = mcpOrgWorkspaceIDs(ctx, org, args.workspaces, ids, labels)) return e;
  }
  InvitationView inv;
  if (Error e = inviteToOrg(ctx, org.id, email, role, ids, inv)) return e;
  // The reply is built from the invitation that came back and not from the arguments, so it
  // reports the role, workspaces and expiry as they were recorded.
  out.organization = org.name;
  out.person = inv.email;
  out.state = "invited";
  out.message = mcpInvited(inv.email, org.name, inv.role, refNames(inv.workspaces), mcpUtcDate(inv.expiresAt));
  return {};
}

Error mcpRemovePerson(const Context& ctx, const McpArgs& args, McpCommandResult& out) {
  OrgView org;
  PersonView person;
  if (Error e = orgPerson(ctx, args, McpOrgMode::Owned, org, person)) return e;
  const std::string label = personLabel(person.name, person.email);
  // Comes after the person is found and before anything changes. A first call without confirm
  // therefore ends here, with a warning that names the real person and organization.
  if (Error e = mcpConfirmedPerson(person.email, args.confirm,
                                   "removing " + label + " from " + org.name +
                                       " takes away every workspace of it they can use, their SSH keys and their "
                                       "paired devices, and what they already copied off a machine does not come "
                                       "back.")) {
    return e;
  }
  // The person is identified by sub and not by the email that was used to find them.
  if (Error e = removeFromOrg(ctx, org.id, person.sub)) return e;
  out.organization = org.name;
  out.person = person.email;
  out.state = "removed";
  out.message = label + " is no longer in " + org.name +
                ". Their SSH keys leave its machines on the next check and the devices they paired stop connecting. "
                "What they started keeps running, and what they already copied off a machine cannot be taken back.\n";
  return {};
}

Error mcpSetRole(const Context& ctx, const McpArgs& args, McpCommandResult& out) {
  const std::string role = trimSpace(args.role);
  // Checked before any request. The match is exact, so "Owner" with a capital is refused.
  if (role != "owner" && role != "member") return newError("role is owner or member");
  OrgView org;
  PersonView person;
  if (Error e = orgPerson(ctx, args, McpOrgMode::Owned, org, person)) return e;
  if (Error e = setOrgRole(ctx, org.id, person.sub, role)) return e;
  out.organization = org.name;
  out.person = person.email;
  out.state = role;
  out.message = mcpRoleSet(personLabel(person.name, person.email), org.name, role);
  return {};
}

Error mcpSetWorkspaceAccess(const Context& ctx, const McpArgs& args, McpCommandResult& out) {
  // Refused early, because with nothing to add or remove the call would rewrite the same access
  // and report it as a change.
  if (args.add.empty() && args.remove.empty()) {
    return newError("say which workspaces to give them (add) or take away (remove)");
  }
  OrgView org;
  PersonView person;
  if (Error e = orgPerson(ctx, args, McpOrgMode::Owned, org, person)) return e;
  const std::string label = personLabel(person.name, person.email);
  // An owner's access doesn't come from a list, so editing one would change nothing. The error
  // names the step that has to come first.
  if (person.everyWorkspace) {
    return newError(label + " is an owner of " + org.name +
                    " and can use every workspace; pelora_set_role makes them a member first");
  }
  std::vector<std::string> added, removed;
  std::map<std::string, std::string> labels, unused;
  // Both lists are resolved before anything is written, so one unknown name leaves the person's
  // access as it was. Even with an empty add list this call is needed, as it fills the labels used
  // below.
  if (Error e = mcpOrgWorkspaceIDs(ctx, org, args.add, added, labels)) return e;
  if (Error e = mcpOrgWorkspaceIDs(ctx, org, args.remove, removed, unused)) return e;
  const std::vector<std::string> after = accessAfter(person.workspaces, added, removed);
  // Sends the complete list the person should end up with, not the differences.
  if (Error e = setPersonWorkspaces(ctx, org.id, person.sub, after)) return e;
  // Names from the person's own record go on top of the labels, which also covers a workspace they
  // can use that the customer's list did not return.
  for (const WorkspaceRef& r : person.workspaces) labels[r.id] = r.name;
  std::vector<std::string> names;
  for (const std::string& id : after) {
    auto it = labels.find(id);
    names.push_back(it == labels.end() ? std::string() : it->second);
  }
  // Sorted by name so that the text doesn't depend on the order of the ids.
  std::sort(names.begin(), names.end());
  out.organization = org.name;
  out.person = person.email;
  // The note on keys and devices follows from what was asked to be removed, whether or not the
  // person had it. state stays unset, as no single word describes an access list.
  out.message = mcpAccessSet(label, org.name, names, !removed.empty());
  return {};
}

Error mcpTransferOwnership(const Context& ctx, const McpArgs& args, McpCommandResult& out) {
  OrgView org;
  PersonView person;
  if (Error e = orgPerson(ctx, args, McpOrgMode::OwnedForTransfer, org, person)) return e;
  const std::string label = personLabel(person.name, person.email);
  // Confirmation is asked for here as for removal, because the customer can't undo a transfer:
  // once they are a member, only an owner can give it back.
  if (Error e = mcpConfirmedPerson(person.email, args.confirm,
                                   "transferring " + org.name + " to " + label +
                                       " makes them its owner \u2014 the card, the invoices, the people and every "
                                       "workspace \u2014 and makes the customer a member, and only an owner can give "
                                       "it back.")) {
    return e;
  }
  if (Error e = transferOrg(ctx, org.id, person.sub)) return e;
  // Runs only after transferOrg has succeeded. A refused transfer returns above, so nothing is
  // forgotten about an organization the customer still owns.
  forgetTransferredOwnOrg(&org);
  out.organization = org.name;
  out.person = person.email;
  out.state = "transferred";
  out.message = label + " owns " + org.name +
                " now. You are a member and keep every workspace it has. The card it pays with stays until the new "
                "owner replaces it.\n";
  return {};
}

}  // namespace pelora::cli
