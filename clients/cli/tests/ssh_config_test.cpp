// The generated OpenSSH files against the fake service: aliases, blocks,
// known_hosts keys, the ProxyCommand word, values that must not reach the
// files, a service error that keeps the previous blocks, and the user's own
// config rewritten safely.
#include "cli/ssh_config.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/mcp/tools.h"
#include "cli/text.h"
#include "helpers.h"

namespace pelora::cli {
namespace {

using nlohmann::json;

using test::slurp;

Workstation ws(std::string name, std::string slug, std::string org = {}) {
  Workstation w;
  w.id = "ws-" + slug;
  w.name = std::move(name);
  w.slug = std::move(slug);
  if (!org.empty()) w.org = WorkspaceOrg{"org-" + org, org, "owner"};
  return w;
}

TEST(SSHAlias, RulesAndUniqueness) {
  EXPECT_EQ("render--node", alias(ws("  -Render  Node-  ", "r")));
  EXPECT_EQ("slug1", alias(ws("!!!", "slug1")));
  EXPECT_EQ("café-über", alias(ws("Café Über", "c")));
  // No dot ever: a name with one could be a real host's.
  EXPECT_EQ("a-b-c", alias(ws("A.b_c\t!", "x")));
  EXPECT_EQ("github-com", alias(ws("github.com.", "g")));
  EXPECT_EQ("my-slug", alias(ws("!!!", "my.slug")));

  std::set<std::string> taken;
  EXPECT_EQ("my-box", uniqueAlias(taken, ws("My Box", "s1", "Studio")));
  EXPECT_EQ("my-box-studio", uniqueAlias(taken, ws("my_box", "s2", "Studio")));
  std::set<std::string> lab;
  EXPECT_EQ("gpu", uniqueAlias(lab, ws("GPU", "g1", "Lab")));
  EXPECT_EQ("gpu-lab", uniqueAlias(lab, ws("GPU", "g2", "Lab")));
  EXPECT_EQ("g3", uniqueAlias(lab, ws("GPU", "g3", "Lab")));
}

// Which names a user's Host or Match line takes, as ssh decides it.
TEST(SSHUserHosts, MatchedAsSSHMatches) {
  struct Row {
    const char* line;  // the arguments after Host (or after Match)
    bool match;
    const char* name;
    bool taken;
  };
  const Row rows[] = {
      {"build-*", false, "build-farm", true},
      {"build-*", false, "builder", false},
      {"tr?in", false, "train", true},
      {"*", false, "train", false},  // defaults for every host take none over
      {"* !train", false, "box", false},
      {"b* !box", false, "box", false},  // a negated match rules the line out
      {"b* !box", false, "bob", true},
      {"TRAIN", false, "train", false},  // ssh compares Host patterns case and all
      // ssh parts a Host line at blanks only: a comma is part of the pattern.
      {"one two,train", false, "train", false},
      {"box,train", false, "box", false},
      {"box,train", false, "box,train", true},
      {"host train,other", true, "train", true},
      {"host *", true, "train", false},
      {"user me host TR*", true, "train", true},  // Match host patterns are lower-cased
      {"host=train", true, "train", true},        // ssh splits a Match line at "=" too
      {"user = me Host = b*,TR*", true, "train", true},
      {"originalhost x*,!xy", true, "xz", true},
      {"originalhost x*,!xy", true, "xy", false},
      {"exec true", true, "train", false},
      {"all", true, "train", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.line) + " / " + r.name);
    std::vector<std::string> args;
    for (const std::string& w : splitString(r.line, ' ')) args.push_back(w);
    UserSSHHosts hosts;
    r.match ? hosts.addMatch(args) : hosts.addHost(args);
    EXPECT_EQ(r.taken, hosts.matches(r.name));
  }
  EXPECT_TRUE(sshPatternMatch("a-long-name", "a*n*e"));
  EXPECT_FALSE(sshPatternMatch("a-long-nam", "a*n*e"));
}

// Lines as ssh's reader splits them: blanks only, quotes and backslashes,
// and a word that begins with "#" ends the line.
TEST(SSHConfigLines, SplitAsSSHSplitsThem) {
  struct Row {
    const char* line;
    const char* keyword;  // nullptr: no keyword (blank or comment)
    std::vector<std::string> args;
  };
  const Row rows[] = {
      {"Host x # comment", "host", {"x"}},
      {"Host myws,my laptop", "host", {"myws,my", "laptop"}},
      {"  HOST=a\tb  ", "host", {"a", "b"}},
      {"Host a#b c", "host", {"a#b", "c"}},
      {"Host \"a b\" 'c d' e\\ f", "host", {"a b", "c d", "e f"}},
      {"Include = ~/.pelora/ssh_config", "include", {"~/.pelora/ssh_config"}},
      {"# Include ~/.pelora/ssh_config", nullptr, {}},
      {"   ", nullptr, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    std::string keyword;
    std::vector<std::string> args;
    ASSERT_EQ(r.keyword != nullptr, sshConfigLine(r.line, keyword, args));
    if (!r.keyword) continue;
    EXPECT_EQ(r.keyword, keyword);
    EXPECT_EQ(r.args, args);
  }
}

// The names the resolver answers without any configuration.
TEST(SSHResolvableNames, LoopbackHostsFileOwnNameAndNumbers) {
  test::TempHome home;
  const std::string hosts = home.path() + "/hosts";
  std::ofstream(hosts) << "127.0.0.1 localhost\n10.1.2.3\tBuild-Server build-server.lan # the farm\n# 10.9.9.9 gone\n";
  ResolvableNames names(hosts, "Desk.example.org");
  for (const char* yes :
       {"localhost", "LocalHost", "localhost.", "localhost6", "ip6-localhost", "ip6-loopback", "build-server",
        "build-server.lan", "desk", "desk.example.org", "2130706433", "0x7f000001", "127.1"}) {
    EXPECT_TRUE(names.has(yes)) << yes;
  }
  for (const char* no : {"gone", "box", "the", "farm", "desk-1", ""}) EXPECT_FALSE(names.has(no)) << no;
  // This computer itself: the loopback names and addresses, its own name,
  // and a name /etc/hosts gives a loopback address; not another host.
  for (const char* yes : {"localhost", "LocalHost.", "ip6-loopback", "desk", "Desk.example.org", "127.0.0.2",
                          "2130706433", "0.0.0.0", "::1", "::", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(names.thisComputer(yes)) << yes;
  }
  for (const char* no : {"build-server", "build-server.lan", "10.1.2.3", "203.0.113.7", "2001:db8::1", "box", ""}) {
    EXPECT_FALSE(names.thisComputer(no)) << no;
  }
}

TEST(SSHKnownHosts, KeyIsWhatOpenSSHLooksUp) {
  SSHAccess a{"box.example", 22, "", "ssh-ed25519 AAAA"};
  EXPECT_EQ("box.example ssh-ed25519 AAAA\n", knownHostsLine(a));
  a.port = 0;  // not given: the block's 48022
  EXPECT_EQ("[box.example]:48022 ssh-ed25519 AAAA\n", knownHostsLine(a));
  a.port = 2222;
  EXPECT_EQ("[box.example]:2222 ssh-ed25519 AAAA\n", knownHostsLine(a));
  a.hostKey.clear();
  EXPECT_EQ("", knownHostsLine(a));
}

TEST(SSHProxyCommand, PathIsOneShellWordWithPercentDoubled) {
  setProgramPathForTests("/opt/my tools/100%/it's/pelora");
  Workstation w = ws("Box", "box");
  SSHAccess a{"box.example", 0, "", ""};
  std::string block = hostBlockAs(a, "box", w);
  setProgramPathForTests("");
  EXPECT_NE(std::string::npos, block.find("  ProxyCommand '/opt/my tools/100%%/it'\\''s/pelora' ssh proxy ws-box %p\n"))
      << block;
  EXPECT_EQ(0u, block.find("Host box box.example\n  HostName box.example\n  User pelora\n  Port 48022\n"));
}

TEST(SSHValues, Grammar) {
  EXPECT_TRUE(validSSHHostName("a-1.example.com"));
  EXPECT_TRUE(validSSHHostName("203.0.113.7"));
  EXPECT_TRUE(validSSHHostName("2001:db8::1"));
  for (const char* bad : {"", "-x.example", "a b", "a\nb", "a*", "a%h", "x;y", "a..b", "host_name"}) {
    EXPECT_FALSE(validSSHHostName(bad)) << bad;
  }
  EXPECT_TRUE(validHostKey("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGZh=="));
  EXPECT_FALSE(validHostKey("ssh-ed25519 AAAA comment"));
  EXPECT_FALSE(validHostKey("ssh-ed25519"));
  EXPECT_FALSE(validMachineName("-train"));
  EXPECT_FALSE(validMachineName("Train"));
  EXPECT_FALSE(validSSHPort(70000));
  EXPECT_FALSE(validSSHPort(-1));
}

class SSHConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    world.signIn();
    config = home.path() + "/.pelora/ssh_config";
    known = home.path() + "/.pelora/known_hosts";
  }
  // One workspace with one machine; the test then spoils a value.
  void seed(const std::function<void(json& ws, json& access, json& machine)>& spoil, const std::string& name = "Box") {
    world.service().WithState([&](json& s) {
      json wsObj = {{"id", "ws-box"},        {"name", name},           {"slug", "box"},
                    {"status", "running"},   {"region", "us-east-1"},  {"org_id", "org-acme"},
                    {"user_id", "user-ada"}, {"access", json::array()}};
      json access = {{"hostname", "box.ssh.example"},
                     {"port", 2222},
                     {"user", "pelora"},
                     {"host_key", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGZha2U"}};
      json machine = {{"machine", {{"id", "m-1"}, {"name", "train"}, {"status", "running"}}},
                      {"ssh",
                       {{"hostname", "train.box.ssh.example"},
                        {"port", 2223},
                        {"user", "pelora"},
                        {"host_key", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIG1hY2g"}}}};
      spoil(wsObj, access, machine);
      s["workstations"] = json::array({wsObj});
      s["details"] = json::object();
      s["details"][wsObj["id"].get<std::string>()] = {
          {"runtime", {{"phase", "running"}, {"node_ip", "127.0.0.1"}, {"ssh", access}}}};
      s["machines"] = json::object();
      s["machines"][wsObj["id"].get<std::string>()] = json::array({machine});
    });
  }
  struct Machine {
    std::string name, host;
  };
  struct Space {
    std::string id, name, slug, host;
    std::vector<Machine> machines;
  };
  // Several workspaces of the organization Acme Studio, each with its machines.
  void seedMany(const std::vector<Space>& spaces) {
    world.service().WithState([&](json& s) {
      s["workstations"] = json::array();
      s["details"] = json::object();
      s["machines"] = json::object();
      for (const Space& sp : spaces) {
        s["workstations"].push_back({{"id", sp.id},
                                     {"name", sp.name},
                                     {"slug", sp.slug},
                                     {"status", "running"},
                                     {"region", "us-east-1"},
                                     {"org_id", "org-acme"},
                                     {"user_id", "user-ada"},
                                     {"access", json::array()}});
        s["details"][sp.id] = {{"runtime",
                                {{"phase", "running"},
                                 {"node_ip", "127.0.0.1"},
                                 {"ssh", {{"hostname", sp.host}, {"port", 2222}, {"user", "pelora"}}}}}};
        json ms = json::array();
        for (const Machine& m : sp.machines) {
          ms.push_back({{"machine", {{"id", "m-" + m.name}, {"name", m.name}, {"status", "running"}}},
                        {"ssh", {{"hostname", m.host}, {"port", 2223}, {"user", "pelora"}}}});
        }
        s["machines"][sp.id] = ms;
      }
    });
  }
  // What the real ssh makes of a host with the user's ~/.ssh/config (which
  // includes ours), whose "~" it reads as the account's home rather than
  // $HOME: the same file with the home spelt out. The hostname it connects
  // to, and "+proxy <id>" when a ProxyCommand of ours runs.
  std::string sshSees(const std::string& host) {
    std::string userText = slurp(home.path() + "/.ssh/config");
    for (size_t at; (at = userText.find("~/")) != std::string::npos;) userText.replace(at, 1, home.path());
    const std::string resolved = home.path() + "/resolved_config";
    std::ofstream(resolved, std::ios::trunc) << userText;
    ProcessOptions o;
    o.argv = {"ssh", "-F", resolved, "-G", "--", host};
    o.out = o.err = ProcessOptions::Stream::Pipe;
    RunResult r;
    EXPECT_FALSE(runProcess(Context(), o, "", r)) << r.err;
    std::string seen;
    for (const std::string& line : splitString(r.out, '\n')) {
      if (hasPrefix(line, "hostname ")) seen = line.substr(9) + seen;
      if (hasPrefix(line, "proxycommand ")) {
        const size_t at = line.find(" ssh proxy ");
        seen += " +proxy " + (at == std::string::npos ? line : line.substr(at + 11, line.find(' ', at + 11) - at - 11));
      }
    }
    return seen;
  }
  // Every Host pattern of the generated file.
  std::set<std::string> patterns() {
    std::set<std::string> out;
    for (const std::string& line : splitString(slurp(config), '\n')) {
      if (!hasPrefix(line, "Host ")) continue;
      for (const std::string& w : splitString(line.substr(5), ' ')) out.insert(w);
    }
    return out;
  }
  std::string run() {
    ::testing::internal::CaptureStderr();
    Error e = writeSSHConfig(Context());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(e) << e.text();
    return err;
  }

  test::TempHome home;
  test::FakeWorld world;
  std::string config, known;
};

// Only the options the writer means, with one word each where one is meant.
void expectOnlyOurOptions(const std::string& text) {
  for (const std::string& line : splitString(text, '\n')) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string w; in >> w;) f.push_back(w);
    if (f[0] == "Host") {
      EXPECT_EQ(3u, f.size()) << line;
      continue;
    }
    ASSERT_TRUE(hasPrefix(line, "  ")) << line;
    static const std::set<std::string> kOurs = {"HostName",           "User",         "Port",
                                                "UserKnownHostsFile", "IdentityFile", "ProxyCommand"};
    EXPECT_TRUE(kOurs.count(f[0])) << line;
    if (f[0] == "HostName" || f[0] == "User" || f[0] == "Port") {
      EXPECT_EQ(2u, f.size()) << line;
    }
  }
}

TEST_F(SSHConfigFiles, WritesBlocksKnownHostsAndInclude) {
  seed([](json&, json&, json&) {});
  std::string err = run();
  EXPECT_NE(std::string::npos, err.find("Wrote 2 workspaces to " + config)) << err;
  EXPECT_NE(std::string::npos, err.find("Added an Include line to " + home.path() + "/.ssh/config"));
  std::string text = slurp(config);
  EXPECT_NE(std::string::npos,
            text.find("Host box box.ssh.example\n  HostName box.ssh.example\n  User pelora\n  Port 2222\n"));
  EXPECT_NE(std::string::npos, text.find("Host train train.box.ssh.example\n"));
  expectOnlyOurOptions(text);
  EXPECT_EQ(
      "[box.ssh.example]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGZha2U\n"
      "[train.box.ssh.example]:2223 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIG1hY2g\n",
      slurp(known));
  struct stat st;
  ASSERT_EQ(0, stat(config.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ("# Pelora workspaces. Regenerate with `pelora ssh config`.\nInclude ~/.pelora/ssh_config\n",
            slurp(home.path() + "/.ssh/config"));
}

// Each value the service sends, spoiled with what would add an option, a
// host pattern or a shell command: the block is skipped with a line, and
// nothing of the value reaches the files.
TEST_F(SSHConfigFiles, InjectedValuesNeverReachTheFiles) {
  const std::vector<std::string> poison = {"x\n  ProxyCommand touch /tmp/pwned",
                                           "x ProxyCommand=evil",
                                           "*",
                                           "-oProxyCommand=evil",
                                           "$(touch /tmp/pwned)",
                                           "x;touch /tmp/pwned",
                                           "x\r\nHost *"};
  struct Spot {
    const char* what;
    std::function<void(json&, json&, json&, const std::string&)> put;
    bool workspaceSkipped;
  };
  const std::vector<Spot> spots = {
      {"workspace host name", [](json&, json& a, json&, const std::string& v) { a["hostname"] = v; }, true},
      {"workspace user", [](json&, json& a, json&, const std::string& v) { a["user"] = v; }, true},
      {"workspace host key", [](json&, json& a, json&, const std::string& v) { a["host_key"] = "ssh-ed25519 " + v; },
       true},
      {"workspace id", [](json& w, json&, json&, const std::string& v) { w["id"] = v; }, true},
      {"machine name", [](json&, json&, json& m, const std::string& v) { m["machine"]["name"] = v; }, false},
      {"machine host name", [](json&, json&, json& m, const std::string& v) { m["ssh"]["hostname"] = v; }, false},
      {"machine user", [](json&, json&, json& m, const std::string& v) { m["ssh"]["user"] = v; }, false},
  };
  for (const Spot& spot : spots) {
    for (const std::string& v : poison) {
      SCOPED_TRACE(std::string(spot.what) + " = " + quote(v));
      seed([&](json& w, json& a, json& m) { spot.put(w, a, m, v); });
      std::string err = run();
      EXPECT_NE(std::string::npos, err.find("skipping")) << err;
      std::string text = slurp(config), keys = slurp(known);
      expectOnlyOurOptions(text);
      EXPECT_EQ(std::string::npos, text.find("evil"));
      EXPECT_EQ(std::string::npos, text.find("pwned"));
      EXPECT_EQ(std::string::npos, text.find("Host *"));
      EXPECT_EQ(std::string::npos, keys.find("pwned"));
      EXPECT_EQ(spot.workspaceSkipped, text.find("Host box ") == std::string::npos) << text;
      for (const std::string& l : splitString(keys, '\n')) {
        if (!l.empty()) {
          EXPECT_TRUE(validHostKey(l.substr(l.find(' ') + 1))) << l;
        }
      }
    }
  }
  // Ports out of range are skipped too.
  seed([](json&, json& a, json&) { a["port"] = 70000; });
  EXPECT_NE(std::string::npos, run().find("skipping Box: the service sent an unusable port 70000"));
  EXPECT_EQ(std::string::npos, slurp(config).find("Host box "));
}

TEST_F(SSHConfigFiles, ServiceErrorKeepsPreviousBlocks) {
  seed([](json&, json&, json&) {});
  run();
  const std::string before = slurp(config), keysBefore = slurp(known);
  testing::Failure f;
  f.status = 503;
  f.body = R"({"error":"try later"})";
  f.method = "GET";
  f.path_prefix = "/v1/workstations/ws-box";
  world.service().AddFailure(f);
  std::string err = run();
  EXPECT_NE(std::string::npos, err.find("skipping Box: ")) << err;
  EXPECT_EQ(std::string::npos, err.find("No workspaces with a hostname yet"));
  EXPECT_EQ(before, slurp(config));
  EXPECT_EQ(keysBefore, slurp(known));

  // A failed machine list keeps the machines' blocks under a fresh workspace block.
  world.service().ClearFailures();
  f.path_prefix = "/v1/workspaces/ws-box/machines";
  world.service().AddFailure(f);
  err = run();
  EXPECT_NE(std::string::npos, err.find("skipping the machines of Box: ")) << err;
  EXPECT_EQ(before, slurp(config));
}

TEST_F(SSHConfigFiles, NothingReachableSaysSoAndEmptiesFiles) {
  world.service().WithState([](json& s) { s["workstations"] = json::array(); });
  std::string err = run();
  EXPECT_NE(std::string::npos, err.find("No workspaces with a hostname yet. Nothing to write.")) << err;
  EXPECT_EQ("", slurp(known));
}

TEST_F(SSHConfigFiles, LinkedUserConfigIsRewrittenAtItsTargetKeepingItsMode) {
  seed([](json&, json&, json&) {});
  std::filesystem::create_directories(home.path() + "/dotfiles");
  std::filesystem::create_directories(home.path() + "/.ssh");
  const std::string target = home.path() + "/dotfiles/ssh_config";
  std::ofstream(target) << "Host mine\n  User me\n";
  chmod(target.c_str(), 0640);
  ASSERT_EQ(0, symlink(target.c_str(), (home.path() + "/.ssh/config").c_str()));
  run();
  EXPECT_TRUE(std::filesystem::is_symlink(home.path() + "/.ssh/config"));
  EXPECT_EQ(
      "# Pelora workspaces. Regenerate with `pelora ssh config`.\nInclude ~/.pelora/ssh_config\n\nHost mine\n  User "
      "me\n",
      slurp(target));
  struct stat st;
  ASSERT_EQ(0, stat(target.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 0777);
  // Already included: untouched, no message.
  EXPECT_EQ(std::string::npos, run().find("Added an Include"));
}

// The user's own ~/.ssh/config (and what it includes) already has a Host
// block for a name a block of ours would carry: ours, included at the top,
// would take it over. The name is left out with a line saying so, and the
// real ssh resolves the user's host as the user wrote it.
TEST_F(SSHConfigFiles, HostsOfTheUsersOwnConfigStayTheirs) {
  struct Row {
    const char* name;
    std::string userConfig;
    std::map<std::string, std::string> included;  // files under ~/.ssh
    std::string workspaceHost, machineHost;       // Host lines written ("" none)
    std::string said;                             // on standard error ("" nothing skipped)
    std::map<std::string, std::string> resolves;  // host → the HostName ssh uses
    std::string workspaceName = "Box";
  };
  const Row rows[] = {
      {"a machine named like the user's alias",
       "Host train\n  HostName my-train.example\n",
       {},
       "Host box box.ssh.example\n",
       "Host train.box.ssh.example\n",
       "skipping the name train for the machine train of Box: your own ssh configuration already has a Host block for "
       "it, which stays as it is; train.box.ssh.example reaches it\n",
       {{"train", "my-train.example"}, {"train.box.ssh.example", "train.box.ssh.example"}, {"box", "box.ssh.example"}}},
      {"a workspace alias named in an included file",
       "Include config.d/*\n",
       {{"config.d/work", "Host=other box\n  HostName my-box.example\n"}},
       "Host box.ssh.example\n",
       "Host train train.box.ssh.example\n",
       "skipping the name box for the workspace Box:",
       {{"box", "my-box.example"}, {"train", "train.box.ssh.example"}}},
      // Files that include themselves and each other are each read once
      // (ssh itself refuses such a file, so it is not asked here).
      {"includes that loop",
       "Include config.d/*\n",
       {{"config.d/work", "Host train\nInclude ~/.ssh/config ~/.ssh/config.d/*\n"},
        {"config.d/more", "Include ~/.ssh/config.d/* config\n"}},
       "Host box box.ssh.example\n",
       "Host train.box.ssh.example\n",
       "skipping the name train for the machine train of Box:",
       {}},
      {"every name of the workspace's block",
       "Host box \"box.ssh.example\"\n  HostName mine.example\n",
       {},
       "",
       "Host train train.box.ssh.example\n",
       "skipping the workspace Box: your own ssh configuration already has a Host block for box and box.ssh.example, "
       "which stays as it is\n",
       {{"box", "mine.example"}, {"box.ssh.example", "mine.example"}}},
      // ssh's own matching decides: b* takes box; !train rules the line
      // out for train; TRAIN is another name than train to ssh.
      {"patterns as ssh matches them",
       "Host * !train tr?in b* TRAIN\n  ServerAliveInterval 30\n",
       {},
       "Host box.ssh.example\n",
       "Host train train.box.ssh.example\n",
       "skipping the name box for the workspace Box: your own ssh configuration already has a Host block for it",
       {{"train", "train.box.ssh.example"}, {"box", "box"}}},
      // A workspace any member may name github.com: ssh to the real host
      // stays the real host's.
      {"a workspace named like a real host",
       "",
       {},
       "Host github-com box.ssh.example\n",
       "Host train train.box.ssh.example\n",
       "",
       {{"github.com", "github.com"}, {"github-com", "box.ssh.example"}},
       "github.com"},
      {"a workspace under the user's wildcard block",
       "Host build-*\n  HostName gateway.example\n",
       {},
       "Host box.ssh.example\n",
       "Host train train.box.ssh.example\n",
       "skipping the name build-farm for the workspace Build Farm: your own ssh configuration already has a Host "
       "block for it, which stays as it is; box.ssh.example reaches it\n",
       {{"build-farm", "gateway.example"}, {"box.ssh.example", "box.ssh.example"}},
       "Build Farm"},
      {"a machine under the user's Match host",
       "Match host other,tr*\n  HostName matched.example\n",
       {},
       "Host box box.ssh.example\n",
       "Host train.box.ssh.example\n",
       "skipping the name train for the machine train of Box:",
       {{"train", "matched.example"}, {"box", "box.ssh.example"}}},
      {"a machine under the user's Match host=",
       "Match Host=other,tr*\n  HostName matched.example\n",
       {},
       "Host box box.ssh.example\n",
       "Host train.box.ssh.example\n",
       "skipping the name train for the machine train of Box:",
       {{"train", "matched.example"}, {"box", "box.ssh.example"}}},
      // ssh parts Host patterns at blanks only and ends the line at a word
      // that begins with "#": box, train and laptop-less names stay ours.
      {"comma and comment Host lines",
       "Host box,train laptop # box train\n  HostName mine.example\n",
       {},
       "Host box box.ssh.example\n",
       "Host train train.box.ssh.example\n",
       "",
       {{"box", "box.ssh.example"}, {"train", "train.box.ssh.example"}, {"laptop", "mine.example"}}},
      // Defaults for every host take nothing over: every block stays.
      {"the user's Host * block",
       "Host *\n  ServerAliveInterval 30\n  HostName everything.example\n",
       {},
       "Host box box.ssh.example\n",
       "Host train train.box.ssh.example\n",
       "",
       {{"box", "box.ssh.example"}, {"train", "train.box.ssh.example"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(home.path() + "/.ssh");
    std::filesystem::create_directories(home.path() + "/.ssh/config.d");
    std::ofstream(home.path() + "/.ssh/config") << row.userConfig;
    for (const auto& [file, text] : row.included) std::ofstream(home.path() + "/.ssh/" + file) << text;
    seed([](json&, json&, json&) {}, row.workspaceName);
    // The second run reads the Include line the first one added: our own
    // file is no host of the user's.
    for (int pass = 0; pass < 2; ++pass) {
      const std::string err = run();
      const std::string text = slurp(config);
      if (row.said.empty()) {
        EXPECT_EQ(std::string::npos, err.find("skipping")) << err;
      } else {
        EXPECT_NE(std::string::npos, err.find(row.said)) << err;
      }
      EXPECT_EQ(!row.workspaceHost.empty(), text.find("ProxyCommand") != std::string::npos) << text;
      if (!row.workspaceHost.empty()) {
        EXPECT_NE(std::string::npos, text.find(row.workspaceHost)) << text;
      }
      EXPECT_NE(std::string::npos, text.find(row.machineHost)) << text;
    }
    // What the real ssh makes of the user's file, whose "~" it reads as the
    // account's home rather than $HOME: the same file with the path spelt out.
    std::string userText = slurp(home.path() + "/.ssh/config");
    for (size_t at; (at = userText.find("~/")) != std::string::npos;) userText.replace(at, 1, home.path());
    for (size_t at; (at = userText.find("Include config.d")) != std::string::npos;)
      userText.replace(at, 16, "Include " + home.path() + "/.ssh/config.d");
    const std::string resolved = home.path() + "/resolved_config";
    std::ofstream(resolved) << userText;
    for (const auto& [host, hostName] : row.resolves) {
      ProcessOptions o;
      o.argv = {"ssh", "-F", resolved, "-G", "--", host};
      o.out = o.err = ProcessOptions::Stream::Pipe;
      RunResult r;
      ASSERT_FALSE(runProcess(Context(), o, "", r)) << r.err;
      EXPECT_NE(std::string::npos, r.out.find("\nhostname " + hostName + "\n")) << host << ":\n" << r.out;
    }
  }
}

// A name any member gives a workspace or machine that already leads to a
// host without any ssh configuration (localhost, a name of /etc/hosts, this
// computer's own name, a number the resolver reads as an address): a block
// of ours for it, included first, would send `ssh localhost` (and git, rsync)
// through our proxy to the workspace, its key accepted unasked. The name is
// left out; the block still answers at the service's host name.
TEST_F(SSHConfigFiles, NamesThatLeadToARealHostAreLeftOut) {
  const std::string hosts = home.path() + "/hosts";
  std::ofstream(hosts) << "127.0.0.1 localhost\n10.1.2.3 build-server\n";
  setHostsFileForTests(hosts);
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  const std::string own = toLowerAscii(std::string(buf).substr(0, std::string(buf).find('.')));
  std::vector<std::string> wsNames = {"localhost", "LocalHost", "build-server", "2130706433"};
  std::vector<std::string> machineNames = {"localhost", "build-server"};
  if (validMachineName(own)) {
    wsNames.push_back(own);
    machineNames.push_back(own);
  }
  std::vector<Space> spaces;
  for (size_t i = 0; i < wsNames.size(); ++i) {
    spaces.push_back(
        {"ws-" + std::to_string(i), wsNames[i], "s" + std::to_string(i), "w" + std::to_string(i) + ".ssh.example", {}});
  }
  Space carrier{"ws-carrier", "Carrier", "carrier", "carrier.ssh.example", {}};
  for (const std::string& m : machineNames) carrier.machines.push_back({m, m + ".carrier.ssh.example"});
  spaces.push_back(carrier);
  // A workspace whose host name from the service is this computer: the
  // block's proxy would take `ssh localhost` to the workspace all the same.
  spaces.push_back({"ws-loop", "Loop", "loop", "localhost", {}});
  spaces.push_back({"ws-num", "Num", "num", "127.0.0.2", {}});
  seedMany(spaces);
  std::filesystem::create_directories(home.path() + "/.ssh");
  const std::string err = run();
  setHostsFileForTests("");
  const std::set<std::string> written = patterns();
  for (const std::string& n : {std::string("localhost"), std::string("build-server"), std::string("2130706433"), own}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(0u, written.count(n)) << slurp(config);
    EXPECT_NE(std::string::npos, err.find("skipping the name " + n + " for ")) << err;
    // ssh reaches the real host (a number it shows as the address it is).
    const std::string seen = sshSees(n);
    EXPECT_TRUE(seen == n || (n == "2130706433" && seen == "127.0.0.1")) << seen;
  }
  EXPECT_NE(std::string::npos,
            err.find("skipping the name localhost for the workspace LocalHost: it already leads to a host without any "
                     "ssh configuration (this computer, or a name of /etc/hosts), which stays as it is; "
                     "w1.ssh.example reaches it\n"))
      << err;
  // Each workspace and machine still answers at its own host name.
  EXPECT_EQ("w0.ssh.example +proxy ws-0", sshSees("w0.ssh.example"));
  EXPECT_EQ("localhost.carrier.ssh.example", sshSees("localhost.carrier.ssh.example"));
  EXPECT_EQ("carrier.ssh.example +proxy ws-carrier", sshSees("carrier"));
  EXPECT_EQ(0u, written.count("127.0.0.2")) << slurp(config);
  EXPECT_EQ("127.0.0.2", sshSees("127.0.0.2"));
  EXPECT_EQ("localhost +proxy ws-loop", sshSees("loop"));
  EXPECT_EQ("127.0.0.2 +proxy ws-num", sshSees("num"));
  EXPECT_NE(std::string::npos,
            err.find("skipping the name localhost for the workspace Loop: it already leads to a host without any "
                     "ssh configuration (this computer, or a name of /etc/hosts), which stays as it is; "
                     "loop reaches it\n"))
      << err;
}

// Aliases and machine names share one namespace: a machine named like a
// workspace's alias (or the other way round) would get a second Host block
// for the same name, and ssh would merge the two (the machine's host name
// with the workspace's proxy). The later one takes the -<org> form, and a
// name still taken after every form is left out.
TEST_F(SSHConfigFiles, AliasesAndMachineNamesShareOneNamespace) {
  seedMany({{"ws-a", "Alpha", "a", "alpha.ssh.example", {{"beta", "beta.alpha.ssh.example"}}},
            {"ws-b", "Beta", "b", "beta.ssh.example", {{"alpha", "alpha.beta.ssh.example"}}},
            {"ws-c", "beta", "", "c.ssh.example", {}}});
  std::filesystem::create_directories(home.path() + "/.ssh");
  const std::string err = run();
  EXPECT_EQ("beta.alpha.ssh.example", sshSees("beta"));
  EXPECT_EQ("beta.ssh.example +proxy ws-b", sshSees("beta-acme-studio"));
  EXPECT_EQ("alpha.ssh.example +proxy ws-a", sshSees("alpha"));
  EXPECT_EQ("alpha.beta.ssh.example", sshSees("alpha-acme-studio"));
  EXPECT_EQ("c.ssh.example +proxy ws-c", sshSees("c.ssh.example"));
  EXPECT_NE(std::string::npos,
            err.find("skipping the name beta-acme-studio for the workspace beta: another block of this file already "
                     "answers to it; c.ssh.example reaches it\n"))
      << err;
  // Every pattern of the file is on one Host line only.
  std::multiset<std::string> all;
  for (const std::string& line : splitString(slurp(config), '\n')) {
    if (!hasPrefix(line, "Host ")) continue;
    for (const std::string& w : splitString(line.substr(5), ' ')) all.insert(w);
  }
  for (const std::string& w : all) EXPECT_EQ(1u, all.count(w)) << w;
  // The tool server's remote tools reach a workspace by the name its own
  // block carries, not by an alias another block may have.
  EXPECT_EQ("beta-acme-studio", sshConfigWorkspaceHost(config, "ws-b"));
  EXPECT_EQ("c.ssh.example", sshConfigWorkspaceHost(config, "ws-c"));
  EXPECT_EQ("", sshConfigWorkspaceHost(config, "ws-none"));
}

// The Include line counts only where ssh reads it: at the top level (not
// under a Host or Match line), not in a comment, naming our file as a whole
// word. Otherwise the two lines are put at the top, and ssh then finds the
// workspaces. A HOME given with a trailing "/" names the same file.
TEST_F(SSHConfigFiles, IncludeCountsOnlyWhereSSHReadsIt) {
  struct Row {
    const char* name;
    std::string userConfig;
    bool added;
    bool trailingSlash = false;
  };
  const Row rows[] = {
      {"a HOME with a trailing slash", "", true, true},
      {"a commented line", "# Include ~/.pelora/ssh_config\nHost mine\n  User me\n", true},
      {"a comment after the word", "Host mine # Include ~/.pelora/ssh_config\n  User me\n", true},
      {"a longer path", "Include ~/.pelora/ssh_config.old\n", true},
      {"inside a Host block", "Host mine\n  User me\n  Include ~/.pelora/ssh_config\n", true},
      {"inside a Match block", "Match host mine\n  Include ~/.pelora/ssh_config\n", true},
      {"at the top", "Include ~/.pelora/ssh_config\nHost mine\n  User me\n", false},
      {"quoted, with = and a comment", "include = \"~/.pelora/ssh_config\" # ours\n", false},
      {"one of several words", "Include ~/.ssh/other ~/.pelora/ssh_config\n", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(home.path() + "/.ssh");
    std::filesystem::create_directories(home.path() + "/.ssh");
    std::ofstream(home.path() + "/.ssh/config") << row.userConfig;
    seed([](json&, json&, json&) {});
    if (row.trailingSlash) setenv("HOME", (home.path() + "/").c_str(), 1);
    const std::string err = run();
    setenv("HOME", home.path().c_str(), 1);
    EXPECT_EQ(row.added, err.find("Added an Include line to ") != std::string::npos) << err;
    const std::string text = slurp(home.path() + "/.ssh/config");
    if (row.added) {
      EXPECT_EQ("# Pelora workspaces. Regenerate with `pelora ssh config`.\nInclude ~/.pelora/ssh_config\n" +
                    (row.userConfig.empty() ? "" : "\n" + row.userConfig),
                text);
    } else {
      EXPECT_EQ(row.userConfig, text);
    }
    EXPECT_EQ("box.ssh.example +proxy ws-box", sshSees("box"));
    // Once added, it is there for good: a second run leaves the file alone.
    EXPECT_EQ(std::string::npos, run().find("Added an Include line"));
  }
}

// A write killed before its rename leaves its temporary file behind; the
// next write of the same file removes such leftovers, but not one a live
// writer holds, nor files that only look alike.
TEST_F(SSHConfigFiles, TemporaryLeftoversAreSweptAtTheNextWrite) {
  seed([](json&, json&, json&) {});
  const std::string dir = home.path() + "/.pelora";
  std::filesystem::create_directories(dir);
  const std::vector<std::string> gone = {".ssh_config.0123456789ab.tmp", ".known_hosts.ba9876543210.tmp"};
  const std::vector<std::string> kept = {".ssh_config.held00000000.tmp", ".ssh_config.0123456789ab.tmp.keep",
                                         ".ssh_config.XYZ.tmp", "ssh_config.0123456789ab.tmp"};
  for (const auto& list : {gone, kept}) {
    for (const std::string& n : list) std::ofstream(dir + "/" + n) << "half";
  }
  // A writer still at work: it holds a lock on its temporary file.
  const std::string held = dir + "/.ssh_config.000000000000.tmp";
  std::ofstream(held) << "being written";
  int fd = open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, flock(fd, LOCK_EX));
  run();
  for (const std::string& n : gone) EXPECT_FALSE(std::filesystem::exists(dir + "/" + n)) << n;
  for (const std::string& n : kept) EXPECT_TRUE(std::filesystem::exists(dir + "/" + n)) << n;
  EXPECT_TRUE(std::filesystem::exists(held));
  close(fd);
  run();
  EXPECT_FALSE(std::filesystem::exists(held));
  EXPECT_NE(std::string::npos, slurp(config).find("Host box box.ssh.example\n"));
}

// The tool server writes the same file by the same rule: no dot in an alias,
// nothing the user's own configuration matches.
TEST_F(SSHConfigFiles, ToolServersFileKeepsTheSameRule) {
  std::filesystem::create_directories(home.path() + "/.ssh");
  std::ofstream(home.path() + "/.ssh/config") << "Host build-*\n  HostName gateway.example\n";
  for (const char* name : {"Build Farm", "github.com", "localhost"}) {
    SCOPED_TRACE(name);
    seed([](json&, json&, json&) {}, name);
    ::testing::internal::CaptureStderr();
    Error e = mcpRefreshSSHConfig(Context());
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(e) << e.text();
    const std::string text = slurp(config);
    EXPECT_EQ(std::string::npos, text.find("Host build-farm")) << text;
    EXPECT_EQ(std::string::npos, text.find("github.com")) << text;
    EXPECT_EQ(std::string::npos, text.find("Host localhost")) << text;
    EXPECT_NE(std::string::npos, text.find("box.ssh.example\n  HostName box.ssh.example\n")) << text;
  }
}

TEST(SSHHelpers, ConfigKnowsShortenKeyMaterial) {
  test::TempHome home;
  const std::string path = home.path() + "/cfg";
  std::ofstream(path) << "host box\nHost box*\nHost  other\tthird\r\n";
  EXPECT_FALSE(sshConfigKnows(path, "box"));
  EXPECT_TRUE(sshConfigKnows(path, "box*"));
  EXPECT_TRUE(sshConfigKnows(path, "third"));
  EXPECT_FALSE(sshConfigKnows(home.path() + "/missing", "third"));
  std::string sixty = "line one\n" + std::string(51, 'x');
  EXPECT_EQ("line one " + std::string(38, 'x') + "…", shorten(sixty));
  EXPECT_EQ("ssh-ed25519 AAAA", keyMaterial("  ssh-ed25519   AAAA pelora\n"));
  EXPECT_EQ("", keyMaterial("ssh-ed25519"));
}

}  // namespace
}  // namespace pelora::cli
