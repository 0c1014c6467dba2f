#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/client/crypto.h"
#include "core/client/identity.h"

namespace fs = std::filesystem;
using pelora::client::ClientIdentity;
using pelora::client::PairedHost;
using pelora::client::PairedHostStore;
using pelora::client::readFileText;

namespace {

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("pelora-identity-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name, std::ios::binary) << text; }
  std::string read(const std::string& name) { return readFileText(dir_ / name); }
  unsigned mode(const std::string& name) {
    struct stat st {};
    return ::stat((dir_ / name).c_str(), &st) == 0 ? (st.st_mode & 0777) : 0xFFFF;
  }
  fs::path dir_;
};

using AccessIdentity = TempFolder;
using AccessHostStore = TempFolder;

TEST_F(AccessIdentity, CreatesOwnerOnlyKeyAndLoadsItAgain) {
  const fs::path folder = dir_ / "nested" / "Pelora";
  auto first = ClientIdentity::loadOrCreate(folder);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->certSignature.size(), 256u);
  EXPECT_EQ(first->certPem, readFileText(folder / "client.crt"));
  EXPECT_EQ(first->keyPem, readFileText(folder / "client.key"));
  EXPECT_EQ(first->keyPem.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(first->certPem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat((folder / "client.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(pelora::client::keyMatchesCertificate(first->certPem, first->keyPem));
  // No temporary files are left behind.
  size_t files = 0;
  for (auto& e : fs::directory_iterator(folder)) files += e.is_regular_file();
  EXPECT_EQ(files, 2u);

  auto second = ClientIdentity::loadOrCreate(folder);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->certPem, first->certPem);
  EXPECT_EQ(second->keyPem, first->keyPem);
}

TEST_F(AccessIdentity, CertificateDescribesThisClient) {
  std::string cert, key;
  ASSERT_TRUE(pelora::client::generateIdentity(cert, key));
  auto x = pelora::client::crypto::readPemCertificate(cert);
  ASSERT_TRUE(x);
  auto id = ClientIdentity::fromPem(cert, key);
  ASSERT_TRUE(id);
  // Signing with the key verifies with the certificate.
  const pelora::client::crypto::Bytes data = {1, 2, 3};
  EXPECT_TRUE(pelora::client::crypto::rsaSha256Verify(data, pelora::client::crypto::rsaSha256Sign(data, key), cert));
  EXPECT_FALSE(ClientIdentity::fromPem("", key));
  EXPECT_FALSE(ClientIdentity::fromPem(cert, ""));
  EXPECT_FALSE(ClientIdentity::fromPem("not a certificate", key));
}

TEST_F(AccessIdentity, ExistingReadableKeyStaysInUse) {
  std::string cert, key;
  ASSERT_TRUE(pelora::client::generateIdentity(cert, key));
  write("client.crt", cert);
  write("client.key", key);
  fs::permissions(dir_ / "client.key", fs::perms(0644), fs::perm_options::replace);
  auto id = ClientIdentity::loadOrCreate(dir_);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->certPem, cert);
  EXPECT_EQ(id->keyPem, key);
  EXPECT_EQ(mode("client.key"), 0600u);
}

TEST_F(AccessIdentity, UnusableFilesAreReplacedByANewIdentity) {
  std::string otherCert, otherKey, cert, key;
  ASSERT_TRUE(pelora::client::generateIdentity(otherCert, otherKey));
  ASSERT_TRUE(pelora::client::generateIdentity(cert, key));
  struct Case {
    const char* name;
    std::optional<std::string> crt, keyText;
  } cases[] = {
      {"key without certificate", std::nullopt, key},
      {"certificate without key", cert, std::nullopt},
      {"certificate is not a certificate", std::string("garbage"), key},
      {"empty files", std::string(), std::string()},
      {"key of another certificate", cert, otherKey},
      {"key is not a key", cert, std::string("-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n")},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(dir_ / "client.crt", ec);
    fs::remove(dir_ / "client.key", ec);
    if (c.crt) write("client.crt", *c.crt);
    if (c.keyText) write("client.key", *c.keyText);
    auto id = ClientIdentity::loadOrCreate(dir_);
    ASSERT_TRUE(id) << c.name;
    EXPECT_NE(id->certPem, cert) << c.name;
    EXPECT_TRUE(pelora::client::keyMatchesCertificate(id->certPem, id->keyPem)) << c.name;
    EXPECT_EQ(read("client.crt"), id->certPem) << c.name;
    EXPECT_EQ(read("client.key"), id->keyPem) << c.name;
    EXPECT_EQ(mode("client.key"), 0600u) << c.name;
  }
}

TEST_F(AccessIdentity, FailsWhenTheFilesCannotBeWritten) {
  // A folder path that is a file: nothing can be created below it.
  write("blocker", "x");
  EXPECT_FALSE(ClientIdentity::loadOrCreate(dir_ / "blocker"));
}

// --- hosts.json --------------------------------------------------------------

TEST_F(AccessHostStore, MalformedFilesLoadAsEmptyOrSkipBadElements) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> expected;  // address -> cert
  } cases[] = {
      {"object instead of array", R"({"address":"a","name":"n","server_cert":"c"})", {}},
      {"invalid JSON", R"([{"address":"a",)", {}},
      {"empty file", "", {}},
      {"later duplicate wins",
       R"([{"address":"a","server_cert":"1"},{"address":"a","server_cert":"2"}])",
       {{"a", "2"}}},
      {"missing or empty address ignored",
       R"([{"name":"x"},{"address":"","server_cert":"z"},{"address":"b"}])",
       {{"b", ""}}},
      {"non-object elements skipped", R"([1,"two",null,[3],{"address":"c","server_cert":"k"}])", {{"c", "k"}}},
      {"non-text members skip their element",
       R"([{"address":5},{"address":"d","name":7},{"address":"e","server_cert":{}},{"address":"f","server_cert":"ok"}])",
       {{"f", "ok"}}},
  };
  for (const auto& c : cases) {
    write("hosts.json", c.text);
    PairedHostStore store(dir_);
    EXPECT_EQ(store.size(), c.expected.size()) << c.name;
    for (const auto& [addr, cert] : c.expected) {
      EXPECT_TRUE(store.contains(addr)) << c.name;
      EXPECT_EQ(store.serverCert(addr), cert) << c.name;
    }
  }
}

