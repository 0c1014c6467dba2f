/*
 * Carries out the `pelora org` commands and decides which organization other commands act on.
 * orgCommand passes the remaining words to a handler; those that change people first settle the
 * organization, then turn emails and workspace names into ids from freshly fetched lists, and send
 * the change last. The choice falls from the --org flag to the saved org.json to the service's
 * default, and a saved id is compared with the current list where one can be had. Results go to
 * standard output and hints to standard error, with a flush between them where their order
 * matters.
 */
#include "cli/orgs.h"

#include <algorithm>
#include <ctime>
#include <iostream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "cli/api.h"
#include "cli/auth.h"
#include "cli/clock.h"
#include "cli/commands.h"
#include "cli/files.h"
#include "cli/table.h"
#include "cli/text.h"
#include "cli/url.h"
#include "cli/workspace.h"

namespace pelora::cli {

// The decoders in this group chain their keys on one reader and hand back its error at the end, so
// a caller should not use the struct when an error is returned.
Error decodeJson(const json::Value& v, PersonRef& p) {
  json::ObjectReader r(v);
  r.field("sub", p.sub).field("name", p.name).field("email", p.email);
  return r.error();
}
Error decodeJson(const json::Value& v, OrgView& o) {
  json::ObjectReader r(v);
  r.field("id", o.id).field("name", o.name).field("role", o.role).field("signup", o.signup);
  r.field("owners", o.owners).field("workspaces", o.workspaces).field("people", o.people);
  return r.error();
}
Error decodeJson(const json::Value& v, OrgList& l) {
  json::ObjectReader r(v);
  r.required("orgs", l.orgs).field("default_org_id", l.defaultOrgID);
  return r.error();
}
Error decodeJson(const json::Value& v, WorkspaceRef& w) {
  json::ObjectReader r(v);
  r.field("id", w.id).field("name", w.name);
  return r.error();
}
Error decodeJson(const json::Value& v, PersonView& p) {
  json::ObjectReader r(v);
  r.field("sub", p.sub).field("name", p.name).field("email", p.email).field("role", p.role).field("you", p.you);
  r.field("every_workspace", p.everyWorkspace)
      .field("workspaces", p.workspaces)
      .field("signup_creator", p.signupCreator);
  return r.error();
}
Error decodeJson(const json::Value& v, InvitationView& i) {
  json::ObjectReader r(v);
  r.field("id", i.id).field("email", i.email).field("role", i.role).field("workspaces", i.workspaces);
  r.field("invited_by", i.invitedBy)
      .field("invited_via", i.invitedVia)
      .field("expires_at", i.expiresAt)
      .field("state", i.state);
  return r.error();
}
Error decodeJson(const json::Value& v, PeopleView& p) {
  json::ObjectReader r(v);
  r.field("role", p.role).required("people", p.people).field("invitations", p.invitations);
  return r.error();
}

// --- calls ---------------------------------------------------------------------------

namespace {

// Escapes the organization id but not the tail, so a caller that puts an id into the tail has to
// escape it first. For "o1" and "/people" the result is "/v1/orgs/o1/people".
std::string orgPath(const std::string& org, const std::string& tail = {}) {
  return "/v1/orgs/" + pathEscape(org) + tail;
}

// Starting from an explicit array makes an empty list go out as [] and not as null.
json::Ordered idArray(const std::vector<std::string>& ids) {
  json::Ordered a = json::Ordered::array();
  for (const auto& id : ids) a.push_back(id);
  return a;
}

}  // namespace

Error listOrgs(const Context& ctx, OrgList& out) {
  return callBody(ctx, "GET", apiBase(), "/v1/orgs", nullptr, into(out));
}

Error createOrg(const Context& ctx, const std::string& name, OrgView& out) {
  json::Ordered body = {{"name", name}};
  return callBody(ctx, "POST", apiBase(), "/v1/orgs", &body, into(out));
}

Error listPeople(const Context& ctx, const std::string& org, PeopleView& out) {
  return callBody(ctx, "GET", apiBase(), orgPath(org, "/people"), nullptr, into(out));
}

// Takes workspace ids, not names; orgInvite resolves the names beforehand. An empty list is still
// sent, as a member may be invited with no workspace yet.
Error inviteToOrg(const Context& ctx, const std::string& org, const std::string& email, const std::string& role,
                  const std::vector<std::string>& ids, InvitationView& out) {
  json::Ordered body = {{"email", email}, {"role", role}, {"workspace_ids", idArray(ids)}};
  return callBody(ctx, "POST", apiBase(), orgPath(org, "/invitations"), &body, into(out));
}

Error removeFromOrg(const Context& ctx, const std::string& org, const std::string& sub) {
  // The person's id is escaped here because orgPath appends its tail unchanged.
  return callBody(ctx, "DELETE", apiBase(), orgPath(org, "/people/" + pathEscape(sub)), nullptr, nullptr);
}

Error setOrgRole(const Context& ctx, const std::string& org, const std::string& sub, const std::string& role) {
  json::Ordered body = {{"role", role}};
  return callBody(ctx, "PUT", apiBase(), orgPath(org, "/people/" + pathEscape(sub) + "/role"), &body, nullptr);
}

// The ids are the complete list the person should end up with, not a change to it. orgAccess works
// that list out with accessAfter; passing just the added ids would leave out the ones the person
// already has.
Error setPersonWorkspaces(const Context& ctx, const std::string& org, const std::string& sub,
                          const std::vector<std::string>& ids) {
  json::Ordered body = {{"workspace_ids", idArray(ids)}};
  return callBody(ctx, "PUT", apiBase(), orgPath(org, "/people/" + pathEscape(sub) + "/workspaces"), &body, nullptr);
}

Error transferOrg(const Context& ctx, const std::string& org, const std::string& sub) {
  // The new owner is named by the person's sub, so an email has to be looked up through
  // personByEmail before this call.
  json::Ordered body = {{"to", sub}};
  return callBody(ctx, "POST", apiBase(), orgPath(org, "/transfer"), &body, nullptr);
}

// --- preference file ------------------------------------------------------------------------

Error orgPreferencePath(std::string& out) {
  std::string dir;
  if (Error e = peloraDir(dir)) return e;
  out = joinPath(joinPath(dir, "cli"), "org.json");
  return {};
}

// Returns true only for a usable choice. A missing or unreadable file, malformed JSON, a value
// that is not an object and an empty id all count as no saved choice, and out is then left
// untouched.
bool loadOrgPreference(OrgPreference& out) {
  std::string path, text;
  // An Error converts to true when it holds a failure, so this chain stops at the first step that
  // fails, and readFile runs only once the path is known.
  if (orgPreferencePath(path) || readFile(path, text)) return false;
  json::Value v;
  if (json::parse(text, v) || !json::isObject(v)) return false;
  // Decoding goes into a local value first, so a half-decoded file cannot leak into out.
  OrgPreference p;
  json::ObjectReader r(v);
  r.field("id", p.id).field("name", p.name);
  if (r.error() || p.id.empty()) return false;
  out = p;
  return true;
}

// The id is what later lookups compare; the name is kept so that a notice can still name the
// organization once the user has left it. Directory and file are open to the user alone.
Error saveOrgPreference(const std::string& id, const std::string& name) {
  std::string path;
  if (Error e = orgPreferencePath(path)) return e;
  if (Error e = makeDirs(dirName(path), 0700)) return e;
  json::Ordered o = {{"id", id}, {"name", name}};
  // Through a temporary file: a write that fails half-way (a full disk)
  // leaves the previous choice in place, where an emptied file would have
  // every later command quietly work in another organization.
  return writeFileAtomic(path, json::write(o), 0600);
}

// With the file gone, currentOrg goes on to the service's default organization.
Error clearOrgPreference() {
  std::string path;
  if (Error e = orgPreferencePath(path)) return e;
  return removeFile(path);
}

// Drops the saved choice when it points at the sign-up organization that was just handed over, so
// later commands follow the service's default instead. A null pointer, another kind of
// organization or a different saved id changes nothing. The result of the removal is discarded
// because the transfer itself has already gone through.
void forgetTransferredOwnOrg(const OrgView* org) {
  if (!org || !org->signup) return;
  OrgPreference p;
  if (loadOrgPreference(p) && p.id == org->id) (void)clearOrgPreference();
}

// --- choosing ------------------------------------------------------------------------------------

Error pickOrg(const OrgList& list, const std::string& text, const OrgView*& out) {
  const std::string t = trimSpace(text);
  for (const auto& o : list.orgs) {
    if (o.id == t) {
      out = &o;
      return {};
    }
  }
  // All matches are gathered instead of taking the first, because names are compared without case
  // and need not be unique. With "Studio" as o1 and "studio" as o2, the text "STUDIO" fails and
  // the error lists "o1, o2", either of which then works as an id.
  std::vector<const OrgView*> named;
  for (const auto& o : list.orgs) {
    if (equalFold(o.name, t)) named.push_back(&o);
  }
  if (named.size() == 1) {
    out = named[0];
    return {};
  }
  if (named.size() > 1) {
    std::vector<std::string> ids;
    for (auto* o : named) ids.push_back(o->id);
    return newError("more than one organization is called " + quote(t) + " (" + joinStrings(ids, ", ") +
                    ") — use its id");
  }
  return newError("you are in no organization called " + quote(t) + " — `pelora org` lists yours");
}

// Fetches the list itself and leaves it in list for the caller, while org receives a copy that
// does not depend on it. An --org text that matches nothing is an error and never falls back, so a
// mistyped name cannot make a command act on another organization.
Error currentOrg(const Context& ctx, OrgView& org, OrgList& list) {
  if (Error e = listOrgs(ctx, list)) return e;
  if (!orgFlag().empty()) {
    const OrgView* o = nullptr;
    if (Error e = pickOrg(list, orgFlag(), o)) return e;
    org = *o;
    return {};
  }
  OrgPreference pref;
  // The saved id counts only if it is still in the list just fetched. Otherwise the notice is
  // printed and the search continues with the default below.
  if (loadOrgPreference(pref)) {
    for (const auto& o : list.orgs) {
      if (o.id == pref.id) {
        org = o;
        return {};
      }
    }
    std::cerr << "You are no longer in " << errText(pref.name) << "; using your own organization.\n";
  }
  for (const auto& o : list.orgs) {
    if (o.id == list.defaultOrgID) {
      org = o;
      return {};
    }
  }
  // Reached when the default id is not in the list: the first organization is used, and an empty
  // list has to be refused before it is indexed.
  if (list.orgs.empty()) return newError("this account is in no organization");
  org = list.orgs[0];
  return {};
}

// Leaves out empty when neither the flag nor a saved choice applies, which stands for the default
// organization. In that case no request is made, so callers must accept an empty id as a success.
Error billingOrgID(const Context& ctx, std::string& out) {
  out.clear();
  if (!orgFlag().empty()) {
    OrgList list;
    if (Error e = listOrgs(ctx, list)) return e;
    const OrgView* o = nullptr;
    if (Error e = pickOrg(list, orgFlag(), o)) return e;
    out = o->id;
    return {};
  }
  // A stale org.json would send an organization the user has left, which
  // the service refuses or, worse, answers about the wrong organization:
  // check it against the list, and fall back to the default with the notice
  // the other commands print.
  OrgPreference pref;
  if (!loadOrgPreference(pref)) return {};
  OrgList list;
  // When the list cannot be fetched, the saved id is used unchecked and this error is dropped, so
  // the failed check alone does not stop the command.
  if (listOrgs(ctx, list)) {
    out = pref.id;
    return {};
  }
  for (const auto& o : list.orgs) {
    if (o.id == pref.id) {
      out = pref.id;
      return {};
    }
  }
  std::cerr << "You are no longer in " << errText(pref.name) << "; using your own organization.\n";
  return {};
}

// Narrows a list of workspaces that is already loaded, without asking the service. The flag is
// matched by exact id or by name in any case, and a workspace with no organization attached
// matches neither the flag nor the saved choice.
WorkspaceScope scopeWorkspaces(const std::vector<Workstation>& all) {
  WorkspaceScope s;
  if (!orgFlag().empty()) {
    s.orgFlagText = orgFlag();
    // The typed text serves as the label until a match supplies the real name. If nothing matches,
    // the result is an empty set under that label, not all workspaces.
    s.label = orgFlag();
    for (const auto& w : all) {
      if (w.org && (w.org->id == orgFlag() || equalFold(w.org->name, orgFlag()))) {
        s.workspaces.push_back(w);
        s.label = w.org->name;
      }
    }
    return s;
  }
  OrgPreference pref;
  if (loadOrgPreference(pref)) {
    std::vector<Workstation> sel;
    for (const auto& w : all) {
      if (w.org && w.org->id == pref.id) sel.push_back(w);
    }
    // The saved choice narrows the list only if it keeps some workspaces and leaves others out.
    // With five workspaces, two matches give those two and set fallback; zero or five matches give
    // the whole list through the last lines.
    if (!sel.empty() && sel.size() < all.size()) {
      s.workspaces = std::move(sel);
      s.label = pref.name;
      s.fallback = true;
      return s;
    }
  }
  s.workspaces = all;
  return s;
}

// Makes a text usable as one shell word in a suggested command. Text without any of the listed
// characters comes back bare, and the empty string becomes a pair of single quotes, since it would
// otherwise vanish from the command line.
std::string shellWord(const std::string& s) {
  static const std::string special = " \t'\"$`\\!*?&;|<>()[]{}#~";
  if (!s.empty() && s.find_first_of(special) == std::string::npos) return s;
  std::string out = "'";
  for (char c : s) {
    // A single quote cannot be escaped inside single quotes, so the quoting is closed, an escaped
    // quote added and the quoting reopened: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Computes the full list that setPersonWorkspaces sends. Current ids keep their order and new ones
// follow, each once. From current a and b, added b and c, and removed a, the result is b and c.
std::vector<std::string> accessAfter(const std::vector<WorkspaceRef>& current, const std::vector<std::string>& added,
                                     const std::vector<std::string>& removed) {
  std::vector<std::string> out;
  // Seeding the set with the removed ids makes add skip them, so an id that is both added and
  // removed stays out.
  std::set<std::string> seen(removed.begin(), removed.end());
  auto add = [&](const std::string& id) {
    if (seen.insert(id).second) out.push_back(id);
  };
  for (const auto& w : current) add(w.id);
  for (const auto& id : added) add(id);
  return out;
}

// The text is built once, on the first call, and has no final line feed, so whoever prints it adds
// one. Descriptions start at a common column, and forms without one are left unpadded.
const std::string& orgUsage() {
  static const std::string text = [] {
    auto line = [](const std::string& form, const std::string& desc) {
      std::string l = "  " + form;
      if (!desc.empty()) l = padRight(l, 38) + desc;
      return l;
    };
    std::vector<std::string> lines = {
        "usage:",
        line("pelora org", "the organizations you are in, and the one in use"),
        line("pelora org use <name>", "work in that one from now on, on this computer"),
        line("pelora org create <name>", "a new organization, which you own"),
        line("pelora org people", "who is in the organization, and what each can use"),
        line("pelora org invite <email> [--owner] [--workspace <name>]...", ""),
        line("pelora org remove <email>", "take someone out of it"),
        line("pelora org role <email> owner|member", ""),
        line("pelora org access <email> --add|--remove <workspace>", ""),
        line("pelora org transfer <email>", "make them the owner in your place"),
        "Every command takes --org <name> to act on another organization once.",
    };
    return joinStrings(lines, "\n");
  }();
  return text;
}

// --- commands ------------------------------------------------------------------------------------

namespace {

std::string utcDate(const std::string& rfc3339) {
  SystemTime t;
  // A time that cannot be parsed is shown as it came, so the message still carries what the
  // service sent.
  if (!parseRFC3339(rfc3339, t)) return rfc3339;
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string nameOrEmail(const PersonView& p) { return p.name.empty() ? p.email : p.name; }

// The role is looked at first: an owner reads as "every workspace" even when the list of
// references is empty, which for a member means "none yet".
std::string refNames(const std::vector<WorkspaceRef>& refs, const std::string& role) {
  if (role == "owner") return "every workspace";
  if (refs.empty()) return "none yet";
  std::vector<std::string> names;
  for (const auto& r : refs) names.push_back(r.name);
  return joinStrings(names, ", ");
}

// The person of an organization with this email (any case, spaces trimmed).
Error personByEmail(const Context& ctx, const OrgView& org, const std::string& email, PersonView& out) {
  PeopleView people;
  if (Error e = listPeople(ctx, org.id, people)) return e;
  const std::string want = trimSpace(email);
  for (const auto& p : people.people) {
    if (equalFold(p.email, want)) {
      out = p;
      return {};
    }
  }
  return newError("nobody in " + serviceLine(org.name) + " has the email " + email +
                  " — `pelora org people` lists who is");
}

// The organization in use and its person with this email.
Error currentOrgPerson(const Context& ctx, const std::string& email, OrgView& org, PersonView& out) {
  OrgList list;
  if (Error e = currentOrg(ctx, org, list)) return e;
  return personByEmail(ctx, org, email, out);
}

// Only workspaces of this organization are kept before matching, so a name that exists in another
// one cannot be picked. ids follows the order of names, while byID receives the display name of
// every kept workspace, named or not. The first name that cannot be resolved fails the call,
// before the caller has sent any change.
Error orgWorkspaceIDs(const Context& ctx, const OrgView& org, const std::vector<std::string>& names,
                      std::vector<std::string>& ids, std::map<std::string, std::string>& byID) {
  std::vector<Workstation> all, kept;
  if (Error e = listWorkstations(ctx, all)) return e;
  for (const auto& w : all) {
    if ((w.org ? w.org->id : std::string()) == org.id) {
      kept.push_back(w);
      byID[w.id] = displayName(w);
    }
  }
  for (const auto& n : names) {
    if (const Workstation* w = matchWorkspace(kept, n)) {
      ids.push_back(w->id);
      continue;
    }
    // The second lookup counts only when it finds exactly one workspace, so a doubtful name is
    // never settled by taking the first.
    auto named = namedWorkspaces(kept, n);
    if (named.size() == 1) {
      ids.push_back(named[0].id);
      continue;
    }
    return newError(serviceLine(org.name) + " has no workspace called " + quote(n));
  }
  return {};
}

Error orgList(const Context& ctx) {
  OrgView cur;
  OrgList list;
  if (Error e = currentOrg(ctx, cur, list)) return e;
  TableWriter t(std::cout);
  t << "  NAME\tROLE\tWORKSPACES\tPEOPLE\n";
  for (const auto& o : list.orgs) {
    t.row({std::string(o.id == cur.id ? "*" : " ") + " " + o.name + (o.signup ? " (yours)" : ""), o.role,
           std::to_string(o.workspaces), std::to_string(o.people)});
  }
  t.flush();
  // Standard output is flushed before the hint goes to standard error; on a shared terminal the
  // hint could otherwise appear above the table.
  std::cout.flush();
  std::cerr
      << "\n* is the organization in use. `pelora org use <name>` changes it; --org picks another for one command.\n";
  return {};
}

Error orgUse(const Context& ctx, const std::vector<std::string>& w) {
  if (w.size() != 1) return newError("usage: pelora org use <name>");
  OrgList list;
  if (Error e = listOrgs(ctx, list)) return e;
  const OrgView* o = nullptr;
  if (Error e = pickOrg(list, w[0], o)) return e;
  // Choosing the default removes the file instead of saving its id, so this computer keeps
  // following the service's default if that changes later.
  if (o->id == list.defaultOrgID) {
    if (Error e = clearOrgPreference()) return e;
  } else if (Error e = saveOrgPreference(o->id, o->name)) {
    return e;
  }
  std::cout << "Using " << outText(o->name)
            << ". People, spend and the budget start from it now, and so does the workspace a command picks when you "
               "name none.\n";
  return {};
}

Error orgCreate(const Context& ctx, const std::vector<std::string>& w) {
  // The words are joined with single spaces, so a name of several words works without quotes:
  // `pelora org create Render Team` creates "Render Team".
  std::string name = trimSpace(joinStrings(w, " "));
  if (name.empty()) return newError("usage: pelora org create <name>");
  OrgView o;
  if (Error e = createOrg(ctx, name, o)) return e;
  std::cout << outText(o.name)
            << " is made, and you own it. It costs nothing until its first workspace, which asks for a card.\n";
  std::cout.flush();
  // Creating does not switch to the new organization, so the hint gives the command for it, quoted
  // by shellWord so that a name with spaces can be pasted.
  std::cerr << "Work in it with `pelora org use " << errText(shellWord(o.name)) << "`.\n";
  return {};
}

Error orgPeople(const Context& ctx, const std::vector<std::string>& w) {
  if (!w.empty()) return newError("usage: pelora org people [--org <name>]");
  OrgView org;
  OrgList list;
  if (Error e = currentOrg(ctx, org, list)) return e;
  PeopleView pv;
  if (Error e = listPeople(ctx, org.id, pv)) return e;
  TableWriter t(std::cout);
  t << "NAME\tEMAIL\tROLE\tWORKSPACES\n";
  for (const auto& p : pv.people) {
    std::string name = p.name.empty() ? "—" : p.name;
    if (p.you) name += " (you)";
    std::string email = trimSpace(p.email).empty() ? "—" : p.email;
    // The everyWorkspace flag takes precedence over the listed references; without it, refNames
    // still decides by role.
    t.row({name, email, p.role, p.everyWorkspace ? std::string("every workspace") : refNames(p.workspaces, p.role)});
  }
  t.flush();
  // This is the caller's own role in the organization, not that of a listed person: owners get the
  // table of invitations, others the note on what an owner can do.
  if (pv.role == "owner") {
    if (!pv.invitations.empty()) {
      std::cout << "\n";
      TableWriter t2(std::cout);
      t2 << "INVITED\tROLE\tWORKSPACES\tSENT BY\tUNTIL\n";
      for (const auto& i : pv.invitations) {
        std::string by = i.invitedBy.name.empty() ? i.invitedBy.email : i.invitedBy.name;
        // The sender's name is used if there is one, else the email, with the route added after
        // "through". The dash is chosen last, for when all of these are blank.
        if (!i.invitedVia.empty()) by += " through " + i.invitedVia;
        if (trimSpace(by).empty()) by = "—";
        t2.row({i.email, i.role, refNames(i.workspaces, i.role), by, utcDate(i.expiresAt)});
      }
      t2.flush();
    }
  } else {
    std::cout.flush();
    std::cerr << "\nOnly an owner of " << errText(org.name) << " can invite people or change what they can use.\n";
  }
  return {};
}

// Parses the words completely and refuses bad combinations before the first request. Flags and the
// email may come in any order, and --workspace may be repeated.
Error orgInvite(const Context& ctx, const std::vector<std::string>& w) {
  const std::string usage = "usage: pelora org invite <email> [--owner] [--workspace <name>]...";
  std::string role = "member", email;
  std::vector<std::string> names;
  bool haveEmail = false;
  for (size_t i = 0; i < w.size(); ++i) {
    const std::string& a = w[i];
    if (a == "--owner") {
      role = "owner";
    } else if (a == "--workspace" || a == "-w") {
      if (i + 1 >= w.size()) return newError("--workspace needs a workspace's name");
      // The value is taken by advancing i, so a workspace name that starts with a hyphen is not
      // read as a flag.
      names.push_back(w[++i]);
    } else if (hasPrefix(a, "--workspace=")) {
      // 12 is the length of "--workspace=", so what remains is the name.
      names.push_back(a.substr(12));
    } else if (hasPrefix(a, "-")) {
      return newMultilineError("unknown flag " + quote(a) + "\n" + usage);
    } else if (!haveEmail) {
      if (a.empty()) continue;
      email = a;
      haveEmail = true;
    } else {
      return newError(usage);
    }
  }
  if (!haveEmail) return newError(usage);
  if (role == "owner" && !names.empty())
    return newError("an owner can use every workspace; --workspace is for a member");
  OrgView org;
  OrgList list;
  if (Error e = currentOrg(ctx, org, list)) return e;
  std::vector<std::string> ids;
  std::map<std::string, std::string> byID;
  // Names are resolved before the invitation is sent, so one unknown workspace means that nobody
  // is invited.
  if (Error e = orgWorkspaceIDs(ctx, org, names, ids, byID)) return e;
  InvitationView inv;
  if (Error e = inviteToOrg(ctx, org.id, email, role, ids, inv)) return e;
  // The message follows the role, email and workspaces in the service's answer rather than the
  // words typed, so it reports what was really recorded.
  if (inv.role == "owner") {
    std::cout << "Invited " << outText(inv.email) << " to " << outText(org.name)
              << " as an owner: once they accept, they run its money, its people and every workspace.\n";
  } else {
    std::vector<std::string> wsNames;
    for (const auto& r : inv.workspaces) wsNames.push_back(r.name);
    std::cout << "Invited " << outText(inv.email) << " to " << outText(org.name) << " as a member, with "
              << outText(wsNames.empty() ? std::string("no workspace yet") : joinStrings(wsNames, ", ")) << ".\n";
  }
  std::cout.flush();
  std::cerr << "The link in their mail works until " << errText(utcDate(inv.expiresAt))
            << ", and only for a sign-in with that email.\n";
  return {};
}

Error orgRemove(const Context& ctx, const std::vector<std::string>& w) {
  if (w.size() != 1) return newError("usage: pelora org remove <email>");
  OrgView org;
  PersonView p;
  if (Error e = currentOrgPerson(ctx, w[0], org, p)) return e;
  if (Error e = removeFromOrg(ctx, org.id, p.sub)) return e;
  std::cout << outText(nameOrEmail(p)) << " is no longer in " << outText(org.name) << ".\n";
  std::cout.flush();
  std::cerr << "Their SSH keys leave its machines on the next check and the devices they paired stop connecting. What "
               "they started keeps running, and what they already copied off a machine cannot be taken back.\n";
  return {};
}

// Only the two exact role words are accepted, and this is checked before the organization and the
// person are looked up.
Error orgRole(const Context& ctx, const std::vector<std::string>& w) {
  if (w.size() != 2 || (w[1] != "owner" && w[1] != "member"))
    return newError("usage: pelora org role <email> owner|member");
  OrgView org;
  PersonView p;
  if (Error e = currentOrgPerson(ctx, w[0], org, p)) return e;
  if (Error e = setOrgRole(ctx, org.id, p.sub, w[1])) return e;
  if (w[1] == "owner") {
    std::cout << outText(nameOrEmail(p)) << " is an owner of " << outText(org.name)
              << " now: its money, its people and every workspace.\n";
  } else {
    std::cout << outText(nameOrEmail(p)) << " is a member of " << outText(org.name)
              << " now, and keeps every workspace they could use.\n";
    std::cout.flush();
    std::cerr << "Take one away with `pelora org access " << errText(p.email) << " --remove <workspace>`.\n";
  }
  return {};
}

// Collects additions and removals separately, so both kinds can be mixed and repeated in one
// command. At least one of them and an email are needed.
Error orgAccess(const Context& ctx, const std::vector<std::string>& w) {
  const std::string usage = "usage: pelora org access <email> --add|--remove <workspace>";
  std::vector<std::string> adds, removes;
  std::string email;
  bool haveEmail = false;
  for (size_t i = 0; i < w.size(); ++i) {
    const std::string& a = w[i];
    if (a == "--add" || a == "--remove") {
      if (i + 1 >= w.size()) return newMultilineError(a + " needs a workspace's name\n" + usage);
      (a == "--add" ? adds : removes).push_back(w[++i]);
    } else if (!hasPrefix(a, "-") && !haveEmail) {
      if (a.empty()) continue;
      email = a;
      haveEmail = true;
    } else {
      return newError(usage);  // another flag, or a second address
    }
  }
  if (!haveEmail || (adds.empty() && removes.empty())) return newError(usage);
  OrgView org;
  PersonView p;
  if (Error e = currentOrgPerson(ctx, email, org, p)) return e;
  // An owner's access comes from the role, not from a list, so the error names the step that makes
  // them a member first.
  if (p.everyWorkspace) {
    return newError(serviceLine(nameOrEmail(p) + " is an owner of " + org.name +
                                " and can use every workspace; `pelora org role " + p.email +
                                " member` makes them a member first"));
  }
  std::vector<std::string> addIDs, removeIDs;
  std::map<std::string, std::string> byID, ignored;
  if (Error e = orgWorkspaceIDs(ctx, org, adds, addIDs, byID)) return e;
  if (Error e = orgWorkspaceIDs(ctx, org, removes, removeIDs, ignored)) return e;
  // The request replaces the whole list, so the person's present workspaces are merged with the
  // changes here. Both lookups have succeeded by now, which means a misspelt name in either list
  // leaves the access as it was.
  std::vector<std::string> after = accessAfter(p.workspaces, addIDs, removeIDs);
  if (Error e = setPersonWorkspaces(ctx, org.id, p.sub, after)) return e;
  // The names from the person's own record are added to those of the listed workspaces, so an id
  // they already had can be named even if the listing lacks it. An id without any name is printed
  // as it is.
  for (const auto& r : p.workspaces) byID[r.id] = r.name;
  std::vector<std::string> names;
  for (const auto& id : after) names.push_back(byID.count(id) ? byID[id] : id);
  // Sorting touches only the printed names; the ids were sent in accessAfter's order.
  std::sort(names.begin(), names.end());
  if (after.empty())
    std::cout << outText(nameOrEmail(p)) << " can use no workspace in " << outText(org.name) << " now.\n";
  else
    std::cout << outText(nameOrEmail(p)) << " can use " << outText(joinStrings(names, ", ")) << " in "
              << outText(org.name) << " now.\n";
  if (!removes.empty()) {
    std::cout.flush();
    std::cerr << "From a workspace taken away, their SSH keys leave its machines on the next check and the devices "
                 "they paired stop connecting.\n";
  }
  return {};
}

// Picks what to transfer more strictly than currentOrg does. The flag or a saved choice is
// followed as usual, but without either the default is not assumed: one owned organization is
// taken, and with several the user has to name it.
Error transferTarget(const Context& ctx, OrgView& out) {
  OrgPreference pref;
  if (!orgFlag().empty() || loadOrgPreference(pref)) {
    OrgList list;
    return currentOrg(ctx, out, list);
  }
  OrgList list;
  if (Error e = listOrgs(ctx, list)) return e;
  std::vector<const OrgView*> owned;
  for (const auto& o : list.orgs) {
    if (o.role == "owner") owned.push_back(&o);
  }
  if (owned.size() == 1) {
    out = *owned[0];
    return {};
  }
  if (owned.empty()) return newError("you own no organization — only an owner can transfer one");
  std::vector<std::string> names;
  for (auto* o : owned) names.push_back(serviceLine(o->name));
  return newError("you own several organizations (" + joinStrings(names, ", ") +
                  ") — name the one to transfer with --org <name>");
}

Error orgTransfer(const Context& ctx, const std::vector<std::string>& w) {
  if (w.size() != 1) return newError("usage: pelora org transfer <email>");
  OrgView org;
  if (Error e = transferTarget(ctx, org)) return e;
  PersonView p;
  if (Error e = personByEmail(ctx, org, w[0], p)) return e;
  if (Error e = transferOrg(ctx, org.id, p.sub)) return e;
  // This runs only after the transfer has succeeded; on a failure above, the saved choice must
  // survive because the organization has not changed hands.
  forgetTransferredOwnOrg(&org);
  std::cout << outText(nameOrEmail(p)) << " owns " << outText(org.name)
            << " now. You are a member and keep every workspace it has.\n";
  std::cout.flush();
  std::cerr << "The card it pays with stays until the new owner replaces it, and only an owner can give it back.\n";
  // Handing over the sign-up organization can give the account another default, so the list is
  // fetched again to name it. The transfer is already done, so a failed fetch only drops this
  // extra line and the command still succeeds.
  if (org.signup) {
    OrgList list;
    if (!listOrgs(ctx, list)) {
      for (const auto& o : list.orgs) {
        if (o.id == list.defaultOrgID && o.id != org.id) {
          std::cout << "Your own organization is " << outText(o.name)
                    << " now, new and empty, and this computer uses it.\n";
          break;
        }
      }
    }
  }
  return {};
}

Error orgCommand(const Context& ctx, const std::vector<std::string>& words) {
  if (words.empty() || words[0] == "list" || words[0] == "ls") return orgList(ctx);
  const std::string& sub = words[0];
  // The handlers receive the words without the subcommand, so w[0] is their first argument and
  // their size checks count arguments alone.
  std::vector<std::string> rest(words.begin() + 1, words.end());
  if (sub == "use") return orgUse(ctx, rest);
  if (sub == "create" || sub == "new") return orgCreate(ctx, rest);
  if (sub == "people") return orgPeople(ctx, rest);
  if (sub == "invite") return orgInvite(ctx, rest);
  if (sub == "remove" || sub == "rm") return orgRemove(ctx, rest);
  if (sub == "role") return orgRole(ctx, rest);
  if (sub == "access") return orgAccess(ctx, rest);
  if (sub == "transfer") return orgTransfer(ctx, rest);
  // Help that was asked for goes to standard error and still counts as success, unlike the same
  // text after an unknown subcommand.
  if (sub == "help" || sub == "-h" || sub == "--help") {
    std::cerr << orgUsage() << "\n";
    return {};
  }
  return newMultilineError("unknown org command " + quote(sub) + "\n" + orgUsage());
}

// Constructing this object ties the word "org" to orgCommand. Nothing else here refers to it, yet
// without it the command would not be registered.
const CommandRegistration kOrg("org", orgCommand);

}  // namespace

}  // namespace pelora::cli
