// Which AMI connections of a capture are the daemons': each connection is
// named by the Username it logged in with, and the daemons' users come
// from the site's configuration files or from --ami-user. The others (a
// panel, a recording script, a CRM on the same PBX) are shown but never
// replayed or compared.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "tools/stcreplay/capture.h"

namespace stcreplay {

// The asteriskAMIUser of a daemon's config.yaml; false with `error` set
// when the file cannot be read or holds none.
bool ConfigAmiUser(const std::string& path, std::string& user, std::string& error);

// Names every AMI connection by its first Login's Username and marks the
// ones whose user is not in `users` as another client's. With no users
// given every connection is taken as a daemon's; a capture with logins of
// several users then gets a warning saying how to pick.
void MarkDaemons(Capture& capture, const std::set<std::string>& users);

// The same in two steps, for a capture read as a stream: each record is
// noted as it comes, then the connections are marked.
void NoteLogin(Summary& summary, const Record& r);
void MarkDaemons(Summary& summary, const std::set<std::string>& users);

// Whether the capture holds bridgewatch's AMI connection beside gateway's:
// two of the daemons' AMI connections open at one time. A capture without
// a daemon's AMI connection says nothing against it.
bool HoldsBridgewatch(const Capture& capture);

// The other client's connection a record belongs to.
inline bool OfOtherClient(const Capture& capture, const Record& r) {
  return r.stream > 0 && capture.summary.streams[r.stream - 1].other;
}

}  // namespace stcreplay
