#include "internal/app/gateway/start_app.h"

#include <memory>
#include <thread>

#include "internal/app/ami/handle_ami.h"
#include "internal/app/ami/start_gateway.h"
#include "internal/app/mysql/db_instance.h"
#include "internal/app/stc/broadcast/stc_broadcast.h"
#include "internal/app/stc/gateway_link.h"
#include "pkg/lfshook/logger.h"

namespace gateway {
namespace {

// The STC's fixed address; never looked up as a name.
constexpr const char* kStcHost = "192.168.17.14";
constexpr int kStcPort = 6090;

}  // namespace

void StartApp() {
  // Both end the process when they fail.
  mysql::CreateDBInstance();
  std::shared_ptr<netx::Link> stc = stc::CreateConnection(kStcHost, kStcPort);

  std::thread([stc] {
    amiapp::StartAMI([] { lfshook::NewLogger().Info("ami callback"); }, {},
                     [stc](ami::Message& event) { amiapp::handleAMI(event, *stc); });
  }).detach();
  std::thread([stc] {
    stc::StartStcConnection(stc, std::make_shared<broadcast::GatewayHandlers>());
  }).detach();
}

}  // namespace gateway
