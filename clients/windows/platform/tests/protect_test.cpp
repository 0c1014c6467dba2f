/*
 * Checks data protection and the credential vault through real files in a throwaway folder. The
 * fixture points LOCALAPPDATA at a fresh temporary directory for each test, so the key file and
 * the vault file land there and not in the user's own data. Teardown puts the variable back and
 * deletes the directory.
 */
#include "platform/protect.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/vault.h"

using namespace pelora::platform;
namespace fs = std::filesystem;

namespace {

class UserFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pelora-protect-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    const char* v = std::getenv("LOCALAPPDATA");
    if (v) saved_ = v;
    // Kept apart from saved_ so that an unset variable is unset again, while one set to an empty
    // string is restored as empty.
    had_ = v != nullptr;
    ::setenv("LOCALAPPDATA", root_.c_str(), 1);
  }
  void TearDown() override {
    if (had_)
      ::setenv("LOCALAPPDATA", saved_.c_str(), 1);
    else
      ::unsetenv("LOCALAPPDATA");
    // The switch is static and would outlive the test that turns it on.
    PasswordVault::SetUnavailableForTesting(false);
    fs::remove_all(root_);
  }
  fs::path root_;
  std::string saved_;
  bool had_ = false;
};

TEST_F(UserFolder, ProtectedDataRoundTripsAndDetectsChanges) {
  std::vector<uint8_t> data = {'{', '"', 'a', '"', '}', 0, 1, 2};
  std::vector<uint8_t> blob, back;
  ASSERT_TRUE(CryptProtectData(data, L"net.pelora.oauth", blob));
  // Looks for the first five bytes only, the readable {"a"}; the zero byte after them checks that
  // binary data survives the round trip.
  EXPECT_EQ(std::search(blob.begin(), blob.end(), data.begin(), data.begin() + 5), blob.end());  // not in the clear
  std::wstring desc;
  ASSERT_TRUE(CryptUnprotectData(blob, back, &desc));
  EXPECT_EQ(back, data);
  EXPECT_EQ(desc, L"net.pelora.oauth");
  struct stat st {};
  ::stat((PerUserDataFolder() / ".protect-key").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto changed = blob;
  changed[changed.size() / 2] ^= 1;
  EXPECT_FALSE(CryptUnprotectData(changed, back));
  EXPECT_FALSE(CryptUnprotectData({1, 2, 3}, back));
  // Another user's key (a different per-user folder) cannot open it.
  ::setenv("LOCALAPPDATA", (root_ / "other").c_str(), 1);
  EXPECT_FALSE(CryptUnprotectData(blob, back));
}

TEST_F(UserFolder, VaultKeepsOneCredentialPerResourceAndUser) {
  PasswordVault vault;
  EXPECT_THROW(vault.Retrieve(L"net.pelora.oauth", L"tokens"), hresult_error);
  vault.Add(PasswordCredential(L"net.pelora.oauth", L"tokens", L"{\"access\":\"a\"}"));
  // Same resource and user as the line before: the second password replaces the first, so the
  // search below finds one entry, holding "b".
  vault.Add(PasswordCredential(L"net.pelora.oauth", L"tokens", L"{\"access\":\"b\"}"));
  vault.Add(PasswordCredential(L"other", L"x", L"y"));
  EXPECT_EQ(vault.Retrieve(L"net.pelora.oauth", L"tokens").Password(), L"{\"access\":\"b\"}");
  auto found = vault.FindAllByResource(L"net.pelora.oauth");
  ASSERT_EQ(found.size(), 1u);
  // A search returns credentials with an empty password; RetrievePassword fills it in.
  EXPECT_EQ(found[0].Password(), L"");
  found[0].RetrievePassword();
  EXPECT_EQ(found[0].Password(), L"{\"access\":\"b\"}");
  auto raw = ReadFileBytes(PerUserDataFolder() / "credentials.vault").value();
  EXPECT_EQ(raw.find("access"), std::string::npos);  // sealed on disk
  vault.Remove(found[0]);
  // With no match left, the search throws instead of returning an empty list.
  try {
    vault.FindAllByResource(L"net.pelora.oauth");
    FAIL();
  } catch (const hresult_error& e) {
    EXPECT_EQ(e.code(), E_NOT_FOUND);
  }
  EXPECT_EQ(vault.RetrieveAll().size(), 1u);
  PasswordVault::SetUnavailableForTesting(true);
  EXPECT_THROW(vault.Add(PasswordCredential(L"a", L"b", L"c")), hresult_error);
}

}  // namespace
