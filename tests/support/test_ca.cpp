/*
 * Creates a temporary directory and has the openssl command fill it with a CA and a server
 * certificate signed by it. The constructor does all the work and the destructor deletes the
 * directory. A failure at either stage is reported to the running test and leaves the object not
 * ok.
 */
#include "tests/support/test_ca.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace test_support {
namespace {

bool Run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

TestCa::TestCa(const std::vector<std::string>& names) {
  std::string templ = (std::filesystem::temp_directory_path() / "nps-test-ca-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  // Set only once the directory exists; while it is empty the destructor removes nothing.
  dir_ = templ;
  ca_file_ = dir_ + "/ca.pem";
  cert_file_ = dir_ + "/server.pem";
  key_file_ = dir_ + "/server.key";
  std::string san;
  for (const auto& name : names) san += (san.empty() ? "" : ",") + name;
  {
    // The inner scope closes the stream, so the extensions are on disk before openssl reads them.
    std::ofstream ext(dir_ + "/server.ext");
    ext << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\n";
  }
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // The order matters: the last command signs the second's request with the first's key, and &&
  // stops at the first failure.
  ok_ = Run("openssl req -x509 " + key + " -keyout " + dir_ + "/ca.key -out " + ca_file_ +
            " -days 2 -subj /CN=nps-test-ca") &&
        Run("openssl req " + key + " -keyout " + key_file_ + " -out " + dir_ +
            "/server.csr -subj /CN=nps-test-server") &&
        Run("openssl x509 -req -in " + dir_ + "/server.csr -CA " + ca_file_ + " -CAkey " + dir_ +
            "/ca.key -CAcreateserial -out " + cert_file_ + " -days 2 -extfile " + dir_ +
            "/server.ext");
  if (!ok_) ADD_FAILURE() << "openssl could not make the test CA in " << dir_;
}

TestCa::~TestCa() {
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace test_support
