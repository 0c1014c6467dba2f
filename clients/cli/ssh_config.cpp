/*
 * Writes an ssh configuration with a Host block for each reachable workspace and machine, a
 * known_hosts file beside it, and an Include line in the user's own configuration. writeSSHConfig
 * drives this: it reads the old generated files, fetches each workspace, checks what the service
 * sent, and lets one SSHNames object decide which names a block may answer to. That object carries
 * the names already taken through the whole run, so earlier blocks win. Blocks of a workspace that
 * could not be fetched are carried over from the old file. The last part looks hosts up in the
 * generated file again.
 */
#include "cli/ssh_config.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <locale>
#include <map>
#include <mutex>

#include <arpa/inet.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/auth.h"
#include "cli/commands.h"
#include "cli/files.h"
#include "cli/text.h"

namespace pelora::cli {

namespace {

// An empty string fails, so the checks built on this need no test of their own for it.
bool allOf(std::string_view s, bool (*ok)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!ok(c)) return false;
  }
  return true;
}
// ASCII only and independent of the locale, unlike the standard isalnum.
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// Accepts an IPv6 address or a DNS name of up to 253 characters. Blanks, newlines and pattern
// characters fail, so an accepted name stays one literal word of a Host line.
bool validSSHHostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  std::string text(s);
  in6_addr a6;
  // A DNS name cannot hold a colon, so its presence settles that the text must be a plain IPv6
  // address.
  if (text.find(':') != std::string::npos) return inet_pton(AF_INET6, text.c_str(), &a6) == 1;
  for (std::string_view rest = s;;) {
    size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    // The empty label also catches "a..b", a leading dot and a trailing one: for "host." the rest
    // after the dot is empty.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!allOf(label, [](char c) { return isAlnum(c) || c == '-'; })) return false;
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  return true;
}

// The user is written unquoted into the configuration, where a blank or newline would end the word
// or start another option.
bool validSSHUser(std::string_view s) {
  return allOf(s, [](char c) { return isAlnum(c) || c == '.' || c == '_' || c == '-'; });
}

