/*
 * Drives the stored sign-in through both of its places, the password vault and the sealed file, by
 * switching the vault's availability and then saving, loading and clearing. The order of the
 * switch and the call decides which place is hit: a save with the vault off goes to the file, and
 * a load with it on asks the vault first. The checks cover what comes back, which files remain
 * under root_, their permissions and whether any token text can be found in them. Damaged data,
 * odd file types and a process killed during a save must give no record or a whole one.
 */
#include "PeloraWindows/auth/token_store.h"

#include <fstream>
#include <functional>

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include "PeloraWindows/auth/tests/auth_fixture.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace pelora::auth::test {
namespace {

namespace fs = std::filesystem;

class TokenStoreTest : public UserFolder {
 public:
  platform::TestPump pump_;
  // The text fields all hold different values, so a round trip that mixed up two of them would
  // show.
  StoredTokens Record(const std::wstring& access = L"acc") {
    StoredTokens t;
    t.access = access;
    t.refresh = L"ref";
    t.id = L"h.p.s";
    t.expires_at = 1767225600;
    t.subject = L"sub-1";
    return t;
  }
  // The struct starts zeroed, so a path that cannot be examined gives 0, which matches neither
  // 0600 nor 0700 and fails the check that asked.
  unsigned Mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  // True when no file below the user folder holds text in the clear.
  bool NothingInTheClear(const std::string& text) {
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      if (!e.is_regular_file()) continue;
      auto bytes = platform::ReadFileBytes(e.path()).value_or("");
      if (bytes.find(text) != std::string::npos) return false;
      // The sealed file holds UTF-16 text; look for that form too.
      std::string wide;
      // A zero byte after each character gives the little-endian form: "ab" is searched for as 61
      // 00 62 00. This holds for ASCII text, which is what the tests pass in.
      for (char c : text) wide += std::string{c, '\0'};
      if (bytes.find(wide) != std::string::npos) return false;
    }
    return true;
  }
};

TEST_F(TokenStoreTest, NothingStoredLoadsNothingAndClearIsHarmless) {
  EXPECT_FALSE(LoadTokens());
  ClearTokens();
  EXPECT_FALSE(LoadTokens());
}

TEST_F(TokenStoreTest, TheVaultIsPreferredAndASaveThereRemovesTheFile) {
  platform::PasswordVault::SetUnavailableForTesting(true);
  SaveTokens(Record(L"in-file"));
  ASSERT_TRUE(fs::exists(TokensFilePath()));
  platform::PasswordVault::SetUnavailableForTesting(false);
  auto from_file = LoadTokens();  // the vault has no entry: the file is the other place
  ASSERT_TRUE(from_file);
  EXPECT_EQ(from_file->access, L"in-file");

  // The vault takes this save, so SaveTokens must also delete the older sealed file; otherwise two
  // sign-ins would exist side by side.
  SaveTokens(Record(L"in-vault"));
  EXPECT_FALSE(fs::exists(TokensFilePath()));
  auto loaded = LoadTokens();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->access, L"in-vault");
  EXPECT_EQ(loaded->refresh, L"ref");
  EXPECT_EQ(loaded->id, L"h.p.s");
  EXPECT_EQ(loaded->expires_at, 1767225600);
  EXPECT_EQ(loaded->subject, L"sub-1");

  // A stale sealed file next to a vault entry is never read.
  platform::PasswordVault::SetUnavailableForTesting(true);
  // A save with the vault off does not touch the vault's entry, so both places now hold a record,
  // with different access tokens.
  SaveTokens(Record(L"stale"));
  platform::PasswordVault::SetUnavailableForTesting(false);
  EXPECT_EQ(LoadTokens()->access, L"in-vault");
  // Both records exist at this point, and one clear has to remove the two of them: otherwise the
  // next load would bring back whichever was left.
  ClearTokens();
  EXPECT_FALSE(LoadTokens());
  EXPECT_FALSE(fs::exists(TokensFilePath()));
}

