// The organization and people tools: pelora_organizations and pelora_people
// (read), and the five write tools that change who is in an organization and
// what they can use. Each write tool fills the call's McpCommandResult; the
// checks that need no request come first, and a confirmation is checked
// after the person is found and before the one request that changes anything.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cli/context.h"
#include "cli/errors.h"
#include "cli/mcp/mcp.h"
#include "cli/mcp/output.h"

namespace pelora::cli {

struct OrgView;
struct OrgList;
struct PeopleView;
struct PersonView;

std::string renderMCPOrganizations(const OrgList& list);
std::string renderMCPPeople(const McpPeopleOut& people);
std::string mcpPersonLine(const McpPersonOut& person);

// The person of the organization with this email (letter case aside).
Error mcpPersonIn(const PeopleView& people, const std::string& orgName, const std::string& email, PersonView& out);
// The organization's workspaces named by the assistant's words: by id, then
// by slug (a host name is cut to its slug), then by a display name no other
// workspace of the organization bears. labels maps every workspace id of the
// organization to its label.
Error mcpOrgWorkspaceIDs(const Context& ctx, const OrgView& org, const std::vector<std::string>& texts,
                         std::vector<std::string>& ids, std::map<std::string, std::string>& labels);
// Goes on only when confirm equals the person's email (letter case aside).
Error mcpConfirmedPerson(const std::string& email, const std::string& confirm, const std::string& warning);

std::string mcpInvited(const std::string& email, const std::string& orgName, const std::string& role,
                       const std::vector<std::string>& workspaceNames, const std::string& expiryDate);
std::string mcpRoleSet(const std::string& person, const std::string& orgName, const std::string& role);
std::string mcpAccessSet(const std::string& person, const std::string& orgName, const std::vector<std::string>& names,
                         bool removed);
// YYYY-MM-DD in UTC of an RFC 3339 time; the text itself when it is not one.
std::string mcpUtcDate(const std::string& rfc3339);

Error mcpInvite(const Context& ctx, const McpArgs& args, McpCommandResult& out);
Error mcpRemovePerson(const Context& ctx, const McpArgs& args, McpCommandResult& out);
Error mcpSetRole(const Context& ctx, const McpArgs& args, McpCommandResult& out);
Error mcpSetWorkspaceAccess(const Context& ctx, const McpArgs& args, McpCommandResult& out);
Error mcpTransferOwnership(const Context& ctx, const McpArgs& args, McpCommandResult& out);

}  // namespace pelora::cli