// Narrower than a host name: lower case, digits and hyphens, so no dot and no wildcard can reach
// the Host line.
bool validMachineName(std::string_view s) {
  return !s.empty() && s[0] != '-' &&
         allOf(s, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// The id stands unquoted in the ProxyCommand line, and readOldConfig takes it back up to the next
// blank. An id with a blank or a shell character would break both.
bool validWorkspaceID(std::string_view s) {
  return allOf(s, [](char c) { return isAlnum(c) || c == '_' || c == '-'; });
}

// 0 passes because it stands for a port that was not given; effectivePort fills it in.
bool validSSHPort(int64_t port) { return port >= 0 && port <= 65535; }

// Expects the key type, one space and base64 data. A trailing comment fails, because its space is
// not in the base64 alphabet. The data is checked by its characters and padding, not decoded.
bool validHostKey(std::string_view s) {
  size_t sp = s.find(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view type = s.substr(0, sp), data = s.substr(sp + 1);
  if (!allOf(type, [](char c) { return isAlnum(c) || c == '-' || c == '.' || c == '@'; })) return false;
  size_t pad = data.size();
  while (pad > 0 && data[pad - 1] == '=') --pad;
  // Base64 ends in at most two "=": for "AAAA==" pad is 4 and the difference 2, which passes;
  // three are refused.
  if (data.size() - pad > 2) return false;
  return allOf(data.substr(0, pad), [](char c) { return isAlnum(c) || c == '+' || c == '/'; });
}

// Allows letters outside ASCII, but no blanks, control characters, ssh pattern signs or characters
// with a meaning to a shell. A leading "-" would make ssh read the alias as an option.
bool validAlias(std::string_view s) {
  if (s.empty() || s[0] == '-') return false;
  // Unsigned, since bytes of multi-byte characters could be negative as plain char and would then
  // fail the test for control characters.
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return false;
    if (std::string_view("*?!,#\"'\\%$`;&|<>()[]{}=").find(char(c)) != std::string_view::npos) return false;
  }
  return validUtf8(s);
}

namespace {

// Unicode letters and digits by the C.UTF-8 locale's classes.
const std::ctype<wchar_t>* wideCtype() {
  // Worked out once. It is null when the system lacks the locale, and aliasWords then drops
  // letters outside ASCII.
  static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
    try {
      // Static, because the facet returned is owned by the locale and must not outlive it.
      static const std::locale loc("C.UTF-8");
      return &std::use_facet<std::ctype<wchar_t>>(loc);
    } catch (...) {
      return nullptr;
    }
  }();
  return facet;
}

// Steps 1-3 of the alias rule (no slug fallback), a dot made "-".
std::string aliasWords(std::string_view name) {
  // With the locale at hand "My Café_2.0" becomes "my-café-2-0"; without it the é is dropped.
  // Other ASCII signs vanish without a hyphen, so "a/b" gives "ab".
  std::string text = trimSpace(name);
  const std::ctype<wchar_t>* ct = wideCtype();
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t c = decodeRune(text, i, len);
    // A byte that is not valid UTF-8 is told from a real U+FFFD by its length: the real character
    // takes three bytes.
    bool invalid = c == 0xFFFD && len == 1 && static_cast<unsigned char>(text[i]) >= 0x80;
    i += len;
    if (invalid) continue;
    if (c == ' ' || c == '_' || c == '.') {
      // No dot: a name with one could be a real host's (github.com), and
      // our file, included first, would send ssh for it to the workspace.
      out += '-';
    } else if (c == '-') {
      out += '-';
    } else if (c < 0x80) {
      if (isAlnum(char(c))) out += char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    } else if (ct && ct->is(std::ctype_base::alnum, wchar_t(c))) {
      appendUtf8(out, char32_t(ct->tolower(wchar_t(c))));
    }
  }
  // Hyphens at the ends go, which also keeps an alias from starting with "-"; runs inside stay, so
  // "a  b" gives "a--b". A name of nothing but hyphens gives an empty result, and alias() then
  // turns to the slug.
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return {};
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

// Guards gProgramPath, which stays empty unless a test sets it.
std::mutex gPathMu;
std::string gProgramPath;

// A path set by a test wins over the running program's own, which is read from /proc. Empty when
// that link cannot be read.
std::string programPath() {
  {
    std::lock_guard lk(gPathMu);
    if (!gProgramPath.empty()) return gProgramPath;
  }
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink does not end the text with a null byte, so the length has to come from its result.
  return std::string(buf, size_t(n));
}

int64_t effectivePort(int64_t port) { return port == 0 ? kDefaultSSHPort : port; }

// The option lines that workspace and machine blocks share. readOldConfig recognizes "  HostName "
// and "  Port " by their exact indentation and spacing, so a change here has to be made there too.
std::string commonOptions(const SSHAccess& s) {
  std::string b;
  b += "  HostName " + s.hostname + "\n";
  b += "  User " + (s.user.empty() ? std::string("pelora") : s.user) + "\n";
  b += "  Port " + std::to_string(effectivePort(s.port)) + "\n";
  b += "  UserKnownHostsFile ~/.pelora/known_hosts ~/.ssh/known_hosts\n";
  // Named only when the key file exists, and decided anew at each run.
  if (haveLocalKey()) b += "  IdentityFile ~/.pelora/id_ed25519\n";
  return b;
}

// Why an address cannot go into the files; empty when it can.
std::string badAccess(const SSHAccess& s) {
  // Empty user, port 0 and empty host key mean "not given" and pass; the host name is required.
  // Run this before an address goes to commonOptions or knownHostsLine, which write it unchecked.
  if (!validSSHHostName(s.hostname)) return "unusable host name " + quote(s.hostname);
  if (!s.user.empty() && !validSSHUser(s.user)) return "unusable user " + quote(s.user);
  if (!validSSHPort(s.port)) return "unusable port " + std::to_string(s.port);
  if (!s.hostKey.empty() && !validHostKey(s.hostKey)) return "unusable host key " + quote(shorten(s.hostKey));
  return {};
}

// The previous ssh_config, by workspace: what a workspace skipped for an
// error keeps.
struct OldBlock {
  // The whole block as it stood, from its Host line through the blank line that ends it. Host name
  // and port are picked out to find its known_hosts lines.
  std::string text, hostName;
  int port = kDefaultSSHPort;
};
// A workspace's block together with the machine blocks that follow it in the file.
struct OldGroup {
  std::vector<OldBlock> workspace;  // zero or one
  std::vector<OldBlock> machines;
};

// Groups the old blocks by workspace id. A block with an "ssh proxy" command starts a group, and
// one without joins the last group started, so the result depends on writeSSHConfig putting a
// workspace's machines right after it. An unreadable or absent file gives an empty map.
std::map<std::string, OldGroup> readOldConfig(const std::string& path) {
  std::map<std::string, OldGroup> groups;
  std::string text;
  if (readFile(path, text)) return groups;
  std::vector<std::string> lines = splitString(text, '\n');
  OldGroup* current = nullptr;
  for (size_t i = 0; i < lines.size();) {
    if (!hasPrefix(lines[i], "Host ")) {
      ++i;
      continue;
    }
    OldBlock block;
    std::string id;
    size_t j = i;
    // A block runs to the next blank line, which each block writer puts at its end.
    for (; j < lines.size() && !lines[j].empty(); ++j) {
      const std::string& l = lines[j];
      block.text += l + "\n";
      if (hasPrefix(l, "  HostName ")) block.hostName = l.substr(11);
      if (hasPrefix(l, "  Port ")) block.port = std::atoi(l.c_str() + 7);
      if (hasPrefix(l, "  ProxyCommand ")) {
        // Searches from the right, because the program's path stands earlier in the line and could
        // hold the same words. The id starts 11 characters further on, the length of " ssh proxy
        // ".
        size_t at = l.rfind(" ssh proxy ");
        if (at != std::string::npos) {
          std::string rest = l.substr(at + 11);
          id = rest.substr(0, rest.find(' '));
        }
      }
    }
    block.text += "\n";
    if (!id.empty()) {
      current = &groups[id];
      // A second block with the same id replaces the first, and machines collected under the first
      // go with it.
      current->workspace = {block};
      current->machines.clear();
    } else if (current) {
      current->machines.push_back(block);
    }
    i = j;
  }
  return groups;
}

// An absent file gives no lines, as on a first run.
std::vector<std::string> readLines(const std::string& path) {
  std::string text;
  if (readFile(path, text)) return {};
  std::vector<std::string> out;
  for (std::string& l : splitString(text, '\n')) {
    if (!l.empty()) out.push_back(std::move(l));
  }
  return out;
}

// Appends old blocks and their known_hosts lines; returns how many. Their
// names are claimed again like new ones: a name the rules now leave out (a
// block written before them, or a host the user has added since) goes.
int keepOld(const std::vector<OldBlock>& blocks, const std::vector<std::string>& oldKnown, const std::string& label,
            SSHNames& names, std::string& config, std::string& known) {
  int kept = 0;
  for (const OldBlock& b : blocks) {
    const size_t eol = b.text.find('\n');
    std::vector<std::string> patterns;
    // Skips the 5 characters of "Host " and splits the rest of that line into names, as
    // readOldConfig accepts only blocks that begin so.
    for (std::string& w : splitString(b.text.substr(5, eol - 5), ' ')) {
      if (!w.empty()) patterns.push_back(std::move(w));
    }
    // A ProxyCommand line marks a workspace. The answer goes on to claim, which is stricter for
    // host names reached through the proxy.
    const bool workspace = b.text.find("\n  ProxyCommand ") != std::string::npos;
    const std::string what = workspace
                                 ? "the workspace " + label
                                 : "the machine " + (patterns.empty() ? std::string() : patterns[0]) + " of " + label;
    patterns = names.claim(patterns, what, workspace);
    if (patterns.empty()) continue;
    // The Host line is rebuilt from the names still granted; the options below it are copied
    // unchanged.
    config += "Host " + joinStrings(patterns, " ") + b.text.substr(eol);
    const std::string key = knownHostsKey(b.hostName, b.port);
    for (const std::string& l : oldKnown) {
      // The blank after the key makes it match as a whole word, so "box" does not pick up the line
      // of "box.lan".
      if (hasPrefix(l, key + " ")) known += l + "\n";
    }
    ++kept;
  }
  return kept;
}

}  // namespace

// The slug serves when the name holds nothing usable. The result is empty when the slug is empty
// too.
std::string alias(const Workstation& ws) {
  std::string a = aliasWords(ws.name);
  if (!a.empty()) return a;
  a = ws.slug;
  std::replace(a.begin(), a.end(), '.', '-');
  return a;
}

namespace {
// The candidate of uniqueAlias's steps over the names already taken.
std::string aliasCandidate(const std::set<std::string>& taken, const Workstation& ws) {
  // Tries up to three names. If "api" is taken and the organization is Acme, "api-acme" comes
  // next, and if that is taken as well, the slug. The last candidate may itself be taken, which
  // SSHNames::claim checks again.
  std::string candidate = alias(ws);
  if (taken.count(candidate) && ws.org) {
    std::string org = aliasWords(ws.org->name);
    if (!org.empty()) candidate += "-" + org;
  }
  if (taken.count(candidate) && !ws.slug.empty()) {
    candidate = ws.slug;
    std::replace(candidate.begin(), candidate.end(), '.', '-');
  }
  return candidate;
}

}  // namespace

// Records the candidate at once, so the next workspace with the same name gets another one.
std::string uniqueAlias(std::set<std::string>& taken, const Workstation& ws) {
  std::string candidate = aliasCandidate(taken, ws);
  taken.insert(candidate);
  return candidate;
}

// Single quotes keep everything literal for a POSIX shell except the single quote, which is
// written by closing, escaping and reopening: it's becomes 'it'\''s'.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// An empty path brings back the lookup of the running program.
void setProgramPathForTests(std::string path) {
  std::lock_guard lk(gPathMu);
  gProgramPath = std::move(path);
}

// ssh hands ProxyCommand to a shell after expanding "%" tokens, so the path is quoted for the
// shell and each "%" doubled for ssh: /opt/50%/pelora becomes '/opt/50%%/pelora'. Without a known
// path the bare name is left to the shell's search path.
std::string proxyCommandPath() {
  std::string path = programPath();
  if (path.empty()) return "pelora";
  std::string quoted = shellQuote(path), out;
  for (char c : quoted) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

namespace {

// ssh replaces %p with the port. The ending " ssh proxy <id> %p" is also how readOldConfig and
// sshConfigWorkspaceHost recognize the workspace, so all three have to agree on it.
std::string workspaceBlock(const std::string& patterns, const SSHAccess& s, const Workstation& ws) {
  std::string b = "Host " + patterns + "\n" + commonOptions(s);
  b += "  ProxyCommand " + proxyCommandPath() + " ssh proxy " + ws.id + " %p\n";
  return b + "\n";
}

// Has no ProxyCommand: ssh connects to the host name directly, and its absence tells readOldConfig
// that this is a machine.
std::string machineBlock(const std::string& patterns, const SSHAccess& s) {
  return "Host " + patterns + "\n" + commonOptions(s) + "\n";
}

// Lets two spellings of a file, through links or "..", compare equal. A path that cannot be
// resolved, such as one that does not exist, comes back unchanged.
std::string realPathOf(const std::string& path) {
  if (char* real = realpath(path.c_str(), nullptr)) {
    std::string out = real;
    std::free(real);
    return out;
  }
  return path;
}

// Collects the patterns of the user's Host and Match lines, following Include lines wherever they
// stand, also below a Host line. A file that cannot be read, or is larger than the limit, adds
// nothing. ours must already be a resolved path, because it is compared with one.
void collectUserHosts(const std::string& path, const std::string& ours, const std::string& home, int depth,
                      std::set<std::string>& seen, UserSSHHosts& out) {
  // OpenSSH itself gives up on includes nested deeper than 16. Each file is
  // read once: an "Include *" that matches the file itself, or two files
  // that include each other, would otherwise be read without end.
  const std::string real = realPathOf(path);
  // Our own file is passed over; its names from the last run would otherwise count as the user's
  // and rule themselves out.
  if (depth > 16 || real == ours || !seen.insert(real).second) return;
  std::string text;
  if (readFile(path, text, kMaxUserSSHConfig)) return;
  std::string keyword;
  std::vector<std::string> args;
  for (const std::string& line : splitString(text, '\n')) {
    if (!sshConfigLine(line, keyword, args)) continue;
    if (keyword == "host") {
      out.addHost(args);
    } else if (keyword == "match") {
      out.addMatch(args);
    } else if (keyword == "include") {
      for (std::string p : args) {
        if (hasPrefix(p, "~/")) {
          p = joinPath(home, p.substr(2));
        } else if (!hasPrefix(p, "/")) {
          p = joinPath(joinPath(home, ".ssh"), p);  // as OpenSSH reads the user's own file
        }
        glob_t g{};
        // GLOB_NOCHECK hands back the pattern itself when nothing matches, and reading that file
        // then fails quietly in the next call.
        if (glob(p.c_str(), GLOB_NOCHECK, nullptr, &g) == 0) {
          for (size_t n = 0; n < g.gl_pathc; ++n) collectUserHosts(g.gl_pathv[n], ours, home, depth + 1, seen, out);
        }
        globfree(&g);
      }
    }
  }
}

}  // namespace

// False for blank and comment lines, with args emptied. The line Host="a b" c#d # note gives the
// keyword "host" and the words "a b" and "c#d": the "#" inside a word stays, while the one at the
// start of a word ends the line.
bool sshConfigLine(std::string_view line, std::string& keyword, std::vector<std::string>& args) {
  // As ssh's own reader: the keyword ends at a blank or at one "=", and the
  // rest is split into words at blanks (space and tab), where quotes (' and
  // ") hold blanks, a backslash takes the quote, backslash or blank after
  // it as itself, and a word that begins with "#" ends the line.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t end = line.size();
  while (end > 0 && (blank(line[end - 1]) || line[end - 1] == '\f')) --end;
  line = line.substr(0, end);
  size_t i = 0;
  while (i < line.size() && blank(line[i])) ++i;
  size_t k = i;
  while (i < line.size() && !blank(line[i]) && line[i] != '=' && line[i] != '"') ++i;
  keyword = toLowerAscii(line.substr(k, i - k));
  args.clear();
  if (keyword.empty() || keyword[0] == '#') return false;
  while (i < line.size() && blank(line[i])) ++i;
  // Takes one "=" at most; a second would begin the first word.
  if (i < line.size() && line[i] == '=') ++i;
  while (i < line.size()) {
    if (blank(line[i])) {
      ++i;
      continue;
    }
    if (line[i] == '#') break;
    std::string word;
    char quote = 0;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '\\' && i + 1 < line.size()) {
        const char n = line[i + 1];
        // A backslash before a blank escapes it only outside quotes, where a blank would end the
        // word. Before any other character the backslash is kept as part of the word.
        if (n == '\'' || n == '"' || n == '\\' || (quote == 0 && n == ' ')) {
          word += n;
          ++i;
        } else {
          word += c;
        }
      } else if (quote == 0 && (c == ' ' || c == '\t')) {
        break;
      } else if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else if (quote != 0 && c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    }
    // Also reached when a quote is left open, in which case the word runs to the end of the line.
    // A pair of empty quotes gives an empty word, which addHost skips.
    args.push_back(std::move(word));
  }
  return true;
}

// Writes the names as given, without asking SSHNames, so the caller answers for the alias and the
// address.
std::string hostBlockAs(const SSHAccess& s, const std::string& aliasText, const Workstation& ws) {
  return workspaceBlock(aliasText + " " + s.hostname, s, ws);
}

std::string machineHostBlock(const std::string& name, const SSHAccess& s) {
  return machineBlock(name + " " + s.hostname, s);
}

// Takes names that claim has already granted; an empty list would give a Host line without a
// pattern.
std::string workspaceHostBlock(const std::vector<std::string>& names, const SSHAccess& s, const Workstation& ws) {
  return workspaceBlock(joinStrings(names, " "), s, ws);
}

// Compares bytes, letter case included, and must use up the whole name. For "abcb" against "a*b"
// the "b" after the star first meets the second byte; "c" then finds the pattern at its end, the
// star is widened, and the last "b" matches. Going back to the latest star is enough, so no
// recursion is needed.
bool sshPatternMatch(std::string_view s, std::string_view p) {
  // Iterative glob: on a mismatch after a "*", let that "*" take one more byte.
  size_t si = 0, pi = 0, starP = std::string_view::npos, starS = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      ++si;
      ++pi;
    } else if (pi < p.size() && p[pi] == '*') {
      starP = pi++;
      starS = si;
    } else if (starP != std::string_view::npos) {
      pi = starP + 1;
      si = ++starS;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

// With the patterns "*.lab" and "!db.lab", web.lab matches and db.lab does not, whatever their
// order. A bare "*" does not count: "Host *" usually holds general defaults and would rule out
// every alias. Negated patterns alone match nothing.
bool UserSSHHosts::listMatches(const std::vector<std::string>& patterns, std::string_view name) {
  bool positive = false;
  for (const std::string& p : patterns) {
    if (p.empty()) continue;
    if (p[0] == '!') {
      if (sshPatternMatch(name, std::string_view(p).substr(1))) return false;  // a negated match rules the line out
    } else if (p != "*" && sshPatternMatch(name, p)) {
      positive = true;
    }
  }
  return positive;
}

namespace {
// A list split at commas, as ssh reads pattern lists; with lower, lower-cased
// (ssh compares Match host patterns so).
void addPatterns(std::vector<std::string>& into, const std::string& list, bool lower) {
  for (const std::string& p : splitString(list, ',')) {
    if (!p.empty()) into.push_back(lower ? toLowerAscii(p) : p);
  }
}
}  // namespace

void UserSSHHosts::addHost(const std::vector<std::string>& args) {
  // ssh matches each word of a Host line as one pattern: a comma is a
  // character of it like any other (only Match lists are comma-separated).
  std::vector<std::string> line;
  for (const std::string& a : args) {
    if (a.empty()) continue;
    line.push_back(a);
    // Names written out in full are also kept by themselves, for names().
    if (a[0] != '!' && a.find_first_of("*?") == std::string::npos) literal_.insert(a);
  }
  // Patterns stay together by line, because a negated one cancels only the matches of its own
  // line.
  lines_.push_back(std::move(line));
}

void UserSSHHosts::addMatch(const std::vector<std::string>& args) {
  // ssh parts a Match line at "=" as well as at blanks: "host=build-*" and
  // "host = build-*" are "host build-*" to it.
  std::vector<std::string> words;
  for (const std::string& a : args) {
    for (std::string& w : splitString(a, '=')) {
      if (!w.empty()) words.push_back(std::move(w));
    }
  }
  // For "user dev host build-*,ci" this keeps one line with "build-*" and "ci". These patterns are
  // not entered in literal_, so names() does not see them.
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string criterion = toLowerAscii(words[i]);
    if ((criterion == "host" || criterion == "originalhost") && i + 1 < words.size()) {
      std::vector<std::string> line;
      addPatterns(line, words[++i], true);
      lines_.push_back(std::move(line));
    }
  }
}

// The wide test, wildcards included, which claim applies to the short name of a block.
bool UserSSHHosts::matches(std::string_view name) const {
  for (const auto& line : lines_) {
    if (listMatches(line, name)) return true;
  }
  return false;
}

// The narrow test, for host names the service gave: only a Host line that spells the name out
// counts, so a user's wildcard does not cost the block its real host name.
bool UserSSHHosts::names(std::string_view name) const { return literal_.count(std::string(name)) > 0; }

// If one of the three paths cannot be found, the result is empty, as if the user had no hosts of
// their own.
UserSSHHosts userSSHHosts() {
  UserSSHHosts hosts;
  std::string home, user, ours;
  if (homeDir(home) || userSSHConfigPath(user) || generatedSSHConfigPath(ours)) return hosts;
  std::set<std::string> seen;
  collectUserHosts(user, realPathOf(ours), home, 0, seen, hosts);
  return hosts;
}

namespace {

// Guards gHostsFile, the tests' replacement for the system's hosts file.
std::mutex gHostsFileMu;
std::string gHostsFile;

std::string hostsFile() {
  std::lock_guard lk(gHostsFileMu);
  return gHostsFile.empty() ? std::string("/etc/hosts") : gHostsFile;
}

// An address that reaches this computer: 127.0.0.0/8 (in any form the
// resolver reads, 2130706433 and 127.1 too), 0.0.0.0, ::1, :: and those
// IPv4 addresses mapped into IPv6.
bool localAddress(const std::string& text) {
  in_addr a4{};
  if (inet_aton(text.c_str(), &a4) == 1) {
    const uint32_t a = ntohl(a4.s_addr);
    return (a >> 24) == 127 || a == 0;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&a6) || IN6_IS_ADDR_UNSPECIFIED(&a6)) return true;
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    const uint8_t* b = a6.s6_addr;
    return b[12] == 127 || (b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0);
  }
  return false;
}

