// The simulator's user taken from a manager.conf, as the PBX reads it: a
// section per user ("[name]"), "key = value" lines, ";" comments. Its
// secret, read and write classes and eventfilter lines become the server's
// options, so a test can run a daemon against the very users a site
// configures.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "tools/pbxsim/server.h"

namespace pbxsim {

struct ManagerUser {
  std::string name;
  std::string secret;
  std::vector<std::string> read;   // classes, in order
  std::vector<std::string> write;  // classes, in order
  std::vector<std::string> event_filters;
};

// The section named `name`; an error when there is none.
errors::Result<ManagerUser> FindManagerUser(std::string_view conf, std::string_view name);

// Whether a user with these write classes may send an action whose
// privilege reads like "system,call,all" or "<none>".
bool MayWrite(const std::vector<std::string>& write, std::string_view privilege);

// `base` with the user's name, secret, event filters and read classes (a
// user that reads no class gets no events), and every known action the
// user may not write denied.
Options OptionsFor(const ManagerUser& user, Options base);

}  // namespace pbxsim
