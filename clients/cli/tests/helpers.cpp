/*
 * Sets up what the command-line tests run against and starts the built program for them. FakeWorld
 * starts an identity provider and a TLS service, writes one file with both certificates and
 * publishes the addresses as environment variables, which serve calls in this process and in child
 * processes alike. signIn() then stores credentials under the current HOME, so a temporary home
 * has to be in place first. runPelora() runs the binary to its end and hands back its exit code
 * and output.
 */
#include "helpers.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/auth.h"
#include "cli/clock.h"

namespace pelora::cli::test {

FakeWorld::FakeWorld() {
  pelora::testing::FakeIdpOptions io;
  io.users = pelora::testing::LoadIdpUsers(pelora::testing::DefaultFixturePath());
  idp_ = std::make_unique<pelora::testing::FakeIdp>(io);
  idp_->Start();
  pelora::testing::FakeServiceOptions so;
  so.tls = true;
  so.fixture_path = pelora::testing::DefaultFixturePath();
  service_ = std::make_unique<pelora::testing::FakeService>(so);
  service_->Start();
  char tmpl[] = "/tmp/pelora-cli-ca-XXXXXX";
  // mkstemp creates the file under a unique name. Its descriptor is closed at once because the
  // stream below opens the file again by that name.
  int fd = mkstemp(tmpl);
  close(fd);
  caFile_ = tmpl;
  std::ofstream(caFile_) << idp_->CertificatePem() << service_->CertificatePem();
  // Comes last, since env() needs both servers running and the file name set.
  for (const auto& [k, v] : env()) setenv(k.c_str(), v.c_str(), 1);
}

FakeWorld::~FakeWorld() {
  // Runs before the servers stop, because env() asks them for their addresses. The variables are
  // removed, not put back to earlier values, so two worlds must not overlap.
  for (const auto& [k, v] : env()) unsetenv(k.c_str());
  service_->Stop();
  idp_->Stop();
  std::remove(caFile_.c_str());
}

std::vector<std::pair<std::string, std::string>> FakeWorld::env() const {
  return {{"PELORA_API", service_->DefaultBaseUrl()},
          {"PELORA_COGNITO_DOMAIN", idp_->Domain()},
          {"PELORA_TEST_CA_FILE", caFile_},
          {"PELORA_TEST_LOGIN_PORT", "0"}};
}

// With 0 seconds the access token is already due for a refresh, which some tests ask for.
void FakeWorld::signIn(int64_t seconds) {
  Tokens t;
  // Each token comes from the fake that will have to accept it: access from the service, refresh
  // from the identity provider.
  t.access = service_->TokenFor("user-ada");
  t.refresh = idp_->IssueRefreshToken("user-ada");
  t.id = pelora::testing::FakeIdp::MakeIdToken("user-ada", "ada@example.com");
  t.expiresAt = now() + std::chrono::seconds(seconds);
  t.subject = "user-ada";
  t.email = "ada@example.com";
  saveTokens(t);
}

void FakeWorld::answerInstallSucceeded() {
  service_->DefaultHost().Route("GET", "/v1/workspaces/ws-design/applications/operations/{op}",
                                [](const pelora::testing::Request& r) {
                                  // Echoes the operation id from the path, so the answer fits
                                  // whichever operation is polled.
                                  return pelora::testing::Response::Json(nlohmann::json({{"id", r.Param("op")},
                                                                                         {"verb", "install"},
                                                                                         {"status", "succeeded"},
                                                                                         {"plan", {"blender"}},
                                                                                         {"results", {{"blender", 0}}}})
                                                                             .dump());
                                });
}

std::string builtProgram(const std::string& relative) {
  // An empty variable counts as unset.
  if (const char* dir = std::getenv("PELORA_BINARY_DIR"); dir && *dir) return std::string(dir) + "/" + relative;
  // Run by hand: this test program sits in <build>/clients/cli/.
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  // The three steps up drop the program's name, "cli" and "clients": /b/clients/cli/tests gives
  // /b.
  return (self.parent_path().parent_path().parent_path() / relative).string();
}

BinaryRun runPelora(const std::vector<std::string>& words, std::vector<std::pair<std::string, std::string>> env,
                    const std::string& input) {
  ProcessOptions o;
  o.argv = {builtProgram("clients/cli/pelora")};
  o.argv.insert(o.argv.end(), words.begin(), words.end());
  o.in = ProcessOptions::Stream::Pipe;
  o.out = o.err = ProcessOptions::Stream::Pipe;
  o.env = std::move(env);
  RunResult r;
  runProcess(Context(), o, input, r);
  return {r.exitCode, r.out, r.err};
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  // Copies the bytes as they are, line breaks included, as exact comparisons need.
  s << in.rdbuf();
  return s.str();
}

}  // namespace pelora::cli::test
