// The stand-in network's certificate authority, made with OpenSSL's certificate interfaces.
#include "devnet/authority.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace devnet {
namespace {

// Both are seconds added to the current time when a certificate is made: one made at 12:00 is
// valid from 11:00 that day until 12:00 the next. The root and each issued certificate count from
// their own creation, so one issued two hours after the root outlasts it by two hours.
constexpr long kBefore = -3600;
constexpr long kValidity = 86400;

std::shared_ptr<EVP_PKEY> new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return nullptr;
  return {key, EVP_PKEY_free};
}

// `value` is in OpenSSL's configuration syntax. The context gives the parser both certificates,
// because "hash" is computed from the key of `cert` and "keyid:always" is copied from the subject
// key identifier of `issuer`.
bool add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so `ext` is freed here whether or not the add succeeded.
  X509_EXTENSION_free(ext);
  return added;
}

bool is_ipv4(const std::string& name) {
  in_addr address{};
  return inet_pton(AF_INET, name.c_str(), &address) == 1;
}

struct Extension {
  int nid;
  std::string value;
};

// A certificate for `key` named `common_name`, signed by `issuer_key` (self-signed when
// `issuer` is null).
std::shared_ptr<X509> make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer,
                                       EVP_PKEY* issuer_key,
                                       const std::vector<Extension>& extensions) {
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  if (!cert) return nullptr;
  X509* c = cert.get();
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  // 64 random bits keep serials under one issuer distinct without a stored counter.
  if (!serial || BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(c)) == nullptr) {
    return nullptr;
  }
  // `name` points into the certificate and is not freed separately. The CN must be added before
  // the issuer name is set, since a self-signed certificate copies its issuer from it.
  X509_NAME* name = X509_get_subject_name(c);
  // Version numbers count from zero: 2 means X.509 v3, which extensions require.
  if (X509_set_version(c, 2) != 1 || X509_gmtime_adj(X509_getm_notBefore(c), kBefore) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(c), kValidity) == nullptr ||
      X509_set_pubkey(c, key) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(c, issuer != nullptr ? X509_get_subject_name(issuer) : name) != 1) {
    return nullptr;
  }
  // Runs after the public key is set, as the subject key identifier hashes it.
  for (const auto& ext : extensions) {
    if (!add_extension(c, issuer != nullptr ? issuer : c, ext.nid, ext.value)) return nullptr;
  }
  // Signing comes last because the signature covers all the fields above; it returns the
  // signature's size, or 0 on failure.
  if (X509_sign(c, issuer_key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

std::string pem_of(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO and have no terminating zero, so they are copied by length before
  // it is freed.
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

std::expected<Authority, std::string> Authority::create() {
  Authority authority;
  authority.key_ = new_key();
  if (!authority.key_) return std::unexpected("cannot make the test authority's key");
  authority.root_ = make_certificate(authority.key_.get(), "Orteg devnet test authority", nullptr,
                                     authority.key_.get(),
                                     {{NID_basic_constraints, "critical,CA:TRUE"},
                                      {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                      {NID_subject_key_identifier, "hash"}});
  if (!authority.root_) return std::unexpected("cannot make the test authority's certificate");
  authority.root_pem_ = pem_of(authority.root_.get());
  return authority;
}

std::expected<Issued, std::string> Authority::issue(const std::vector<std::string>& names) const {
  auto key = new_key();
  if (!key || names.empty()) return std::unexpected("cannot make a server key");
  std::string alt;
  for (const auto& name : names) {
    if (!alt.empty()) alt += ',';
    alt += (is_ipv4(name) ? "IP:" : "DNS:") + name;
  }
  auto cert = make_certificate(key.get(), names.front(), root_.get(), key_.get(),
                               {{NID_basic_constraints, "critical,CA:FALSE"},
                                {NID_key_usage, "critical,digitalSignature"},
                                {NID_ext_key_usage, "serverAuth"},
                                {NID_subject_alt_name, alt},
                                {NID_authority_key_identifier, "keyid:always"}});
  if (!cert) return std::unexpected("cannot issue a server certificate");
  return Issued(std::move(cert), std::move(key));
}

}  // namespace devnet
