// Words of the applications commands and tools: request ids, verb forms,
// lists of names and download sizes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelora::cli {

// "cli-" and 16 lower-case hexadecimal digits from 8 random bytes.
std::string newAppRequestID();

struct AppVerbWords {
  std::string participle;  // "Installing"
  std::string noun;        // "install"
  std::string past;        // "installed"
};
// "remove" and "update" have their own words; every other verb is an install.
AppVerbWords appVerbWords(const std::string& verb);

std::string appIsAre(size_t count);   // "is" for 1, else "are"
std::string appItThem(size_t count);  // "it" for 1, else "them"
// "", "a", "a and b", "a, b and c".
std::string joinAppNames(const std::vector<std::string>& names);
// "an unknown amount", "under 1 MB", "12 MB", "1.5 GB", "2 GB".
std::string appDownloadSize(int64_t bytes);

// The catalog names of application ids, in order. Catalog is any type with
// name(id) -> text (the id itself when the catalog has no such entry); a
// null catalog leaves the ids as they are.
template <class Catalog>
std::vector<std::string> appNames(const std::vector<std::string>& ids, const Catalog* catalog) {
  std::vector<std::string> out;
  for (const auto& id : ids) out.push_back(catalog ? catalog->name(id) : id);
  return out;
}
// The ids in working order, each by its catalog name, joined by ", then ".
template <class Catalog>
std::string appPlanLine(const std::vector<std::string>& ids, const Catalog* catalog) {
  std::string out;
  for (const auto& name : appNames(ids, catalog)) {
    if (!out.empty()) out += ", then ";
    out += name;
  }
  return out;
}

}  // namespace pelora::cli
