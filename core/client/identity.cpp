#include "core/client/identity.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/client/crypto.h"
#include "core/client/util.h"

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pelora::client {

namespace fs = std::filesystem;

namespace {

constexpr long kValiditySeconds = 630720000;  // 7300 days

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using Bio = std::unique_ptr<BIO, BioDeleter>;

std::string bioToString(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  if (len <= 0 || !data) return {};
  return std::string(data, static_cast<size_t>(len));
}

// Existence that tells "missing" apart from "cannot look".
enum class Presence { Present, Missing, Unknown };

Presence presence(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory ? Presence::Missing : Presence::Unknown;
  return fs::exists(st) ? Presence::Present : Presence::Missing;
}

void restrictToOwner(const fs::path& p) {
  std::error_code ec;
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
}

#ifndef _WIN32
bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}
#endif

}  // namespace

std::string readFileText(const fs::path& path) {
  // Reading something that is not a file (a folder in its place) makes the
  // stream library throw; that is just an unreadable file here.
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return {};
  }
}

bool writeFileText(const fs::path& path, const std::string& text, bool ownerOnly) {
  const auto suffix = util::HexEncode(crypto::randomBytes(6));
  fs::path tmp = path;
  tmp += ".tmp-" + (suffix.empty() ? std::string("0") : suffix);
#ifndef _WIN32
  const mode_t mode = ownerOnly ? 0600 : 0644;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // The umask may have narrowed the mode; owner-only must hold exactly.
  bool ok = (!ownerOnly || ::fchmod(fd, 0600) == 0) && writeAll(fd, text) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
#else
  bool ok;
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    ok = static_cast<bool>(out);
  }
  if (ok && ownerOnly) restrictToOwner(tmp);
#endif
  std::error_code ec;
  if (ok) {
    fs::rename(tmp, path, ec);
    ok = !ec;
  }
  if (!ok) fs::remove(tmp, ec);
  return ok;
}

bool generateIdentity(std::string& certPem, std::string& keyPem) {
  certPem.clear();
  keyPem.clear();
  Pkey key(EVP_RSA_gen(2048));
  if (!key) return false;
  std::unique_ptr<X509, crypto::X509Deleter> cert(X509_new());
  if (!cert) return false;
  if (ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0) != 1) return false;
  if (X509_set_version(cert.get(), 2) != 1) return false;
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0)) return false;
  if (!X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds)) return false;
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return false;
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Pelora"), -1, -1,
                                 0) != 1)
    return false;
  if (X509_set_issuer_name(cert.get(), name) != 1) return false;
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return false;

  Bio certBio(BIO_new(BIO_s_mem()));
  Bio keyBio(BIO_new(BIO_s_mem()));
  if (!certBio || !keyBio) return false;
  if (PEM_write_bio_X509(certBio.get(), cert.get()) != 1) return false;
  // The traditional (PKCS #1, "BEGIN RSA PRIVATE KEY") form, which stored
  // identities already use.
  if (PEM_write_bio_PrivateKey_traditional(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return false;
  certPem = bioToString(certBio.get());
  keyPem = bioToString(keyBio.get());
  return !certPem.empty() && !keyPem.empty();
}

bool keyMatchesCertificate(const std::string& certPem, const std::string& keyPem) {
  auto cert = crypto::readPemCertificate(certPem);
  if (!cert || keyPem.empty()) return false;
  auto key = crypto::readPemPrivateKey(keyPem);
  return key && X509_check_private_key(cert.get(), key.get()) == 1;
}

std::unique_ptr<ClientIdentity> ClientIdentity::fromPem(std::string certPem, std::string keyPem) {
  if (certPem.empty() || keyPem.empty()) return nullptr;
  auto signature = crypto::certSignature(certPem);
  if (signature.empty()) return nullptr;
  auto id = std::make_unique<ClientIdentity>();
  id->certPem = std::move(certPem);
  id->keyPem = std::move(keyPem);
  id->certSignature = std::move(signature);
  return id;
}

std::unique_ptr<ClientIdentity> ClientIdentity::loadOrCreate(const fs::path& folder) {
  // Two callers at once (a stream connect and the files attach) would each
  // make an identity and write its files over the other's, so the one a
  // host paired with, or even a matching key and certificate, is lost.
  static std::mutex creating;
  std::lock_guard lock(creating);
  std::error_code ec;
  fs::create_directories(folder, ec);
  const fs::path certPath = folder / "client.crt";
  const fs::path keyPath = folder / "client.key";

  const Presence certState = presence(certPath);
  const Presence keyState = certState == Presence::Present ? presence(keyPath) : Presence::Missing;
  // A file we cannot even look at is not replaced: that could throw away a
  // working identity that the host knows.
  if (certState == Presence::Unknown || keyState == Presence::Unknown) return nullptr;

  if (certState == Presence::Present && keyState == Presence::Present) {
    std::string certPem = readFileText(certPath);
    std::string keyPem = readFileText(keyPath);
    if (keyMatchesCertificate(certPem, keyPem)) {
      if (auto id = fromPem(std::move(certPem), std::move(keyPem))) {
        restrictToOwner(keyPath);
        return id;
      }
    }
  }

  std::string certPem, keyPem;
  if (!generateIdentity(certPem, keyPem)) return nullptr;
  // The key goes first and owner-only from its creation; the certificate
  // is written last so that a crash in between leaves a mismatched pair,
  // which the next load replaces.
  if (!writeFileText(keyPath, keyPem, /*ownerOnly=*/true)) return nullptr;
  if (!writeFileText(certPath, certPem)) return nullptr;
  return fromPem(std::move(certPem), std::move(keyPem));
}

// ---------------------------------------------------------------------------

PairedHostStore::PairedHostStore(const fs::path& folder) : path_(folder / "hosts.json") {
  std::error_code ec;
  fs::create_directories(folder, ec);
  load();
}

void PairedHostStore::load() {
  hosts_.clear();
  const std::string text = readFileText(path_);
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) return;
  auto member = [](const nlohmann::json& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end()) return true;  // missing: empty text
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  for (const auto& element : doc) {
    // An element that is not an object, or a member that is not text, is
    // skipped alone so the other pairings survive.
    if (!element.is_object()) continue;
    PairedHost host;
    if (!member(element, "address", host.address) || !member(element, "name", host.name) ||
        !member(element, "server_cert", host.serverCert))
      continue;
    if (host.address.empty()) continue;
    hosts_[host.address] = std::move(host);
  }
}

bool PairedHostStore::save() const {
  nlohmann::json doc = nlohmann::json::array();
  for (const auto& [address, host] : hosts_) {
    doc.push_back({{"address", host.address}, {"name", host.name}, {"server_cert", host.serverCert}});
  }
  // Replacement keeps invalid UTF-8 from throwing in dump.
  const std::string text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return writeFileText(path_, text);
}

bool PairedHostStore::contains(const std::string& address) const { return hosts_.count(address) != 0; }

std::string PairedHostStore::serverCert(const std::string& address) const {
  auto it = hosts_.find(address);
  return it == hosts_.end() ? std::string() : it->second.serverCert;
}

bool PairedHostStore::upsert(const PairedHost& host) {
  hosts_[host.address] = host;
  return save();
}

bool PairedHostStore::remove(const std::string& address) {
  if (hosts_.erase(address) == 0) return true;
  return save();
}

}  // namespace pelora::client
