/*
 * Answers the Challenge action and checks a Login against the user's secret; both work on one
 * challenge string that the caller keeps for the session and that is empty until a Challenge with
 * AuthType MD5 fills it.
 */
#include "tools/pbxsim/login_auth.h"

#include <random>

#include "pkg/ami/login.h"
#include "tools/pbxsim/replies.h"

namespace pbxsim {

std::string ChallengeAnswer(const ActionBlock& action, const std::string& id,
                            std::string& session_challenge) {
  if (!EqualsNoCase(action.Get("AuthType"), "MD5")) {
    return Response("Error", id, {{"Message", "Must specify AuthType"}});
  }
  // One challenge per session, as the PBX keeps it.
  if (session_challenge.empty()) {
    thread_local std::mt19937 random{std::random_device{}()};
    session_challenge = std::to_string(std::uniform_int_distribution<long>(1, 2147483647)(random));
  }
  return Response("Success", id, {{"Challenge", session_challenge}});
}

bool ProvesSecret(const ActionBlock& login, const std::string& secret,
                  const std::string& session_challenge) {
  if (EqualsNoCase(login.Get("AuthType"), "MD5")) {
    const std::string key = login.Get("Key");
    // Without the test for an empty challenge, the MD5 of the secret alone would be accepted.
    return !session_challenge.empty() && !key.empty() &&
           EqualsNoCase(key, ami::Md5Hex(session_challenge + secret));
  }
  return login.Get("Secret") == secret;
}

}  // namespace pbxsim
