#include "platform/kemblat/ssl_files.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <utility>

#include "platform/os/dir_list.h"
#include "platform/os/program_dir.h"

namespace kemblat {
namespace {

constexpr int kKeyBits = 2048;
constexpr long kValidityDays = 3650;

// Upper bounds of the name attributes, in characters (X.520 and PKCS #9).
constexpr size_t kMaxCountry = 2;
constexpr size_t kMaxStateOrCity = 128;
constexpr size_t kMaxOrganisation = 64;
constexpr size_t kMaxCommonName = 64;
constexpr size_t kMaxEmail = 128;
constexpr size_t kMaxDnsName = 253;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Never asks for a pass phrase: an encrypted key simply fails to load (the
// default would prompt on the terminal of a service).
int NoPassword(char*, int, int, void*) {
  return 0;
}

BioPtr MemoryBio(std::string_view data) {
  if (data.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

bool AddNameEntry(X509_NAME* name, int nid, const std::string& value) {
  if (value.empty()) return true;
  const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
  int len = static_cast<int>(value.size());
  if (X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8, bytes, len, -1, 0) == 1) return true;
  // Not UTF-8: take the bytes as Latin-1 characters.
  ERR_clear_error();
  if (X509_NAME_add_entry_by_NID(name, nid, MBSTRING_ASC, bytes, len, -1, 0) == 1) return true;
  ERR_clear_error();
  return false;
}

bool IsAsciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Two letters in upper case; anything else cannot stand as a country code.
std::string CountryCode(const std::string& text) {
  if (text.size() != kMaxCountry || !IsAsciiLetter(text[0]) || !IsAsciiLetter(text[1])) return {};
  std::string out = text;
  for (char& c : out) c = static_cast<char>(c & ~0x20);
  return out;
}

X509NamePtr BuildSubject(const CertificateIdentity& id) {
  X509NamePtr name(X509_NAME_new());
  if (!name) return nullptr;
  // Entries that cannot be encoded are left out rather than failing the whole
  // certificate: the host name and the key are what matter to the peers.
  AddNameEntry(name.get(), NID_countryName, CountryCode(id.country));
  AddNameEntry(name.get(), NID_stateOrProvinceName, CutText(id.state, kMaxStateOrCity));
  AddNameEntry(name.get(), NID_localityName, CutText(id.city, kMaxStateOrCity));
  AddNameEntry(name.get(), NID_organizationName, CutText(id.company, kMaxOrganisation));
  AddNameEntry(name.get(), NID_organizationalUnitName, CutText(id.department, kMaxOrganisation));
  AddNameEntry(name.get(), NID_commonName, CutText(id.host_name, kMaxCommonName));
  AddNameEntry(name.get(), NID_pkcs9_emailAddress, CutText(id.email, kMaxEmail));
  return name;
}

bool IsDnsNameChar(char c) {
  return IsAsciiLetter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '*' || c == '_';
}

// The host as a subject alternative name (an IP address or a DNS name), or null
// when the text is neither.
X509ExtPtr SubjectAltName(const std::string& host) {
  if (host.empty() || host.size() > kMaxDnsName) return nullptr;
  GeneralNamesPtr names(GENERAL_NAMES_new());
  GENERAL_NAME* gen = GENERAL_NAME_new();
  if (!names || !gen) {
    GENERAL_NAME_free(gen);
    return nullptr;
  }
  if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str())) {
    GENERAL_NAME_set0_value(gen, GEN_IPADD, ip);
  } else {
    ERR_clear_error();
    for (char c : host) {
      if (!IsDnsNameChar(c)) {
        GENERAL_NAME_free(gen);
        return nullptr;
      }
    }
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    if (!dns || ASN1_STRING_set(dns, host.data(), static_cast<int>(host.size())) != 1) {
      ASN1_IA5STRING_free(dns);
      GENERAL_NAME_free(gen);
      return nullptr;
    }
    GENERAL_NAME_set0_value(gen, GEN_DNS, dns);
  }
  if (sk_GENERAL_NAME_push(names.get(), gen) <= 0) {
    GENERAL_NAME_free(gen);
    return nullptr;
  }
  return X509ExtPtr(X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get()));
}

bool AddConfExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool SetRandomSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) return false;
  bytes[0] &= 0x7F;  // positive
  bytes[0] |= 0x40;  // and of full length
  BignumPtr bn(BN_bin2bn(bytes, sizeof(bytes), nullptr));
  return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