TEST_F(AccessHostStore, WritesCompactSortedMembersAndReplacesEntries) {
  PairedHostStore store(dir_);
  EXPECT_FALSE(store.contains("10.0.0.1"));
  EXPECT_EQ(store.serverCert("10.0.0.1"), "");
  ASSERT_TRUE(store.upsert({"10.0.0.1", "Pelora host", "-----BEGIN CERTIFICATE-----\nA\n"}));
  EXPECT_EQ(read("hosts.json"),
            R"([{"address":"10.0.0.1","name":"Pelora host","server_cert":"-----BEGIN CERTIFICATE-----\nA\n"}])");
  ASSERT_TRUE(store.upsert({"10.0.0.1", "Pelora host", "second"}));
  PairedHostStore reopened(dir_);
  EXPECT_EQ(reopened.size(), 1u);
  EXPECT_EQ(reopened.serverCert("10.0.0.1"), "second");
  EXPECT_FALSE(reopened.contains("10.0.0.1 "));  // exact comparison
}

TEST_F(AccessHostStore, DroppedElementsVanishAtTheNextSave) {
  write("hosts.json", R"([{"name":"orphan"},{"address":"a","name":"n","server_cert":"c"}])");
  PairedHostStore store(dir_);
  ASSERT_TRUE(store.upsert({"b", "n", "d"}));
  PairedHostStore reopened(dir_);
  EXPECT_EQ(reopened.size(), 2u);
  EXPECT_EQ(read("hosts.json").find("orphan"), std::string::npos);
}

TEST_F(AccessHostStore, RemoveOfAnUnknownAddressWritesNothing) {
  const std::string original = R"([{"address":"a","name":"n","server_cert":"c"}] )";
  write("hosts.json", original);
  PairedHostStore store(dir_);
  EXPECT_TRUE(store.remove("zzz"));
  EXPECT_EQ(read("hosts.json"), original);
  EXPECT_TRUE(store.remove("a"));
  EXPECT_EQ(read("hosts.json"), "[]");
}

TEST_F(AccessHostStore, FailedWriteIsReportedAndKeepsTheOldFile) {
  // hosts.json is a directory: the replacement cannot be renamed over it.
  fs::create_directories(dir_ / "hosts.json");
  PairedHostStore store(dir_);
  EXPECT_EQ(store.size(), 0u);
  EXPECT_FALSE(store.upsert({"a", "n", "c"}));
  EXPECT_TRUE(fs::is_directory(dir_ / "hosts.json"));
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(dir_)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
}

TEST_F(AccessHostStore, InvalidUtf8DoesNotThrow) {
  PairedHostStore store(dir_);
  EXPECT_NO_THROW(EXPECT_TRUE(store.upsert({"a", "bad \xff name", "c"})));
  PairedHostStore reopened(dir_);
  EXPECT_TRUE(reopened.contains("a"));
}

TEST_F(AccessIdentity, CallersAtOnceShareTheOneIdentityOnDisk) {
  // The first run of the desktop program: a stream connect and the files
  // attach load the identity on two pool threads while none exists yet.
  std::vector<std::unique_ptr<ClientIdentity>> ids(3);
  std::vector<std::thread> callers;
  for (auto& id : ids) callers.emplace_back([&id, this] { id = ClientIdentity::loadOrCreate(dir_); });
  for (auto& t : callers) t.join();
  const std::string cert = read("client.crt"), key = read("client.key");
  EXPECT_TRUE(pelora::client::keyMatchesCertificate(cert, key));
  for (const auto& id : ids) {
    ASSERT_TRUE(id);
    EXPECT_EQ(id->certPem, cert);
    EXPECT_EQ(id->keyPem, key);
  }
}

}  // namespace
