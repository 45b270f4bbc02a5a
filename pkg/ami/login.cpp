/*
 * Runs the login dialogue through the caller's `exchange`, so it needs no connection of its own.
 * The plain kind is one action; the MD5 kind asks for a challenge and hashes it with the secret.
 * Refusals come back as replies, while errors from `exchange` pass through unchanged.
 */
#include "pkg/ami/login.h"

#include <fmt/format.h>
#include <md5.h>
#include <strings.h>

namespace ami {
namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // Sizes are compared first: strncasecmp over the shorter length alone would take "md5 " for
  // "md5".
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

errors::Result<Reply> LogInWithChallenge(const std::string& username, const std::string& secret,
                                         const Exchange& exchange) {
  auto challenge = exchange(Message{{"Action", "Challenge"}, {"AuthType", "MD5"}});
  if (!challenge) return challenge;
  const std::string_view value = challenge->response.Get("Challenge");
  if (challenge->response.Get("Response") != "Success" || value.empty()) {
    Reply refused = std::move(*challenge);
    // A Success without a challenge value lands here too, so the Response is overwritten for the
    // caller to see a refusal.
    refused.response.Set("Response", "Error");
    refused.response.Set("Message",
                         fmt::format("challenge refused: {}", refused.response.Get("Message")));
    (void)exchange(Message{{"Action", "Logoff"}});
    return refused;
  }
  // `value` is a view into the reply, which is still whole here: only the refusal branch moves it
  // away.
  const std::string key = Md5Hex(std::string(value) + secret);
  return exchange(
      Message{{"Action", "Login"}, {"AuthType", "MD5"}, {"Username", username}, {"Key", key}});
}

}  // namespace

errors::Result<AuthKind> ParseAuthKind(std::optional<std::string_view> text) {
  if (!text || EqualsNoCase(*text, "plain")) return AuthKind::kPlain;
  if (EqualsNoCase(*text, "md5")) return AuthKind::kMd5;
  return errors::Fail(fmt::format("asteriskAMIAuth \"{}\": neither plain nor md5", *text));
}

std::string_view AuthKindName(AuthKind kind) {
  return kind == AuthKind::kMd5 ? "md5" : "plain";
}

std::string Md5Hex(std::string_view data) {
  MD5_CTX context;
  MD5Init(&context);
  MD5Update(&context, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  // Room for 32 digits and the closing NUL, which the returned string leaves out.
  char hex[MD5_DIGEST_STRING_LENGTH];
  MD5End(&context, hex);
  return std::string(hex, MD5_DIGEST_LENGTH * 2);
}

errors::Result<Reply> LogIn(AuthKind kind, const std::string& username, const std::string& secret,
                            const Exchange& exchange) {
  if (kind == AuthKind::kMd5) return LogInWithChallenge(username, secret, exchange);
  return exchange(Message{{"Action", "Login"}, {"Username", username}, {"Secret", secret}});
}

}  // namespace ami
