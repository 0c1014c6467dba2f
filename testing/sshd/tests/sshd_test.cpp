#include "testing/sshd/sshd.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/wait.h>

namespace {

std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  return out;
}

// The rig is a real server: a key it authorizes logs in as its user, checked
// against its published host key, and runs programs installed on its PATH.
TEST(SshdRig, AcceptsAuthorizedKeyAndRunsInstalledProgram) {
  pelora::testing::SshdRig sshd;
  if (!sshd.Start()) GTEST_SKIP() << sshd.SkipReason();
  char tmpl[] = "/tmp/pelora-sshd-client-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  ASSERT_EQ(0, system(("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/id").c_str()));
  std::ifstream pub(dir + "/id.pub");
  std::string line;
  std::getline(pub, line);
  sshd.AuthorizeKey(line);
  std::ofstream(dir + "/known_hosts") << "[127.0.0.1]:" << sshd.Port() << " " << sshd.HostKey() << "\n";
  sshd.InstallProgram("rig-hello", "#!/bin/sh\necho hello from $(id -un)\n");
  std::string out =
      Capture("ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" + dir +
              "/known_hosts -i " + dir + "/id -p " + std::to_string(sshd.Port()) + " -l " + sshd.User() +
              " 127.0.0.1 rig-hello 2>&1");
  EXPECT_EQ("hello from " + sshd.User() + "\n", out);
  std::filesystem::remove_all(dir);
}

}  // namespace
