#include "common/amisession/session.h"

#include <fmt/format.h>

#include <memory>
#include <thread>
#include <utility>

#include "common/amisession/tls_config.h"
#include "pkg/ami/login.h"
#include "pkg/log/logger.h"
#include "pkg/threads/name.h"

namespace amisession {
namespace {

// A fixed mask: showing the secret's length would tell something about it.
constexpr std::string_view kSecretMask = "******";

}  // namespace

ami::Settings ClientSettings(const configs::Config& config, ami::Settings base) {
  base.host = config.AsteriskAMIHost;
  base.port = config.AsteriskAMIPort;
  base.username = config.AsteriskAMIUser;
  base.secret = config.AsteriskAMISecret;
  base.log_level = 2;
  return base;
}

std::string SettingsText(const ami::Settings& settings) {
  return fmt::format("{{Host:{} Port:{} Username:{} Secret:{} LogLevel:{}}}", settings.host,
                     settings.port, settings.username, kSecretMask, settings.log_level);
}

ami::EventListener EventListener(DeliverableHandler handle, std::vector<EventHandler> further) {
  return [handle = std::move(handle), further = std::move(further)](ami::Message& event) {
    if (handle) handle(event);
    if (further.empty()) return;
    // One copy for all further handlers: the client may reuse its own
    // once this listener has returned.
    auto shared = std::make_shared<const ami::Message>(event);
    for (const EventHandler& handler : further) {
      std::thread([handler, shared] {
        threads::NameThisThread("ami-handler");
        handler(*shared);
      }).detach();
    }
  };
}

ami::ConnectListener ConnectListener(logging::EntryTemplate& log, std::function<void()> on_login,
                                     ConnectCallback callback) {
  return [&log, on_login = std::move(on_login), callback = std::move(callback)](int status) {
    log.Infof("ami connect on {}", ami::ConnectStatusText(status));
    if (status == ami::kConnectOK) {
      if (on_login) on_login();
      if (callback) callback();
      return;
    }
    // The report's values as a list: "[Network Error]".
    log.Errorf("ami connect failure [{}]", ami::ConnectStatusText(status));
  };
}

ami::Client& StartSession(const configs::Config& config, logging::EntryTemplate& log,
                          SessionPlugs plugs, ami::Settings base) {
  log.Info("Start AMI");
  ami::Settings settings = ClientSettings(config, std::move(base));
  log.Infof("ami setting: {}", SettingsText(settings));
  // A login kind it does not know is never taken for plain: that would
  // send the secret the operator meant to keep off the wire.
  auto auth = ami::ParseAuthKind(config.AsteriskAMIAuth);
  if (auth) settings.auth = *auth;
  const std::function<void()> refused = settings.on_login_refused;
  // TLS that cannot be set up is never taken for plain either.
  auto tls_options = TlsOptions(config);
  if (tls_options && *tls_options) {
    log.Infof("ami tls setting: {}", TlsSettingsText(**tls_options));
  }
  auto tls = TlsContext(config);
  if (tls) settings.tls = *tls;

  // Never destroyed: the command reader may use it until the process ends.
  auto* client = new ami::Client(std::move(settings), log);
  if (plugs.slot != nullptr) plugs.slot->Set(client);
  client->OnEvent(EventListener(std::move(plugs.handle), std::move(plugs.further)));
  if (plugs.on_report) client->OnConnect(std::move(plugs.on_report));
  client->OnConnect(ConnectListener(log, std::move(plugs.on_login), std::move(plugs.callback)));
  if (!auth) {
    log.Errorf("{}: the PBX is not logged in to", auth.error().message());
    if (refused) refused();
    return *client;
  }
  if (!tls) {
    log.Errorf("AMI TLS: {}: the PBX is not logged in to", tls.error().message());
    if (refused) refused();
    return *client;
  }
  client->Connect();
  return *client;
}

}  // namespace amisession