TEST_F(TokenStoreTest, TheSealedFileRoundTripsAndIsOwnerOnlyAndUnreadable) {
  platform::PasswordVault::SetUnavailableForTesting(true);
  StoredTokens t = Record(L"secret-access-token");
  // Empty fields other than access are legal and must come back empty; only an empty access token
  // makes a record count as absent.
  t.refresh = L"";
  t.subject = L"";
  SaveTokens(t);
  auto back = LoadTokens();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->access, L"secret-access-token");
  EXPECT_EQ(back->refresh, L"");
  EXPECT_EQ(back->subject, L"");
  EXPECT_EQ(TokensFilePath(), root_ / "Pelora" / "tokens.dpapi");
  EXPECT_EQ(Mode(TokensFilePath()), 0600u);
  EXPECT_EQ(Mode(root_ / "Pelora"), 0700u);
  EXPECT_TRUE(NothingInTheClear("secret-access-token"));

  // A damaged file, or one sealed for another user, is no record.
  auto bytes = platform::ReadFileBytes(TokensFilePath()).value();
  // Flips a single bit in the middle of the sealed bytes. LoadTokens must then report no record,
  // not garbled tokens.
  bytes[bytes.size() / 2] ^= 0x20;
  platform::WriteFileAtomic(TokensFilePath(), bytes);
  EXPECT_FALSE(LoadTokens());
}

TEST_F(TokenStoreTest, TheVaultEntryIsOwnerOnlyAndUnreadable) {
  SaveTokens(Record(L"vault-secret-token"));
  EXPECT_TRUE(NothingInTheClear("vault-secret-token"));
  // Walks the whole folder instead of naming the vault's file, so a leftover temporary file with
  // wider permissions would fail too.
  for (const auto& e : fs::directory_iterator(root_ / "Pelora")) EXPECT_EQ(Mode(e.path()), 0600u) << e.path();
}

TEST_F(TokenStoreTest, WithoutLocalAppDataTheFileStaysOutOfTheCurrentDirectory) {
  platform::PasswordVault::SetUnavailableForTesting(true);
  ::unsetenv("LOCALAPPDATA");
  ::setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
  // The current directory belongs to the whole process, so it is put back at the end. The checks
  // in between are EXPECT and not ASSERT, so a failed one still reaches that line.
  fs::path cwd = fs::current_path();
  fs::create_directories(root_ / "cwd");
  fs::current_path(root_ / "cwd");
  SaveTokens(Record());
  EXPECT_FALSE(fs::exists(root_ / "cwd" / "tokens.dpapi"));
  EXPECT_TRUE(fs::exists(root_ / "xdg" / "Pelora" / "tokens.dpapi"));
  EXPECT_TRUE(LoadTokens());
  fs::current_path(cwd);
  ::unsetenv("XDG_DATA_HOME");
}

