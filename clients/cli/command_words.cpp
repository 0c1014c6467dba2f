/*
 * Holds the two lookup tables that turn typed words into registered names. A first word is
 * resolved through the first table, and the resulting name, not the typed word, is the key into
 * the second. Both are built on first call and handed out by const reference, so callers share one
 * copy.
 */
#include "cli/command_words.h"

namespace pelora::cli {

// First words and their aliases, to the name the command is registered by.
const std::map<std::string, std::string>& commandNames() {
  // Each registered name is also a key that maps to itself, so one lookup settles names and
  // aliases alike: "billing" and "credit" both give "billing". Matching is exact, including case.
  static const std::map<std::string, std::string> names = {
      {"login", "login"},      {"logout", "logout"},     {"whoami", "whoami"},     {"list", "list"},
      {"workspaces", "list"},  {"pause", "pause"},       {"resume", "resume"},     {"disk", "disk"},
      {"run", "run"},          {"spend", "spend"},       {"invoices", "invoices"}, {"invoice", "invoices"},
      {"billing", "billing"},  {"credit", "billing"},    {"machine", "machine"},   {"machines", "machine"},
      {"env", "env"},          {"environment", "env"},   {"apps", "apps"},         {"applications", "apps"},
      {"job", "job"},          {"jobs", "job"},          {"org", "org"},           {"orgs", "org"},
      {"organization", "org"}, {"organizations", "org"}, {"mcp", "mcp"},           {"open", "open"},
      {"ssh", "ssh"},          {"auth", "auth"},
  };
  return names;
}

// Sub-command words (aliases included) of the commands that have them.
const std::map<std::string, std::map<std::string, std::string>>& subCommandNames() {
  // The same word can resolve differently by command: "logs" gives "log" under apps but "logs"
  // under job, and "rm" stays "rm" under machine but becomes "remove" under org. A command without
  // sub-commands, such as "billing", has no entry, so a lookup must allow for a missing key.
  static const std::map<std::string, std::map<std::string, std::string>> subs = {
      {"machine",
       {{"list", "list"},
        {"sizes", "sizes"},
        {"quote", "quote"},
        {"add", "add"},
        {"disk", "disk"},
        {"pause", "pause"},
        {"resume", "resume"},
        {"rm", "rm"}}},
      {"env", {{"list", "list"}, {"promote", "promote"}, {"save", "promote"}, {"describe", "describe"}}},
      {"apps",
       {{"list", "list"},
        {"catalog", "catalog"},
        {"install", "install"},
        {"update", "update"},
        {"remove", "remove"},
        {"cancel", "cancel"},
        {"log", "log"},
        {"logs", "log"}}},
      {"job",
       {{"list", "list"},
        {"logs", "logs"},
        {"log", "logs"},
        {"cancel", "cancel"},
        {"emails", "emails"},
        {"email", "emails"}}},
      {"org",
       {{"list", "list"},
        {"ls", "list"},
        {"use", "use"},
        {"create", "create"},
        {"new", "create"},
        {"people", "people"},
        {"invite", "invite"},
        {"remove", "remove"},
        {"rm", "remove"},
        {"role", "role"},
        {"access", "access"},
        {"transfer", "transfer"}}},
      {"ssh", {{"setup", "setup"}, {"config", "config"}, {"proxy", "proxy"}}},
      {"auth", {{"import", "import"}}},
  };
  return subs;
}

}  // namespace pelora::cli
