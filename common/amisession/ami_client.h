// amiClient: the one AMI client of the process. StartAMI stores it once;
// the action operations send through it. Until it exists every send fails
// as it would on a link that is down.
#pragma once

#include "pkg/ami/client.h"
#include "pkg/ami/message.h"
#include "pkg/errors/error.h"

namespace amiapp {

// The client, or nullptr before StartAMI has made it.
ami::Sender* amiClient();

// Publishes the client for every task. StartAMI calls it once with an object
// that lives until the process ends; tests install a fake Sender (nullptr
// removes it). The caller keeps ownership.
void SetAmiClient(ami::Sender* client);

// Sends one action through amiClient and waits for its answer; "not
// connected to asterisk" while there is no client yet.
errors::Result<ami::Reply> SendAction(const ami::Message& action);

}  // namespace amiapp
