#include "cli/help.h"

#include <cctype>
#include <iostream>
#include <map>

#include "cli/apps.h"
#include "cli/command_words.h"
#include "cli/commands.h"
#include "cli/envs.h"
#include "cli/orgs.h"
#include "cli/text.h"
#include "cli/workspace.h"

namespace pelora::cli {

namespace {

struct Flag {
  const char* name;
  bool takesValue = false;
  bool joined = false;  // also written --name=value
};

// What the dispatcher checks of a command's words. A path missing here has
// no flags; `own` marks the paths whose handler reads (and refuses) flags
// itself, and `free` the leading words that are never flags (a description
// may begin with "-").
struct Words {
  std::vector<Flag> flags;
  bool own = false;
  size_t free = 0;
};

const std::map<std::string, Words>& wordRules() {
  static const std::map<std::string, Words> rules = {
      // Every word of run that is not its flag belongs to the job's command.
      {"run", {{}, true}},
      {"spend", {{}, true}},
      {"invoices", {{}, true}},
      {"open", {{}, true}},
      {"mcp", {{}, true}},
      {"apps", {{}, true}},
      {"apps list", {{}, true}},
      {"apps catalog", {{}, true}},
      {"apps install", {{}, true}},
      {"apps update", {{}, true}},
      {"apps remove", {{}, true}},
      {"apps cancel", {{}, true}},
      {"apps log", {{}, true}},
      {"org invite", {{}, true}},
      {"org access", {{}, true}},
      {"org people", {{}, true}},
      // A first word that is no sub-command is the handler's to refuse.
      {"machine", {{}, true}},
      {"env", {{}, true}},
      {"job", {{}, true}},
      {"org", {{}, true}},
      {"ssh", {{}, true}},
      {"auth", {{}, true}},
      {"machine quote", {{{"--disk", true}}}},
      // The name comes first; the handler says so when it begins with "-".
      {"machine add", {{{"--size", true}, {"--disk", true}}, false, 1}},
      {"env promote", {{{"--description", true, true}, {"-d", true}}}},
      {"env describe", {{}, false, 2}},
      {"job logs", {{{"-f"}, {"--follow"}}}},
      {"ssh setup", {{{"--label", true}}}},
  };
  return rules;
}

bool isHelpWord(const std::string& w) { return w == "-h" || w == "--help"; }

// "-x", "--name": a flag. "-", "-3" (a negative number) and "" are not.
bool looksLikeFlag(const std::string& w) {
  return w.size() > 1 && w[0] == '-' && !std::isdigit(static_cast<unsigned char>(w[1]));
}

// Whether a form's path names `path`: equal, or (for a command alone) any
// of its sub-commands; "machine pause|resume|rm" names each of the three.
bool formNames(const std::string& formPath, const std::string& path) {
  if (formPath == path) return true;
  size_t sp = path.find(' ');
  if (sp == std::string::npos) return hasPrefix(formPath, path + " ");
  if (!hasPrefix(formPath, path.substr(0, sp + 1))) return false;
  for (const std::string& alt : splitString(formPath.substr(sp + 1), '|')) {
    if (alt == path.substr(sp + 1)) return true;
  }
  return false;
}

const char kAuthUsage[] = "usage: pelora auth import   (reads {\"refresh_token\": \"...\"} on stdin)";

std::string usageLine(const std::string& path) {
  if (hasPrefix(path, "auth")) return kAuthUsage;
  for (const UsageForm& f : usageForms()) {
    if (formNames(f.path, path)) return std::string("usage: ") + f.form;
  }
  return "usage: pelora " + path;
}

}  // namespace

std::string commandPath(const std::vector<std::string>& words, size_t& own) {
  own = 0;
  if (words.empty()) return {};
  auto it = commandNames().find(words[0]);
  if (it == commandNames().end()) return {};
  own = 1;
  std::string path = it->second;
  auto subs = subCommandNames().find(path);
  if (subs != subCommandNames().end() && words.size() > 1) {
    auto sub = subs->second.find(words[1]);
    if (sub != subs->second.end()) {
      own = 2;
      path += " " + sub->second;
    }
  }
  return path;
}

std::string commandHelp(const std::string& path) {
  const std::string top = path.substr(0, path.find(' '));
  // These commands have a usage text of their own.
  if (top == "org") return orgUsage() + "\n";
  if (top == "apps") return appsUsage() + "\n";
  if (top == "env") return envUsage() + "\n";
  if (top == "auth") return std::string(kAuthUsage) + "\n";
  std::string out = "usage:\n";
  for (const UsageForm& f : usageForms()) {
    if (formNames(f.path, path)) out += renderUsageForm(f);
  }
  return out;
}

Error checkCommandWords(const std::vector<std::string>& words, bool& answered) {
  answered = false;
  size_t own = 0;
  const std::string path = commandPath(words, own);
  if (path.empty()) return {};
  // A "--" ends pelora's own words: what follows is never help nor a flag.
  size_t end = own;
  while (end < words.size() && words[end] != "--") ++end;
  for (size_t i = own; i < end; ++i) {
    if (isHelpWord(words[i])) {
      answered = true;
      std::cerr << commandHelp(path);
      return {};
    }
  }
  auto rule = wordRules().find(path);
  const Words none;
  const Words& w = rule == wordRules().end() ? none : rule->second;
  if (w.own) return {};
  for (size_t i = own + w.free; i < end; ++i) {
    const std::string& word = words[i];
    if (!looksLikeFlag(word)) continue;
    const Flag* known = nullptr;
    bool joinedValue = false;
    for (const Flag& f : w.flags) {
      if (word == f.name) known = &f;
      if (f.joined && hasPrefix(word, std::string(f.name) + "=")) {
        known = &f;
        joinedValue = true;
      }
    }
    if (!known) {
      answered = true;
      return newMultilineError("unknown flag " + (terminalSafe(word, true) == word ? word : quote(word)) + "\n" +
                               usageLine(path));
    }
    // The value is the handler's to read (and to miss), whatever it is.
    if (known->takesValue && !joinedValue) ++i;
  }
  return {};
}

Error helpCommand(const std::vector<std::string>& words) {
  if (words.empty() || words[0] == "help" || isHelpWord(words[0])) {
    std::cerr << usageText();
    return {};
  }
  size_t own = 0;
  const std::string path = commandPath(words, own);
  if (path.empty()) {
    std::cerr << usageText();
    return newError("unknown command " + quote(words[0]));
  }
  std::cerr << commandHelp(path);
  return {};
}

std::string canonicalCommand(const std::string& word) {
  auto it = commandNames().find(word);
  return it == commandNames().end() ? std::string() : it->second;
}

}  // namespace pelora::cli
