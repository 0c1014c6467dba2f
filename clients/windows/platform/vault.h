// The current user's password vault: credentials (resource, user name,
// password) kept in one protected file of the per-user data folder
// ("credentials.vault", sealed with CryptProtectData and replaced atomically).
// Failing calls raise hresult_error: E_NOT_FOUND for a missing credential,
// E_FAIL when the vault cannot be read or written.
#pragma once

#include <string>
#include <vector>

namespace pelora::platform {

class PasswordCredential {
 public:
  PasswordCredential() = default;
  PasswordCredential(std::wstring resource, std::wstring user_name, std::wstring password)
      : resource_(std::move(resource)), user_name_(std::move(user_name)), password_(std::move(password)) {}

  std::wstring Resource() const { return resource_; }
  std::wstring UserName() const { return user_name_; }
  std::wstring Password() const { return password_; }
  void Password(std::wstring p) { password_ = std::move(p); }
  // Credentials from FindAllByResource come without their password until this.
  void RetrievePassword();

 private:
  std::wstring resource_, user_name_, password_;
};

class PasswordVault {
 public:
  // Adds the credential, replacing one with the same resource and user name.
  void Add(const PasswordCredential& credential) const;
  // The credential with its password.
  PasswordCredential Retrieve(const std::wstring& resource, const std::wstring& user_name) const;
  // Every credential of the resource, without passwords; raises E_NOT_FOUND when none.
  std::vector<PasswordCredential> FindAllByResource(const std::wstring& resource) const;
  std::vector<PasswordCredential> RetrieveAll() const;
  // Removes the credential with its resource and user name; E_NOT_FOUND when missing.
  void Remove(const PasswordCredential& credential) const;

  // Tests make every call fail with E_FAIL (a vault that cannot be used).
  static void SetUnavailableForTesting(bool unavailable);
};

}  // namespace pelora::platform
