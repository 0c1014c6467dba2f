/*
 * Holds plain value types for organizations, their members, their invitations and the people of a
 * workspace, and declares the functions that fill them from JSON. The nested readers take an
 * already parsed nlohmann value, while ParseOrgs starts from reply text and a status. Readers that
 * return bool write through an out-parameter, so a caller checks the result before using the
 * record. Numbers and flags start at zero or false, so a default-constructed record has no
 * indeterminate members.
 */
#pragma once
// Organizations, their people and invitations, and a workspace's people.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "PeloraWindows/orchestrator/wsbill_records.h"

namespace pelora::linux_client {

std::vector<WorkspaceRef> ParseNameList(const nlohmann::json& v, std::string_view key);

namespace orgs {

struct Org {
  std::string id;
  std::string name;
  std::string role;
  bool signup = false;
  bool your_customer = false;
  bool payer_chargeable = false;
  int64_t created_at = 0;
  std::vector<PersonRef> owners;
  int32_t workspaces = 0;
  int32_t people = 0;
};

struct OrgList {
  std::vector<Org> orgs;
  std::string default_org_id;
};

struct Person {
  std::string sub;
  std::string name;
  std::string email;
  std::string role;
  bool you = false;
  int64_t added_at = 0;
  bool every_workspace = false;
  std::vector<WorkspaceRef> workspaces;
  bool signup_creator = false;
};

struct Invitation {
  std::string id;
  std::string email;
  std::string role;
  std::vector<WorkspaceRef> workspaces;
  PersonRef invited_by;
  std::string invited_via;
  int64_t created_at = 0;
  int64_t expires_at = 0;
  std::string state;
};

struct People {
  std::string role;
  std::vector<Person> people;
  std::vector<Invitation> invitations;
};

struct WorkspacePerson {
  std::string sub;
  std::string name;
  std::string email;
  std::string role;
  bool you = false;
  bool has_access = false;
};

Org ParseOrg(const nlohmann::json& v);
bool ParseOrgList(const nlohmann::json& v, OrgList& list);
bool ParsePeople(const nlohmann::json& v, People& people);
// Takes the array itself, not the object around it, so a caller passes for example
// reply["members"].
std::vector<WorkspacePerson> ReadWorkspacePeople(const nlohmann::json& arr);

}  // namespace orgs
}  // namespace pelora::linux_client

namespace pelora::orchestrator {

// GET /v1/orgs reply (status 200 only) into `list`; false leaves it as it was.
bool ParseOrgs(const std::wstring& text, int32_t status, pelora::linux_client::orgs::OrgList& list);
// {"name": name} written compactly, non-ASCII kept as UTF-8.
std::string MakeNameBody(std::string_view name);

}  // namespace pelora::orchestrator
