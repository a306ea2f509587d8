// A throwaway certificate authority for TLS tests, made with the openssl command: a CA
// certificate and one server certificate it signed for the given names, in a fresh temporary
// directory that the destructor removes.
#pragma once

#include <string>
#include <vector>

namespace test_support {

class TestCa {
 public:
  // `names` become the server certificate's subjectAltName entries: "DNS:localhost",
  // "IP:127.0.0.1". Fails the calling test (ADD_FAILURE) when openssl fails; ok() says so.
  explicit TestCa(const std::vector<std::string>& names);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  bool ok() const { return ok_; }
  const std::string& ca_file() const { return ca_file_; }      // the CA certificate (PEM)
  const std::string& cert_file() const { return cert_file_; }  // the server's certificate
  const std::string& key_file() const { return key_file_; }    // the server's private key

 private:
  std::string dir_;
  std::string ca_file_;
  std::string cert_file_;
  std::string key_file_;
  bool ok_ = false;
};

}  // namespace test_support
