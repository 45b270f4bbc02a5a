#include "gateway/start_app.h"

#include <memory>
#include <thread>

#include "gateway/commands/handlers.h"
#include "gateway/report/handle_ami.h"
#include "gateway/start_ami.h"
#include "gateway/stclink/gateway_link.h"
#include "gateway/store/db_instance.h"
#include "pkg/log/logger.h"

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
