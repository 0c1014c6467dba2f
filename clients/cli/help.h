// Help words and flags of every command, checked before any command runs.
//
// A command line's own words (after its command and sub-command word, up to
// a "--") are looked at by the dispatcher first:
// - "-h" or "--help" anywhere among them prints that command's usage to
//   standard error and ends with success; the command does not run.
// - a flag the command does not have is the error "unknown flag X" followed
//   by the command's usage line; the command does not run. Commands whose
//   handler reads its own flags with errors of its own (run, spend, invoices,
//   open, apps, org invite/access/people) are left to it.
// Neither case sends any request, nor a usage report.
#pragma once

#include <string>
#include <vector>

#include "cli/errors.h"

namespace pelora::cli {

// One form of the usage text. `path` is the command it belongs to ("pause",
// "machine list"; "machine pause|resume|rm" belongs to all three).
struct UsageForm {
  const char* path;
  const char* form;
  const char* summary;  // nullptr: none
  enum { Padded, ThreeSpaces, NextLine } layout = Padded;
};
// Every form of the usage text, in order.
std::vector<UsageForm> usageForms();
// One form as the usage text writes it (two spaces first, a line break last).
std::string renderUsageForm(const UsageForm& f);

// The command path of a command line without --org ("machine list", "pause",
// "apps"); empty for a first word that is no command (help words included).
// `own` is the number of leading words that name the command.
std::string commandPath(const std::vector<std::string>& words, size_t& own);

// The usage of one command path, as `pelora help <command>` prints it.
std::string commandHelp(const std::string& path);

// What the dispatcher does before a command runs: when the words ask for
// help, the help is printed and `answered` set; when they carry a flag the
// command does not have, the error is returned (and `answered` set).
Error checkCommandWords(const std::vector<std::string>& words, bool& answered);

// The registered name of a first word ("workspaces" gives "list"); empty
// for a word that is no command.
std::string canonicalCommand(const std::string& word);

// `pelora help [command words]`: the whole usage text, or one command's.
Error helpCommand(const std::vector<std::string>& words);

}  // namespace pelora::cli
