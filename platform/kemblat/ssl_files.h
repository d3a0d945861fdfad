// The server's key and certificates in the program directory: finding, loading
// and making them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/kemblat/openssl_ptr.h"

namespace kemblat {

inline constexpr const char* kKeyFileName = "SSL.KEY";
inline constexpr const char* kCertFileName = "SSL.CRT";
inline constexpr const char* kRequestFileName = "SSL.CSR";
inline constexpr const char* kSignedFileName = "SSL.CA";

// Longest text taken for each field of a certificate request.
inline constexpr size_t kMaxCertText = 249;
// Key and certificate files larger than this are not read.
inline constexpr size_t kMaxCredentialFileSize = 1024 * 1024;

// Path of a file of dir: the exact name when it exists, else an entry whose name
// differs only in case, else "".
std::string FindFile(const std::string& dir, std::string_view name);

// Where the credentials of dir lie ("" for a missing file).
struct CredentialPaths {
  std::string key;
  std::string cert;
  std::string ca;
  bool operator==(const CredentialPaths&) const = default;
};
CredentialPaths FindCredentialPaths(const std::string& dir);

// The whole of a file of at most kMaxCredentialFileSize bytes.
std::optional<std::string> ReadCredentialFile(const std::string& path);

// An unencrypted PEM private key, or null.
KeyPtr ParsePrivateKey(std::string_view pem);
// The certificates of a PEM text in order, or the one certificate of DER bytes.
CertChain ParseCertificates(std::string_view data);

// The key and the chain to present: the signed certificate of SSL.CA when it
// belongs to the key, else the self-signed one of SSL.CRT.
struct ServerIdentity {
  KeyPtr key;
  CertChain chain;  // the server's certificate first
  bool signed_by_ca = false;
};
std::optional<ServerIdentity> LoadServerIdentity(const CredentialPaths& paths);

// What the administrator enters for a new certificate; any field may be empty.
struct CertificateIdentity {
  std::string country;
  std::string state;
  std::string city;
  std::string company;
  std::string department;
  std::string host_name;
  std::string email;
  std::string challenge_password;
};

// Makes a new key, a self-signed certificate and a sign request in dir
// (SSL.KEY, SSL.CRT, SSL.CSR). Nothing in dir changes unless all three were
// made and written.
bool GenerateCertificate(const std::string& dir, const CertificateIdentity& identity);

// At most max_chars characters of UTF-8 text, never cutting a character apart.
std::string CutText(std::string_view text, size_t max_chars);

}  // namespace kemblat