// A pipe, a device, a folder or a huge file in the place of the sealed file
// (or of the vault's) is no record, found at once: nothing waits on it or
// reads it without end.
TEST_F(TokenStoreTest, WhatIsNotASmallRegularFileIsNoRecordAndIsNotWaitedOn) {
  // Each row plants something at the path that is not a small regular file. Without the guards in
  // the read, the pipe would block, the device would never end and the big file would be loaded
  // whole.
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> plant;
  } rows[] = {
      {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"200 MB",
       [](const fs::path& p) {
         std::ofstream(p).put('x');
         // 200u << 20 is 209715200 bytes, 200 times the 1 MiB limit for the sealed file.
         fs::resize_file(p, 200u << 20);  // sparse: costs no disk
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (bool vault : {false, true}) {
      // The vault must be on here so that ClearTokens empties both places. In the vault pass the
      // load then falls back to a sealed file that does not exist, and cannot succeed by that way.
      platform::PasswordVault::SetUnavailableForTesting(false);
      ClearTokens();
      const fs::path file = vault ? platform::PerUserDataFolder() / "credentials.vault" : TokensFilePath();
      fs::create_directories(file.parent_path());
      fs::remove_all(file);
      row.plant(file);
      platform::PasswordVault::SetUnavailableForTesting(!vault);
      EXPECT_FALSE(LoadTokens()) << (vault ? "vault" : "sealed file");
      // Removes a folder as well as a file, and for the link removes the link itself, not the
      // device behind it.
      fs::remove_all(file);
    }
  }
  // And a record saved afterwards reads back.
  platform::PasswordVault::SetUnavailableForTesting(true);
  SaveTokens(Record(L"after"));
  ASSERT_TRUE(LoadTokens());
  EXPECT_EQ(LoadTokens()->access, L"after");
}

TEST_F(TokenStoreTest, StoredTextsAreReadByTheirRules) {
  // Fractions are cut toward zero, so -12.9 reads as -12, not -13. A missing expires_at reads as
  // 0, while a missing, empty or non-string access token makes the whole text no record.
  struct Case {
    const wchar_t* text;
    bool present;
    int64_t expires_at;
  } cases[] = {
      {L"{\"access\":\"a\",\"expires_at\":12.9}", true, 12},
      {L"{\"access\":\"a\",\"expires_at\":-12.9}", true, -12},
      {L"{\"access\":\"a\"}", true, 0},
      {L"{\"access\":\"\",\"refresh\":\"r\",\"id\":\"i\"}", false, 0},
      {L"{\"refresh\":\"r\"}", false, 0},
      {L"{\"access\":5}", false, 0},
      {L"[\"access\"]", false, 0},
      {L"not json", false, 0},
  };
  for (const auto& c : cases) {
    StoredTokens t;
    EXPECT_EQ(TokensFromJson(c.text, t), c.present) << platform::to_utf8(c.text);
    if (c.present) {
      EXPECT_EQ(t.expires_at, c.expires_at);
    }
  }
  StoredTokens back;
  ASSERT_TRUE(TokensFromJson(TokensToJson(Record()), back));
  EXPECT_EQ(back.subject, L"sub-1");
}

TEST_F(TokenStoreTest, ExpiryCountsFrom30SecondsAhead) {
  StoredTokens t = Record();
  // Taken from the pump's clock, which has to be the one IsTokenExpired reads. At now + 30 the
  // comparison now + 30 >= expires_at still holds; at now + 31 it does not.
  const int64_t now = pump_.Clock().unix_seconds();
  t.expires_at = now + 30;
  EXPECT_TRUE(IsTokenExpired(t));
  t.expires_at = now + 31;
  EXPECT_FALSE(IsTokenExpired(t));
  // Zero is what a record without an expiry reads as, so such a token is due for a refresh at
  // once.
  t.expires_at = 0;
  EXPECT_TRUE(IsTokenExpired(t));
}

// A save killed part-way leaves the last complete record, in either place.
TEST_F(TokenStoreTest, AKilledSaveLeavesTheOldRecordIntact) {
  for (bool vault : {true, false}) {
    SCOPED_TRACE(vault ? "vault" : "sealed file");
    platform::PasswordVault::SetUnavailableForTesting(!vault);
    SaveTokens(Record(L"old-record"));
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipefd[0]);
      // A record this long stretches each save, which makes it likelier that the kill lands inside
      // a write.
      StoredTokens big = Record(std::wstring(200000, L'n'));
      // The loop has no exit, so the child never returns into the test framework and runs the
      // remaining tests a second time.
      for (int i = 0;; ++i) {
        SaveTokens(big);
        if (i == 0) (void)!::write(pipefd[1], "x", 1);  // saving is under way
      }
    }
    ::close(pipefd[1]);
    char c;
    // Blocks until the child has finished one save. The parent closed its own write end first, so
    // a child that died early gives end of file here instead of a hang.
    ASSERT_EQ(::read(pipefd[0], &c, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipefd[0]);
    auto loaded = LoadTokens();
    ASSERT_TRUE(loaded);  // whole, never a part
    EXPECT_TRUE(loaded->access == L"old-record" || loaded->access.size() == 200000u);
  }
}

}  // namespace
}  // namespace pelora::auth::test
