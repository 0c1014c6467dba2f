#pragma once
// API base addresses and request path builders.
//
// Every id and name that goes into a request path is escaped as one path
// segment (EscapeId): a slash, a question mark or a blank cannot split or end
// the segment, and the segments "." and ".." are sent as "%2E" and "%2E%2E" so
// that no client or proxy resolves them as dot segments.
#include <string>
#include <string_view>

namespace pelora::orchestrator {

// The built-in API hosts: scheme and host, no trailing "/".
std::wstring DefaultApiBase();
std::wstring EuApiBase();
// Replaces the two built-in hosts for this process (the local run and tests
// point them at the loopback fake). Empty texts restore the built-in ones.
void SetApiBaseAddresses(std::wstring default_base, std::wstring eu_base);

// "eu-central-1" exactly gives the EU host, anything else the default one.
std::wstring ApiBaseForRegion(std::wstring_view region);

// URI-component escaping of one path segment: every byte of the UTF-8 form
// other than A-Z a-z 0-9 - . _ ~ becomes %XX (upper-case hex); a segment that
// is only "." or ".." has its dots escaped too.
std::wstring EscapeId(std::wstring_view id);

// "/v1/workspaces/" + EscapeId(ws) + "/applications"
std::wstring WorkspaceAppsPath(std::wstring_view workspace_id);
// "/v1/orgs/" + EscapeId(org)
std::wstring OrgPath(std::wstring_view org_id);
// Empty for an empty id, else separator + "org=" + EscapeId(org).
std::wstring OrgQuery(std::wstring_view org_id, wchar_t separator);
// "/v1/workstations/{ws}/session", or with a machine
// "/v1/workspaces/{ws}/machines/{machine}/session"; both escaped.
std::wstring SessionPath(std::wstring_view workspace_id, std::wstring_view machine);

}  // namespace pelora::orchestrator
