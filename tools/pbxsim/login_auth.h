// The simulated PBX's side of the two logins: the Challenge action, and
// whether a Login proves the user's secret, in plain or by an MD5 key over
// the session's challenge.
#pragma once

#include <string>

#include "tools/pbxsim/action_block.h"

namespace pbxsim {

// The answer to Challenge. With AuthType MD5 it gives the session its
// challenge (decimal digits, kept for the session's later Logins) and
// sends it; any other AuthType is an error.
std::string ChallengeAnswer(const ActionBlock& action, const std::string& id,
                            std::string& session_challenge);

// A Login with AuthType MD5 must carry Key = md5hex(challenge + secret) for
// a challenge this session was given (Secret is then ignored); any other
// Login must carry the Secret itself.
bool ProvesSecret(const ActionBlock& login, const std::string& secret,
                  const std::string& session_challenge);

}  // namespace pbxsim
