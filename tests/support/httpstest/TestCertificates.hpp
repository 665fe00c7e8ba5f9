#pragma once
// Test certificate authorities made at run time with OpenSSL (EC P-256,
// SHA-256): a trusted authority that issues the stand-in servers' certificate
// for 127.0.0.1, ::1 and localhost, and a second authority that nothing
// trusts. The PEM files live in a fresh temporary folder removed on
// destruction. Not thread-safe to build; read-only afterwards.
#include <filesystem>
#include <string>

namespace halvern::test {

class TestPki {
 public:
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // The trusted authority's certificate (give this to the client).
  const std::string& CaFile() const noexcept { return ca_file_; }
  // A certificate and key issued by the trusted authority for loopback.
  const std::string& ServerCertPem() const noexcept { return server_cert_pem_; }
  const std::string& ServerKeyPem() const noexcept { return server_key_pem_; }
  // A loopback certificate issued by the authority that nobody trusts.
  const std::string& UntrustedCertPem() const noexcept { return untrusted_cert_pem_; }
  const std::string& UntrustedKeyPem() const noexcept { return untrusted_key_pem_; }
  const std::filesystem::path& Folder() const noexcept { return folder_; }

 private:
  std::filesystem::path folder_;
  std::string ca_file_;
  std::string server_cert_pem_, server_key_pem_;
  std::string untrusted_cert_pem_, untrusted_key_pem_;
};

}  // namespace halvern::test
