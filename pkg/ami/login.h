// How the client proves who it is to the PBX: the plain login, or the
// challenge login, which sends only an MD5 digest of a fresh challenge and
// the secret, so the secret itself never crosses the wire.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/ami/auth_kind.h"
#include "pkg/ami/client.h"
#include "pkg/ami/message.h"
#include "pkg/errors/error.h"

namespace ami {

// The configured login kind: absent (nothing) or "plain", or "md5" (any
// letter case). Anything else, an empty text included, is an error that
// names the key and the value.
errors::Result<AuthKind> ParseAuthKind(std::optional<std::string_view> text);
// "plain" or "md5".
std::string_view AuthKindName(AuthKind kind);

// The 32 lower-case hexadecimal digits of the MD5 digest of `data`.
std::string Md5Hex(std::string_view data);

// Sends one action and waits for its answer.
using Exchange = std::function<errors::Result<Reply>(const Message& action)>;

// Logs in as `username`. Plain: one Login with Username and Secret.
// MD5: Challenge (AuthType MD5), then Login with AuthType MD5, Username and
// Key = md5hex(challenge + secret). An error means an action got no answer;
// a reply whose Response is not Success is a refusal (a refused Challenge
// reads "challenge refused: <Message>", and is followed by a Logoff, so the
// PBX closes the connection as it does after a refused Login).
errors::Result<Reply> LogIn(AuthKind kind, const std::string& username, const std::string& secret,
                            const Exchange& exchange);

}  // namespace ami
