// The client's identity towards streaming hosts (an RSA key and a self-signed
// certificate kept as "client.crt" and "client.key") and the store of paired
// hosts with their pinned certificates ("hosts.json"), all in one folder that
// the caller passes (the per-user data folder in the program).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace pelora::client {

struct ClientIdentity {
  std::string certPem;                 // exactly as stored in "client.crt"
  std::string keyPem;                  // exactly as stored in "client.key" (PKCS #1 PEM)
  std::vector<uint8_t> certSignature;  // signature value of the certificate

  // Loads the pair from the folder, or makes and stores a new one when a
  // file is missing, damaged or the key does not belong to the certificate.
  // Null when a new identity cannot be made or written, or when the folder
  // cannot be examined.
  static std::unique_ptr<ClientIdentity> loadOrCreate(const std::filesystem::path& folder);
  // Null when either text is empty or the certificate does not parse.
  static std::unique_ptr<ClientIdentity> fromPem(std::string certPem, std::string keyPem);
};

// A new RSA-2048 key and a self-signed certificate (CN "Pelora", 7300 days).
bool generateIdentity(std::string& certPem, std::string& keyPem);
// True when the private key parses and belongs to the certificate.
bool keyMatchesCertificate(const std::string& certPem, const std::string& keyPem);

// The whole file as raw bytes; empty when it cannot be opened.
std::string readFileText(const std::filesystem::path& path);
// Replaces the file through a temporary file in the same folder and a rename,
// so a reader never sees a half-written file. With ownerOnly the file is
// created readable and writable by its owner only. False on any failure (the
// old file is then untouched).
bool writeFileText(const std::filesystem::path& path, const std::string& text, bool ownerOnly = false);

struct PairedHost {
  std::string address;     // the key of the store, exactly as the connect flow uses it
  std::string name;        // display name ("Pelora host")
  std::string serverCert;  // the host's certificate, PEM
};

class PairedHostStore {
 public:
  // Creates the folder when missing and loads "hosts.json" from it.
  explicit PairedHostStore(const std::filesystem::path& folder);

  bool contains(const std::string& address) const;
  std::string serverCert(const std::string& address) const;  // empty when not stored
  // Stores or replaces the entry and saves; false when the file could not be written.
  bool upsert(const PairedHost& host);
  // Erases the entry and saves; true (and nothing written) when it was not stored.
  bool remove(const std::string& address);

  const std::filesystem::path& path() const { return path_; }
  size_t size() const { return hosts_.size(); }

 private:
  void load();
  bool save() const;

  std::filesystem::path path_;
  std::unordered_map<std::string, PairedHost> hosts_;
};

}  // namespace pelora::client
