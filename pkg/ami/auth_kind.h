// The two ways of logging in to the PBX.
#pragma once

namespace ami {

// kPlain sends the secret in the Login; kMd5 answers a challenge with an
// MD5 digest instead, so the secret never crosses the wire.
enum class AuthKind { kPlain, kMd5 };

}  // namespace ami
