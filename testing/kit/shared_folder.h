// A folder every user of the computer may write to, as the temporary folder
// is (mode 1777), and things planted in it by another user, for tests of code
// that must trust neither. Planting as another user needs root: the tests
// skip elsewhere (CanPlantAsOtherUser).
//
//   pelora::testing::MakeSharedFolder(root / "tmp");
//   pelora::testing::PlantFolder(root / "tmp" / "Pelora");           // another user's
//   pelora::testing::PlantLink(root / "tmp" / "Pelora" / "x", victim);
#pragma once

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

namespace pelora::testing {

inline constexpr uid_t kOtherUser = 65534;  // nobody

inline bool CanPlantAsOtherUser() { return ::geteuid() == 0; }

// Makes dir (and its parents), mode 1777.
inline void MakeSharedFolder(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 01777);
}

// Makes each missing folder of dir as owner's, open to all (0777).
inline void PlantFolder(const std::filesystem::path& dir, uid_t owner = kOtherUser) {
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0777) != 0) continue;
    ::chmod(cur.c_str(), 0777);
    (void)!::chown(cur.c_str(), owner, owner);
  }
}

// A link at link to target, owned by owner.
inline void PlantLink(const std::filesystem::path& link, const std::filesystem::path& target,
                      uid_t owner = kOtherUser) {
  std::filesystem::create_symlink(target, link);
  (void)!::lchown(link.c_str(), owner, owner);
}

}  // namespace pelora::testing