X509Ptr MakeSelfSigned(EVP_PKEY* key, X509_NAME* subject, X509_EXTENSION* alt_name) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1 || !SetRandomSerial(cert.get()) ||
      X509_set_subject_name(cert.get(), subject) != 1 ||
      X509_set_issuer_name(cert.get(), subject) != 1 || X509_set_pubkey(cert.get(), key) != 1 ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), kValidityDays, 0, nullptr)) {
    return nullptr;
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  if (!AddConfExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE") ||
      !AddConfExtension(cert.get(), &ctx, NID_key_usage,
                        "critical,digitalSignature,keyEncipherment") ||
      !AddConfExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth") ||
      !AddConfExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash")) {
    return nullptr;
  }
  if (alt_name && X509_add_ext(cert.get(), alt_name, -1) != 1) return nullptr;
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

bool AddChallengePassword(X509_REQ* req, const std::string& password) {
  if (password.empty()) return true;
  const auto* bytes = reinterpret_cast<const unsigned char*>(password.data());
  int len = static_cast<int>(password.size());
  if (X509_REQ_add1_attr_by_NID(req, NID_pkcs9_challengePassword, MBSTRING_UTF8, bytes, len) == 1)
    return true;
  ERR_clear_error();
  if (X509_REQ_add1_attr_by_NID(req, NID_pkcs9_challengePassword, MBSTRING_ASC, bytes, len) == 1)
    return true;
  ERR_clear_error();
  return false;
}

X509ReqPtr MakeRequest(EVP_PKEY* key, X509_NAME* subject, X509_EXTENSION* alt_name,
                       const std::string& password) {
  X509ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), 0) != 1 ||
      X509_REQ_set_subject_name(req.get(), subject) != 1 ||
      X509_REQ_set_pubkey(req.get(), key) != 1) {
    return nullptr;
  }
  AddChallengePassword(req.get(), password);
  if (alt_name) {
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    bool ok = exts && sk_X509_EXTENSION_push(exts, alt_name) > 0 &&
              X509_REQ_add_extensions(req.get(), exts) == 1;
    sk_X509_EXTENSION_free(exts);  // alt_name stays with the caller
    if (!ok) return nullptr;
  }
  if (X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) return nullptr;
  return req;
}

template <typename Writer>
std::optional<std::string> ToPem(Writer write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !write(bio.get())) return std::nullopt;
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  if (len <= 0 || !data) return std::nullopt;
  return std::string(data, static_cast<size_t>(len));
}

// Removes a temporary file unless it was renamed into place.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  bool Create(const std::string& dir, std::string_view data, mode_t mode) {
    std::string tmpl = platform::JoinPath(dir, ".kemblat.XXXXXX");
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return false;
    path_ = tmpl;
    bool ok = ::fchmod(fd, mode) == 0;
    size_t done = 0;
    while (ok && done < data.size()) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        ok = false;
      else
        done += static_cast<size_t>(n);
    }
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    return ok;
  }
  bool RenameTo(const std::string& path) {
    if (::rename(path_.c_str(), path.c_str()) != 0) return false;
    path_.clear();
    return true;
  }

 private:
  std::string path_;
};

}  // namespace

std::string CutText(std::string_view text, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    bool continuation = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    if (!continuation && chars++ == max_chars) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

std::string FindFile(const std::string& dir, std::string_view name) {
  std::string exact = platform::JoinPath(dir, name);
  if (Exists(exact)) return exact;
  auto found = platform::FindNameNoCase(dir, name);
  if (!found) return {};
  std::string path = platform::JoinPath(dir, *found);
  return Exists(path) ? path : std::string();
}

CredentialPaths FindCredentialPaths(const std::string& dir) {
  return CredentialPaths{FindFile(dir, kKeyFileName), FindFile(dir, kCertFileName),
                         FindFile(dir, kSignedFileName)};
}

std::optional<std::string> ReadCredentialFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[16384];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > kMaxCredentialFileSize) {
      ok = false;
      break;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return data;
}

