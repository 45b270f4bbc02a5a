// The login on answers the input makes up: the first byte picks the kind,
// whether the challenge is granted and which action fails on the way; then
// come the challenge, a NUL and the secret. The MD5 login sends the key
// of the challenge and the secret and never the secret; a refused or empty
// challenge is a refusal followed by a Logoff; the plain login sends one
// Login with the secret.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/ami/login.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool LowerHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = bytes[0];
  const ami::AuthKind kind = control & 1 ? ami::AuthKind::kMd5 : ami::AuthKind::kPlain;
  const bool granted = (control & 2) != 0;
  const size_t failing = control >> 2 & 3;  // this action gets no answer; 0: none
  const std::string_view rest(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  const size_t nul = rest.find('\0');
  const std::string challenge(rest.substr(0, nul));
  const std::string secret(nul == rest.npos ? "" : rest.substr(nul + 1));

  std::vector<ami::Message> sent;
  auto login = ami::LogIn(kind, "admin", secret, [&](const ami::Message& action) {
    sent.push_back(action);
    if (sent.size() == failing) return errors::Result<ami::Reply>(errors::Fail("no answer"));
    ami::Reply reply;
    const bool challenge_action = action.Get("Action") == "Challenge";
    reply.response.Set("Response", granted || !challenge_action ? "Success" : "Error");
    reply.response.Set("Message", "made up");
    if (challenge_action) reply.response.Set("Challenge", challenge);
    return errors::Result<ami::Reply>(std::move(reply));
  });

  Check(!sent.empty());
  if (kind == ami::AuthKind::kPlain) {
    Check(sent.size() == 1);
    Check(sent[0].Get("Action") == "Login" && sent[0].Get("Secret") == secret);
    Check(login.has_value() == (failing != 1));
    return 0;
  }
  for (const ami::Message& action : sent) Check(!action.Has("Secret"));
  Check(sent[0].Get("Action") == "Challenge" && sent[0].Get("AuthType") == "MD5");
  if (failing == 1) {
    Check(!login.has_value() && sent.size() == 1);
    return 0;
  }
  if (!granted || challenge.empty()) {
    Check(login.has_value() && login->response.Get("Response") == "Error");
    Check(login->response.Get("Message").starts_with("challenge refused: "));
    Check(sent.size() == 2 && sent[1].Get("Action") == "Logoff");
    return 0;
  }
  Check(sent.size() == 2 && sent[1].Get("Action") == "Login");
  const std::string_view key = sent[1].Get("Key");
  Check(key.size() == 32 && LowerHex(key) && key == ami::Md5Hex(challenge + secret));
  Check(sent[1].Get("AuthType") == "MD5" && sent[1].Get("Username") == "admin");
  Check(login.has_value() == (failing != 2));
  return 0;
}
