// The client context's files: a client key handed over as a systemd
// credential, and errors that name the file at fault but show none of it.
#include "pkg/tls/context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>

#include "tests/env/temp_dir.h"

namespace tls {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs the certificate script once, on the first call, and shares its folder among the tests. The
// folder is declared first because the command needs its path.
const testenv::TempDir& Certs() {
  static const testenv::TempDir dir;
  static const bool made = std::system(("sh " TLS_MAKE_CERTS " " + dir.path()).c_str()) == 0;
  if (!made) std::abort();
  return dir;
}

ClientOptions WithClientKey(std::string cert, std::string key) {
  ClientOptions o;
  o.ca_file = Certs() / "ca.pem";
  o.client_cert = std::move(cert);
  o.client_key = std::move(key);
  return o;
}

TEST(ClientContext, AKeyWithoutAFolderIsTheServiceManagersCredential) {
  // As LoadCredential=ami-client.key:/etc/... hands it over.
  testenv::TempDir credentials;
  // The key lies only in the credentials folder, under the bare name given below, so Make succeeds
  // only if it looks there.
  credentials.Write("ami-client.key", testenv::ReadFile(Certs() / "client.key"));
  ::setenv("CREDENTIALS_DIRECTORY", credentials.path().c_str(), 1);
  // Make reads the variable during this call, so it can be unset right after, before a failing
  // check or another test could be affected by it.
  auto made = ClientContext::Make(WithClientKey(Certs() / "client.pem", "ami-client.key"));
  ::unsetenv("CREDENTIALS_DIRECTORY");
  EXPECT_TRUE(made) << made.error().message();
}

// The server's key is well formed but fails as it is loaded, because the certificate is already in
// the context to compare with. The empty key is refused before either client file is opened.
TEST(ClientContext, FilesAtFaultAreNamed) {
  const std::string key = testenv::ReadFile(Certs() / "client.key");
  struct Case {
    ClientOptions options;
    std::string error;
  } cases[] = {
      {WithClientKey(Certs() / "client.pem", Certs() / "server.key"),
       "key " + Certs() / "server.key" + ": key values mismatch"},
      {WithClientKey(Certs() / "client.pem", Certs() / "missing.key"),
       "key " + Certs() / "missing.key" + ": "},
      {WithClientKey(Certs() / "client.pem", ""),
       "a client certificate needs both its certificate and its key"},
      {WithClientKey(Certs() / "client.key", Certs() / "client.key"),
       "certificate " + Certs() / "client.key" + ": "},
  };
  for (const Case& c : cases) {
    auto made = ClientContext::Make(c.options);
    // An assertion, since error() below needs a failed result.
    ASSERT_FALSE(made) << c.error;
    EXPECT_THAT(made.error().message(), StartsWith(c.error));
    EXPECT_THAT(made.error().message(), Not(HasSubstr("PRIVATE KEY")));
    // Offset 30 lies past a BEGIN PRIVATE KEY line, which takes 27 characters and a newline, so
    // this looks for the key's body.
    EXPECT_THAT(made.error().message(), Not(HasSubstr(key.substr(30, 20))));
  }
  // With a pin and no CA file no trust store is loaded, so the pin's form is the first thing that
  // can fail.
  ClientOptions bad_pin;
  bad_pin.pin_sha256 = "YLod3a44xBQSQ/MbsmVHE3FckC8zQh18LIE4CrzAYto";  // the = cut off
  auto pinned = ClientContext::Make(bad_pin);
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error().message(),
            "key pin \"YLod3a44xBQSQ/MbsmVHE3FckC8zQh18LIE4CrzAYto\" is not a base64 SHA-256 (44 "
            "characters)");
  ClientOptions no_ca;
  no_ca.ca_file = Certs() / "none.pem";
  auto made = ClientContext::Make(no_ca);
  ASSERT_FALSE(made);
  EXPECT_THAT(made.error().message(), StartsWith("CA file " + Certs() / "none.pem" + ": "));
}

}  // namespace
}  // namespace tls
