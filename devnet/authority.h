// A certificate authority made for the stand-in network when it starts: a fresh P-256 key and a
// self-signed root, which issues server certificates for the stand-in's HTTPS services. No key
// of it is ever written to disk or kept beyond the process; the launcher's own agents do not
// trust it, which is what lets tests see a real handshake refused.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace devnet {

// A server certificate and its private key.
class Issued {
 public:
  Issued(std::shared_ptr<X509> certificate, std::shared_ptr<EVP_PKEY> key)
      : certificate_(std::move(certificate)), key_(std::move(key)) {}
  [[nodiscard]] X509* certificate() const { return certificate_.get(); }
  [[nodiscard]] EVP_PKEY* key() const { return key_.get(); }

 private:
  std::shared_ptr<X509> certificate_;
  std::shared_ptr<EVP_PKEY> key_;
};

class Authority {
 public:
  [[nodiscard]] static std::expected<Authority, std::string> create();

  // The root certificate as PEM text: what a test gives its agents to trust this authority.
  [[nodiscard]] const std::string& root_pem() const { return root_pem_; }

  // A certificate for the given names: dotted IPv4 addresses become IP names, anything else
  // DNS names. Valid from an hour ago for a day.
  [[nodiscard]] std::expected<Issued, std::string> issue(
      const std::vector<std::string>& names) const;

 private:
  Authority() = default;
  std::shared_ptr<X509> root_;
  std::shared_ptr<EVP_PKEY> key_;
  std::string root_pem_;
};

}  // namespace devnet