std::string ownHostName() {
  char buf[256] = {};
  // One byte is held back so that the zeroed buffer still ends in a null byte when a long name is
  // cut.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

void setHostsFileForTests(std::string path) {
  std::lock_guard lk(gHostsFileMu);
  gHostsFile = std::move(path);
}

ResolvableNames::ResolvableNames() : ResolvableNames(hostsFile(), ownHostName()) {}

// Gathers the fixed names for this computer, its own host name and those of the hosts file. Names
// from the file count as local only when their address leads back here.
ResolvableNames::ResolvableNames(const std::string& hostsPath, const std::string& ownName) {
  // What the resolver answers without DNS, before any configuration of ssh.
  for (const char* n : {"localhost", "localhost6", "ip6-localhost", "ip6-loopback", "localhost.localdomain",
                        "localhost6.localdomain6"}) {
    add(n, true);
  }
  if (!ownName.empty()) {
    add(ownName, true);
    // The short form counts too: "box.lan" also enters "box".
    add(ownName.substr(0, ownName.find('.')), true);
  }
  std::string text;
  // Without a readable hosts file the names entered above still hold.
  if (readFile(hostsPath, text)) return;
  for (std::string line : splitString(text, '\n')) {
    line = line.substr(0, line.find('#'));
    std::vector<std::string> fields;
    std::string cur;
    // The added blank closes the last field, which would otherwise need a step after the loop.
    for (char c : line + " ") {
      if (c == ' ' || c == '\t' || c == '\r') {
        if (!cur.empty()) fields.push_back(std::move(cur));
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (fields.empty()) continue;
    // The address first, then its names.
    const bool local = localAddress(fields[0]);
    for (size_t i = 1; i < fields.size(); ++i) add(fields[i], local);
  }
}

// Stores names in lower case and without trailing dots, the form in which has() and thisComputer()
// look them up. local_ is a subset of names_, and a name once entered as local stays so even if
// another line gives it a remote address.
void ResolvableNames::add(std::string_view name, bool local) {
  std::string n = toLowerAscii(name);
  while (!n.empty() && n.back() == '.') n.pop_back();
  if (n.empty()) return;
  // Has to come before the next step, which moves n away.
  if (local) local_.insert(n);
  names_.insert(std::move(n));
}

bool ResolvableNames::has(std::string_view name) const {
  std::string n = toLowerAscii(name);
  if (!n.empty() && n.back() == '.') n.pop_back();
  if (n.empty()) return false;
  // 2130706433, 0x7f000001 and 127.1 are addresses to the resolver.
  in_addr a4;
  if (inet_aton(n.c_str(), &a4) == 1) return true;
  return names_.count(n) > 0;
}

// Narrower than has(), which accepts any IPv4 address: here an address or name counts only when it
// leads to this computer.
bool ResolvableNames::thisComputer(std::string_view name) const {
  std::string n = toLowerAscii(name);
  if (!n.empty() && n.back() == '.') n.pop_back();
  if (n.empty()) return false;
  return localAddress(n) || local_.count(n) > 0;
}

namespace {

// The reasons for refusing a name. claim lists them in this order when a whole block is skipped.
enum class Why { Taken, Resolvable, UserConfig };

}  // namespace

// Reads the user's configuration and the hosts file once; changes made to them during the run are
// not seen.
SSHNames::SSHNames() : SSHNames(userSSHHosts(), ResolvableNames()) {}

SSHNames::SSHNames(UserSSHHosts user, ResolvableNames resolvable)
    : user_(std::move(user)), resolvable_(std::move(resolvable)) {}

// Proposes an alias without reserving it. The name becomes taken when claim grants it.
std::string SSHNames::aliasFor(const Workstation& ws) const { return aliasCandidate(taken_, ws); }

// A second machine called "gpu" becomes "gpu-acme" when its organization is Acme. Without a usable
// organization name the taken name comes back, and claim refuses it.
std::string SSHNames::machineNameFor(const std::string& name, const Workstation& ws) const {
  if (!taken_.count(name) || !ws.org) return name;
  const std::string org = aliasWords(ws.org->name);
  return org.empty() ? name : name + "-" + org;
}

// Decides which names a block gets, reserves them and reports the rest on standard error. names[0]
// is the short name and meets the strict tests, since it must not hide a host the user already
// reaches. The others are the service's host names and fail only if taken, spelled out in a Host
// line of the user's, or, through the proxy, leading to this computer. An empty result means the
// caller must write no block.
std::vector<std::string> SSHNames::claim(const std::vector<std::string>& names, const std::string& what,
                                         bool throughProxy) {
  std::vector<std::string> kept;
  std::vector<std::pair<std::string, Why>> left;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    if (n.empty()) continue;
    if (taken_.count(n)) {
      left.emplace_back(n, Why::Taken);
    } else if (i == 0 ? resolvable_.has(n) : throughProxy && resolvable_.thisComputer(n)) {
      left.emplace_back(n, Why::Resolvable);
    } else if (i == 0 ? user_.matches(n) : user_.names(n)) {
      left.emplace_back(n, Why::UserConfig);
    } else {
      kept.push_back(n);
    }
  }
  // Reserved after the loop, so the names of one call are checked against earlier blocks and not
  // against each other.
  for (const std::string& n : kept) taken_.insert(n);
  if (left.empty()) return kept;
  const std::string subject = errText(what);
  auto reason = [](Why why, const std::string& them) -> std::string {
    switch (why) {
      case Why::Taken:
        return "another block of this file already answers to " + them;
      case Why::Resolvable:
        return them +
               " already leads to a host without any ssh configuration (this computer, or a name of "
               "/etc/hosts), which stays as it is";
      case Why::UserConfig:
        break;
    }
    return "your own ssh configuration already has a Host block for " + them + ", which stays as it is";
  };
  // Nothing is left to reach the host by, so one message covers the whole block instead of one for
  // each name.
  if (kept.empty()) {
    // One line for the block: the names grouped by why, in order.
    std::vector<std::string> clauses;
    for (Why why : {Why::Taken, Why::Resolvable, Why::UserConfig}) {
      std::vector<std::string> these;
      for (const auto& [n, w] : left) {
        if (w == why) these.push_back(n);
      }
      if (!these.empty()) clauses.push_back(reason(why, joinStrings(these, " and ")));
    }
    std::cerr << "skipping " << subject << ": " << joinStrings(clauses, "; ") << "\n";
    return kept;
  }
  // Some names remain, and each message says which ones still work.
  for (const auto& [n, why] : left) {
    std::cerr << "skipping the name " << n << " for " << subject << ": " << reason(why, "it") << "; "
              << joinStrings(kept, " and ") << " reaches it\n";
  }
  return kept;
}

// known_hosts lists a host on port 22 by its bare name and one on another port as
// "[box.lan]:2222". A port of 0 is replaced by the default first, so this key fits the Port line
// of the block.
std::string knownHostsKey(const std::string& host, int64_t port) {
  port = effectivePort(port);
  if (port == 22) return host;
  return "[" + host + "]:" + std::to_string(port);
}

// Empty when the service gave no key; the block is still written, and our file then has no entry
// for that host.
std::string knownHostsLine(const SSHAccess& s) {
  if (s.hostKey.empty()) return {};
  return knownHostsKey(s.hostname, s.port) + " " + s.hostKey + "\n";
}

// Gives the place of the key and does not check that a file is there.
Error privateKeyPath(std::string& out) {
  std::string dir;
  if (Error e = peloraDir(dir)) return e;
  out = joinPath(dir, "id_ed25519");
  return {};
}

// Tests for an entry under that name and does not open it. lstat does not follow links, so a link
// counts whatever it points to.
bool haveLocalKey() {
  std::string path;
  if (privateKeyPath(path)) return false;
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

namespace {

// Whether ssh, reading the user's file, reads ours: an Include line at the
// top level (before the first Host or Match line, under which an Include
// applies only to the hosts they match), not in a comment, one of whose
// words names our file, "~/" standing for the home folder and a relative
// path for one under ~/.ssh, as ssh reads the user's own file.
bool includesOurs(const std::string& text, const std::string& home, const std::string& ours) {
  const std::string real = realPathOf(ours);
  std::string keyword;
  std::vector<std::string> args;
  for (const std::string& line : splitString(text, '\n')) {
    if (!sshConfigLine(line, keyword, args)) continue;
    // From here on an Include would apply only to certain hosts, so nothing further down can
    // count.
    if (keyword == "host" || keyword == "match") return false;
    if (keyword != "include") continue;
    for (std::string p : args) {
      if (hasPrefix(p, "~/")) {
        p = joinPath(home, p.substr(2));
      } else if (!hasPrefix(p, "/")) {
        p = joinPath(joinPath(home, ".ssh"), p);
      }
      glob_t g{};
      bool found = false;
      // Without GLOB_NOCHECK a pattern has to match an existing file. Our file must therefore be
      // on disk before this runs, which is why writeSSHConfig writes it first.
      if (glob(p.c_str(), 0, nullptr, &g) == 0) {
        for (size_t n = 0; n < g.gl_pathc && !found; ++n) found = realPathOf(g.gl_pathv[n]) == real;
      }
      globfree(&g);
      if (found) return true;
    }
  }
  return false;
}

}  // namespace

// Can be run again and again: once the Include line is found, the user's file is left untouched.
// The path is shortened for display and for moved home folders, so /home/u/.pelora/x under /home/u
// becomes ~/.pelora/x.
Error ensureInclude() {
  std::string configPath, home, userPath;
  if (Error e = generatedSSHConfigPath(configPath)) return e;
  if (Error e = homeDir(home)) return e;
  // "~" takes the home folder's place when the path lies under it; a home
  // given with a trailing "/" is the same folder (and "~" + ".pelora" would
  // name no file at all).
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  std::string includePath = configPath;
  // The root folder needs its own case, because home + "/" would be "//" and match no path.
  if (home == "/" && hasPrefix(includePath, "/")) {
    includePath = "~" + includePath;
  } else if (!home.empty() && hasPrefix(includePath, home + "/")) {
    includePath.replace(0, home.size(), "~");
  }
  for (char& c : includePath) {
    if (c == '\\') c = '/';
  }
  const std::string includeLine = "Include " + includePath;
  if (Error e = userSSHConfigPath(userPath)) return e;
  if (Error e = makeDirs(dirName(userPath), 0700)) return e;

  // A linked config is rewritten at its target, keeping the target's mode.
  std::string target = userPath;
  unsigned mode = 0600;
  if (char* real = realpath(userPath.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  struct stat st;
  if (stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

  // The user's own file may be far larger than ours, but no configuration
  // of OpenSSH's runs to tens of mebibytes.
  std::string old;
  const std::string note = "which is no OpenSSH configuration; add the line \"" + includeLine + "\" to it yourself";
  // A missing file is fine and leaves old empty. Any other failure stops here, since writing on
  // would replace the user's configuration with our line alone.
  if (Error e = readFile(target, old, kMaxUserSSHConfig, note); e && !isNotExist(e)) return e;
  if (includesOurs(old, home, configPath)) return {};
  // Goes to the top, because an Include below a Host or Match line would hold only for the hosts
  // that line matches. The user's text follows unchanged.
  std::string text = "# Pelora workspaces. Regenerate with `pelora ssh config`.\n" + includeLine + "\n";
  if (!old.empty()) text += "\n" + old;
  if (Error e = writeFileAtomic(target, text, mode)) return e;
  std::cerr << "Added an Include line to " << userPath << "\n";
  return {};
}

// Appends to config and known in step and returns the number of blocks added. A refused machine is
// reported and skipped without stopping the others.
int appendMachineBlocks(const std::vector<MachineView>& machines, const Workstation& ws, const std::string& label,
                        std::string& config, std::string& known, SSHNames& names) {
  int count = 0;
  for (const MachineView& m : machines) {
    // A machine without an address yet is no error, so it is passed over without a message.
    if (!m.ssh || m.ssh->hostname.empty()) continue;
    std::string why = validMachineName(m.machine.name) ? badAccess(*m.ssh) : "unusable machine name";
    if (!why.empty()) {
      std::cerr << "skipping machine " << quote(m.machine.name) << " of " << errText(label) << ": the service sent an "
                << why << "\n";
      continue;
    }
    const std::string name = names.machineNameFor(m.machine.name, ws);
    // The machine's name comes first, which puts it under claim's strict tests. The address may
    // share a name with this computer, as no proxy is involved.
    std::vector<std::string> patterns =
        names.claim({name, m.ssh->hostname}, "the machine " + m.machine.name + " of " + label);
    if (patterns.empty()) continue;
    config += machineBlock(joinStrings(patterns, " "), *m.ssh);
    known += knownHostsLine(*m.ssh);
    ++count;
  }
  return count;
}

// Builds both files in memory and writes them at the end, so a failed workspace list leaves the
// old files as they were. Trouble with a single workspace is reported and does not end the run.
Error writeSSHConfig(const Context& ctx) {
  std::vector<Workstation> list;
  if (Error e = listWorkstations(ctx, list)) return e;
  std::string configPath;
  if (Error e = generatedSSHConfigPath(configPath)) return e;
  const std::string knownPath = joinPath(dirName(configPath), "known_hosts");
  // Read before anything is written, since the same paths are replaced below.
  const std::map<std::string, OldGroup> old = readOldConfig(configPath);
  const std::vector<std::string> oldKnown = readLines(knownPath);

  std::string config = kGeneratedConfigHeader;
  std::string known;
  // One object for the whole run: on a clash the workspace listed first gets the plain name.
  SSHNames names;
  int count = 0;
  bool failed = false;
  for (const Workstation& ws : list) {
    const std::string label = errText(displayName(ws));
    // Checked before the id is used in a request or in a ProxyCommand line.
    if (!validWorkspaceID(ws.id)) {
      std::cerr << "skipping " << label << ": the service sent an unusable workspace id " << quote(ws.id) << "\n";
      continue;
    }
    auto oldGroup = old.find(ws.id);
    WorkstationView view;
    // A fetch that fails may be a passing fault, so the workspace and its machines keep their old
    // blocks instead of vanishing from the configuration.
    if (Error e = getWorkstation(ctx, ws, view)) {
      std::cerr << "skipping " << label << ": " << errText(e.text()) << "\n";
      failed = true;
      if (oldGroup != old.end()) {
        count += keepOld(oldGroup->second.workspace, oldKnown, label, names, config, known);
        count += keepOld(oldGroup->second.machines, oldKnown, label, names, config, known);
      }
      continue;
    }
    // Without an address there is no block, and the workspace's machines are not asked for either.
    if (!view.runtime || !view.runtime->ssh || view.runtime->ssh->hostname.empty()) continue;
    const SSHAccess& access = *view.runtime->ssh;
    if (std::string why = badAccess(access); !why.empty()) {
      std::cerr << "skipping " << label << ": the service sent an " << why << "\n";
      continue;
    }
    const std::string a = names.aliasFor(ws);
    // An empty alias passes, because claim skips it and the block can still answer to its host
    // name.
    if (!a.empty() && !validAlias(a)) {
      std::cerr << "skipping " << label << ": its alias " << quote(a) << " cannot be a host name\n";
      continue;
    }
    if (std::vector<std::string> patterns = names.claim({a, access.hostname}, "the workspace " + label, true);
        !patterns.empty()) {
      config += workspaceHostBlock(patterns, access, ws);
      known += knownHostsLine(access);
      ++count;
    }

    std::vector<MachineView> machines;
    // The workspace's block is already written from fresh data at this point, so only the machines
    // fall back on their old blocks.
    if (Error e = listMachinesOf(ctx, ws, machines)) {
      std::cerr << "skipping the machines of " << label << ": " << errText(e.text()) << "\n";
      failed = true;
      if (oldGroup != old.end()) count += keepOld(oldGroup->second.machines, oldKnown, label, names, config, known);
      continue;
    }
    count += appendMachineBlocks(machines, ws, label, config, known, names);
  }

  // The order counts: the folder first, then the two files, and the Include line last, since
  // ensureInclude looks for our file on disk.
  if (Error e = makeDirs(dirName(configPath), 0700)) return e;
  if (Error e = writeFileAtomic(configPath, config, 0600)) return e;
  if (Error e = writeFileAtomic(knownPath, known, 0600)) return e;
  if (Error e = ensureInclude()) return e;
  if (count == 1) {
    std::cerr << "Wrote 1 workspace to " << configPath << "\n";
  } else if (count >= 2) {
    std::cerr << "Wrote " << count << " workspaces to " << configPath << "\n";
  } else if (!failed) {
    // Said only when no request failed; after a failure the messages above have already told why.
    std::cerr << "No workspaces with a hostname yet. Nothing to write.\n";
  }
  return {};
}

// Compares whole words exactly, with no wildcards and with "Host" in this spelling, as the
// generated file has it. An unreadable file knows no host.
bool sshConfigKnows(const std::string& path, const std::string& host) {
  std::string text;
  if (readFile(path, text)) return false;
  for (const std::string& line : splitString(text, '\n')) {
    std::vector<std::string> fields;
    std::string cur;
    for (char c : line) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
        if (!cur.empty()) fields.push_back(std::move(cur));
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) fields.push_back(std::move(cur));
    if (fields.size() < 2 || fields[0] != "Host") continue;
    for (size_t i = 1; i < fields.size(); ++i) {
      if (fields[i] == host) return true;
    }
  }
  return false;
}

// Remembers the first name of the latest Host line and returns it when the ProxyCommand line below
// names the workspace. The blank before "ssh" and the closing " %p" make the id match as a whole,
// so "ab" is not found in "abc". Empty when there is no such block.
std::string sshConfigWorkspaceHost(const std::string& path, const std::string& workspaceID) {
  std::string text;
  if (readFile(path, text)) return {};
  std::string first;
  for (const std::string& line : splitString(text, '\n')) {
    if (hasPrefix(line, "Host ")) {
      std::vector<std::string> words;
      for (std::string& w : splitString(line.substr(5), ' ')) {
        if (!w.empty()) words.push_back(std::move(w));
      }
      first = words.empty() ? std::string() : words[0];
    } else if (hasPrefix(line, "  ProxyCommand ") && hasSuffix(line, " ssh proxy " + workspaceID + " %p")) {
      return first;
    }
  }
  return {};
}

// Finds a host name that ssh can be called with for a machine, refreshing the configuration at
// most once. No error with an empty out means that even the refresh brought no usable address, so
// the caller has to test both.
Error machineSSHDestination(const Context& ctx, const std::string& configPath, const Workstation& ws,
                            const MachineView& m, std::string& out, Error (*refresh)(const Context&)) {
  // The name must be well formed and have a block in the file, or ssh would connect without our
  // user, port and key. A leading "-" would be read as an option.
  auto usable = [&configPath](const std::string& host) {
    return validSSHHostName(host) && !hasPrefix(host, "-") && sshConfigKnows(configPath, host);
  };
  out = m.ssh ? m.ssh->hostname : std::string();
  if (usable(out)) return {};
  if (Error e = refresh(ctx)) {
    out.clear();
    return e;
  }
  // The refresh rewrote the file, and the address in m may be older than that, so the machine is
  // looked up again by name. If it is not found, the old address gets a second try.
  if (auto fresh = machineNamed(ctx, m.machine.name, ws); fresh && fresh->ssh) out = fresh->ssh->hostname;
  if (!usable(out)) out.clear();
  return {};
}

Error listMachinesOf(const Context& ctx, const Workstation& ws, std::vector<MachineView>& out) {
  MachineList list;
  if (Error e = listMachines(ctx, ws, list)) return e;
  out = std::move(list.machines);
  return {};
}

// Keeps a message on one line and short. Up to 48 bytes pass in full; a 60-byte key is cut to its
// first 47 bytes and an ellipsis.
std::string shorten(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\n') c = ' ';
  }
  if (out.size() > 48) return out.substr(0, 47) + "…";
  return out;
}

namespace {
// Words after the command are accepted and ignored.
Error sshConfigCommand(const Context& ctx, const std::vector<std::string>&) { return writeSSHConfig(ctx); }
const CommandRegistration kSSHConfig("ssh config", sshConfigCommand);
}  // namespace

}  // namespace pelora::cli
