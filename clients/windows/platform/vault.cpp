/*
 * Keeps credentials as a JSON array sealed in one per-user file. Each PasswordVault operation
 * takes the mutex and loads the whole list; Add and Remove then change it and store it whole.
 * Nothing is cached between calls, so the file is the only copy of the state. The mutex covers the
 * threads of this process.
 */
#include "platform/vault.h"

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/protect.h"
#include "platform/strings.h"

namespace pelora::platform {

namespace {

using json = nlohmann::json;
// Held by the public methods across load and store, so two changes cannot overwrite each other. It
// is not recursive: the helpers below take no lock, and a public method must not call another
// while holding it.
std::mutex g_vault_mu;
// Atomic because the test switch sets it without taking the mutex.
std::atomic<bool> g_unavailable{false};
constexpr const wchar_t* kDescription = L"pelora.vault";

struct Entry {
  std::wstring resource, user, password;
};

void check_available() {
  if (g_unavailable) throw hresult_error(E_FAIL, L"The credential vault is not available.");
}

std::filesystem::path vault_file() { return PerUserDataFolder() / "credentials.vault"; }

// The caller holds the mutex. This is also where availability is checked, which covers store as
// well, since its callers load first.
std::vector<Entry> load() {
  check_available();
  // The real vault never waits on a file: neither does this one on a pipe or
  // a device put in its file's place, nor reads a file far larger than a vault.
  auto bytes = ReadRegularFileBytes(vault_file(), size_t(16) << 20);
  if (!bytes) return {};  // no vault yet
  std::vector<uint8_t> blob(bytes->begin(), bytes->end()), plain;
  if (!CryptUnprotectData(blob, plain)) throw hresult_error(E_FAIL, L"The credential vault cannot be read.");
  // With exceptions turned off, bad JSON gives a discarded value, which is not an array and so
  // ends in the same E_FAIL as a wrong top-level type.
  json j = json::parse(plain.begin(), plain.end(), nullptr, false);
  if (!j.is_array()) throw hresult_error(E_FAIL, L"The credential vault cannot be read.");
  std::vector<Entry> out;
  for (const auto& e : j) {
    // An element that is not an object is skipped, and the next store leaves it out of the file.
    if (!e.is_object()) continue;
    out.push_back(
        Entry{to_wide(e.value("resource", "")), to_wide(e.value("user", "")), to_wide(e.value("password", ""))});
  }
  return out;
}

void store(const std::vector<Entry>& entries) {
  json j = json::array();
  for (const auto& e : entries)
    j.push_back({{"resource", to_utf8(e.resource)}, {"user", to_utf8(e.user)}, {"password", to_utf8(e.password)}});
  std::string text = j.dump();
  std::vector<uint8_t> blob;
  bool ok = CryptProtectData(std::vector<uint8_t>(text.begin(), text.end()), kDescription, blob);
  std::fill(text.begin(), text.end(), '\0');
  if (!ok) throw hresult_error(E_FAIL, L"The credential vault cannot be written.");
  // Mode 0600 lets only the file's owner read or write it.
  WriteFileAtomic(vault_file(), std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()), 0600);
}

// Being noreturn lets Retrieve end in this call without a return value.
[[noreturn]] void not_found() { throw hresult_error(E_NOT_FOUND, L"Element not found."); }

}  // namespace

// When Retrieve throws, the assignment does not happen and the old password stays.
void PasswordCredential::RetrievePassword() { password_ = PasswordVault().Retrieve(resource_, user_name_).Password(); }

void PasswordVault::Add(const PasswordCredential& c) const {
  std::lock_guard lk(g_vault_mu);
  auto entries = load();
  bool replaced = false;
  for (auto& e : entries) {
    if (e.resource == c.Resource() && e.user == c.UserName()) {
      e.password = c.Password();
      replaced = true;
    }
  }
  if (!replaced) entries.push_back(Entry{c.Resource(), c.UserName(), c.Password()});
  store(entries);
}

PasswordCredential PasswordVault::Retrieve(const std::wstring& resource, const std::wstring& user) const {
  std::lock_guard lk(g_vault_mu);
  for (const auto& e : load())
    if (e.resource == resource && e.user == user) return PasswordCredential(e.resource, e.user, e.password);
  not_found();
}

std::vector<PasswordCredential> PasswordVault::FindAllByResource(const std::wstring& resource) const {
  std::lock_guard lk(g_vault_mu);
  std::vector<PasswordCredential> out;
  // Passwords are left blank here and in RetrieveAll; RetrievePassword fetches one when it is
  // needed.
  for (const auto& e : load())
    if (e.resource == resource) out.emplace_back(e.resource, e.user, L"");
  if (out.empty()) not_found();
  return out;
}

// Unlike FindAllByResource, an empty vault gives an empty list and no error.
std::vector<PasswordCredential> PasswordVault::RetrieveAll() const {
  std::lock_guard lk(g_vault_mu);
  std::vector<PasswordCredential> out;
  for (const auto& e : load()) out.emplace_back(e.resource, e.user, L"");
  return out;
}

void PasswordVault::Remove(const PasswordCredential& c) const {
  std::lock_guard lk(g_vault_mu);
  auto entries = load();
  auto before = entries.size();
  std::erase_if(entries, [&](const Entry& e) { return e.resource == c.Resource() && e.user == c.UserName(); });
  // The size tells whether anything matched; without a match the file is not rewritten.
  if (entries.size() == before) not_found();
  store(entries);
}

void PasswordVault::SetUnavailableForTesting(bool unavailable) { g_unavailable = unavailable; }

}  // namespace pelora::platform
