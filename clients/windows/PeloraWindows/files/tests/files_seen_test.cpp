// The store of the versions seen: what a remote path and the paths under it
// mean when a file or folder is forgotten or moved (a sibling that merely
// starts with the same letters is another file), and that the store
// outlives the run that wrote it until the registration goes.
#include <fstream>
#include <utility>

#include <gtest/gtest.h>

#include "PeloraWindows/files/seen_versions.h"
#include "PeloraWindows/files/tests/files_fixture.h"

using namespace pelora::winclient::files;

namespace {

class SeenStore : public test_support::TempFilesHome {
 protected:
  void SetUp() override {
    TempFilesHome::SetUp();
    Open();
  }
  void Open() {
    bool made = false;
    seen_.Open(kRoot, &made);
    made_ = made;
  }
  void PutAll() {
    seen_.Begin();
    for (const char* path : kPaths) seen_.Put(path, std::string("e") + path);
    seen_.Commit();
  }
  // The paths held of kPaths and of the names they move to, with their tags.
  std::string Held() {
    std::string out;
    for (const char* path : {"/a", "/a/b", "/a/b/c", "/a/c", "/ab", "/a0", "/a.txt", "/x", "/x/b", "/x/b/c", "/x/d"})
      if (auto etag = seen_.Get(path)) out += std::string(path) + "=" + *etag + " ";
    return out;
  }

  static constexpr const wchar_t* kRoot = L"C:\\Users\\me\\Pelora\\Work";
  static constexpr const char* kPaths[] = {"/a", "/a/b", "/a/b/c", "/ab", "/a0", "/a.txt", "/x/d"};
  SeenVersions seen_;
  bool made_ = false;
};

TEST_F(SeenStore, ForgettingOrMovingAPathTakesItsOwnRowsAndNoSiblings) {
  struct Case {
    const char* what;
    std::function<void(SeenVersions&)> change;
    const char* held;
  };
  const std::vector<Case> cases = {
      {"forget a folder", [](SeenVersions& s) { s.EraseUnder("/a"); }, "/ab=e/ab /a0=e/a0 /a.txt=e/a.txt /x/d=e/x/d "},
      {"forget a file below", [](SeenVersions& s) { s.EraseUnder("/a/b/c"); },
       "/a=e/a /a/b=e/a/b /ab=e/ab /a0=e/a0 /a.txt=e/a.txt /x/d=e/x/d "},
      {"forget the root", [](SeenVersions& s) { s.EraseUnder("/"); }, ""},
      {"move a folder onto another name",
       [](SeenVersions& s) {
         s.Put("/x/b", "old");
         s.MoveUnder("/a", "/x");
       },
       "/ab=e/ab /a0=e/a0 /a.txt=e/a.txt /x=e/a /x/b=e/a/b /x/b/c=e/a/b/c /x/d=e/x/d "},
      {"move a file", [](SeenVersions& s) { s.MoveUnder("/a/b/c", "/x/b/c"); },
       "/a=e/a /a/b=e/a/b /ab=e/ab /a0=e/a0 /a.txt=e/a.txt /x/b/c=e/a/b/c /x/d=e/x/d "},
      {"move a folder under itself", [](SeenVersions& s) { s.MoveUnder("/a/b", "/a"); },
       "/a=e/a/b /a/c=e/a/b/c /ab=e/ab /a0=e/a0 /a.txt=e/a.txt /x/d=e/x/d "},
      {"a name nothing was seen at", [](SeenVersions& s) { s.MoveUnder("/q", "/a"); },
       "/a=e/a /a/b=e/a/b /a/b/c=e/a/b/c /ab=e/ab /a0=e/a0 /a.txt=e/a.txt /x/d=e/x/d "},
  };
  for (const auto& c : cases) {
    seen_.EraseUnder("/");
    PutAll();
    c.change(seen_);
    EXPECT_EQ(Held(), c.held) << c.what;
  }
}

TEST_F(SeenStore, LastsUntilItsRootIsDroppedAndABrokenOneStartsEmpty) {
  EXPECT_TRUE(made_);
  PutAll();
  seen_.Put("/untagged", "");
  seen_.Close();
  Open();
  EXPECT_FALSE(made_);
  EXPECT_EQ(seen_.Get("/a/b/c"), "e/a/b/c");
  EXPECT_EQ(seen_.Get("/untagged"), "");
  EXPECT_EQ(seen_.Get("/never"), std::nullopt);
  // Another root's store is its own.
  {
    SeenVersions other;
    bool made = false;
    other.Open(L"C:\\Users\\me\\Pelora\\Other", &made);
    EXPECT_TRUE(made);
    EXPECT_EQ(other.Get("/a"), std::nullopt);
  }
  seen_.Close();
  SeenVersions::Drop(kRoot);
  Open();
  EXPECT_TRUE(made_);
  EXPECT_EQ(seen_.Get("/a"), std::nullopt);
  // A store the disk garbled: a new one, empty, that works.
  PutAll();
  seen_.Close();
  for (const auto& e : fs::recursive_directory_iterator(base_ / "local" / "Pelora" / "files-versions"))
    if (e.path().extension() == ".db") std::ofstream(e.path(), std::ios::trunc) << std::string(8192, 'x');
  Open();
  EXPECT_TRUE(made_);
  EXPECT_EQ(seen_.Get("/a"), std::nullopt);
  seen_.Put("/a", "again");
  EXPECT_EQ(seen_.Get("/a"), "again");
}

// The writes whose answer never came: each path keeps every such write
// until it is settled, across a reopen; they go with the path when it is
// forgotten and travel with it when it moves.
TEST_F(SeenStore, WritesWhoseAnswerNeverCameLastUntilSettledAndGoWithTheirPath) {
  using W = SeenVersions::TUnsureWrite;
  auto held = [&](const char* path) {
    std::string out;
    for (const W& w : seen_.UnsureWrites(path)) out += std::to_string(w.size) + ":" + w.digest + " ";
    return out;
  };
  const std::string binary("\x00\xff\x01", 3);  // a digest is bytes, a zero among them
  seen_.PutUnsureWrite("/a/b", {5, "first"});
  seen_.PutUnsureWrite("/a/b", {6, binary});
  seen_.PutUnsureWrite("/a/b", {5, "first"});  // the same write again is one
  seen_.PutUnsureWrite("/ab", {1, "sibling"});
  seen_.Close();
  Open();
  EXPECT_EQ(held("/a/b"), "5:first 6:" + binary + " ");
  seen_.MoveUnder("/a", "/x");
  EXPECT_EQ(held("/a/b"), "");
  EXPECT_EQ(held("/x/b"), "5:first 6:" + binary + " ");
  seen_.EraseUnsureWrites("/x/b");
  EXPECT_EQ(held("/x/b"), "");
  seen_.PutUnsureWrite("/x/b", {2, "again"});
  seen_.EraseUnder("/x");
  EXPECT_EQ(held("/x/b"), "");
  EXPECT_EQ(held("/ab"), "1:sibling ");
}

}  // namespace