KeyPtr ParsePrivateKey(std::string_view pem) {
  BioPtr bio = MemoryBio(pem);
  if (!bio) return nullptr;
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr));
  ERR_clear_error();
  return key;
}

CertChain ParseCertificates(std::string_view data) {
  CertChain chain;
  if (data.find("-----BEGIN") != std::string_view::npos) {
    BioPtr bio = MemoryBio(data);
    if (!bio) return chain;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, NoPassword, nullptr)) {
      chain.emplace_back(cert);
    }
  } else if (!data.empty() && data.size() <= static_cast<size_t>(LONG_MAX)) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(data.size())))
      chain.emplace_back(cert);
  }
  ERR_clear_error();
  return chain;
}

namespace {

// Puts the certificate that belongs to key first; false when none does.
bool OrderForKey(CertChain& chain, EVP_PKEY* key) {
  for (size_t i = 0; i < chain.size(); ++i) {
    if (X509_check_private_key(chain[i].get(), key) == 1) {
      if (i != 0) std::swap(chain[0], chain[i]);
      ERR_clear_error();
      return true;
    }
  }
  ERR_clear_error();
  return false;
}

CertChain LoadChain(const std::string& path) {
  auto data = ReadCredentialFile(path);
  return data ? ParseCertificates(*data) : CertChain{};
}

}  // namespace

std::optional<ServerIdentity> LoadServerIdentity(const CredentialPaths& paths) {
  auto key_pem = ReadCredentialFile(paths.key);
  if (!key_pem) return std::nullopt;
  ServerIdentity id;
  id.key = ParsePrivateKey(*key_pem);
  if (!id.key) return std::nullopt;
  // A signed certificate for an older key (the key was made anew since) is
  // passed over, so the server never presents a certificate it cannot use.
  CertChain signed_chain = LoadChain(paths.ca);
  if (OrderForKey(signed_chain, id.key.get())) {
    id.chain = std::move(signed_chain);
    id.signed_by_ca = true;
    return id;
  }
  CertChain own = LoadChain(paths.cert);
  if (OrderForKey(own, id.key.get())) {
    id.chain = std::move(own);
    return id;
  }
  return std::nullopt;
}

bool GenerateCertificate(const std::string& dir, const CertificateIdentity& identity) {
  KeyPtr key(EVP_RSA_gen(kKeyBits));
  X509NamePtr subject = BuildSubject(identity);
  if (!key || !subject) {
    ERR_clear_error();
    return false;
  }
  X509ExtPtr alt_name = SubjectAltName(identity.host_name);
  ERR_clear_error();
  X509Ptr cert = MakeSelfSigned(key.get(), subject.get(), alt_name.get());
  X509ReqPtr req =
      MakeRequest(key.get(), subject.get(), alt_name.get(), identity.challenge_password);
  if (!cert || !req) {
    ERR_clear_error();
    return false;
  }
  auto key_pem = ToPem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  auto cert_pem = ToPem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()) == 1; });
  auto req_pem = ToPem([&](BIO* b) { return PEM_write_bio_X509_REQ(b, req.get()) == 1; });
  ERR_clear_error();
  if (!key_pem || !cert_pem || !req_pem) return false;

  // All three are written before any is put in place; the key is readable by
  // its owner only.
  TempFile key_tmp, cert_tmp, req_tmp;
  if (!key_tmp.Create(dir, *key_pem, 0600) || !cert_tmp.Create(dir, *cert_pem, 0644) ||
      !req_tmp.Create(dir, *req_pem, 0644)) {
    return false;
  }
  return key_tmp.RenameTo(platform::JoinPath(dir, kKeyFileName)) &&
         cert_tmp.RenameTo(platform::JoinPath(dir, kCertFileName)) &&
         req_tmp.RenameTo(platform::JoinPath(dir, kRequestFileName));
}

}  // namespace kemblat
