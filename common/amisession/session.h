// The AMI session both daemons share: the client settings from the
// configuration, the client's event and connect listeners, and the
// steps that start it. Each daemon's start-up plugs its own handlers in.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/amisession/client_slot.h"
#include "common/config/config.h"
#include "pkg/ami/client.h"
#include "pkg/ami/message.h"

namespace amisession {

// A further event handler: runs on a task of its own with a map shared by
// every further handler of the same event, which nobody changes any more.
using EventHandler = std::function<void(const ami::Message& event)>;
// The daemon's own handling of an event, on the client's event task; it may
// rewrite the event before the further handlers see it.
using DeliverableHandler = std::function<void(ami::Message& event)>;
// Run after every successful login.
using ConnectCallback = std::function<void()>;

// What a daemon plugs into the session.
struct SessionPlugs {
  DeliverableHandler handle;       // may be empty
  std::function<void()> on_login;  // before the callback after each login; may be empty
  ConnectCallback callback;        // may be empty
  std::vector<EventHandler> further;
  ClientSlot* slot = nullptr;  // gets the client once made; may be empty
  // Every connection report's status, before the logging listener; may be empty.
  std::function<void(int status)> on_report;
};

// Host, port, user name and secret from the configuration, log level 2;
// everything else as in `base`.
ami::Settings ClientSettings(const configs::Config& config, ami::Settings base = {});

// The settings as the "ami setting" line shows them, secret masked:
// {Host:h Port:p Username:u Secret:****** LogLevel:2}
std::string SettingsText(const ami::Settings& settings);

// The event listener: `handle`, then each further handler on a task
// of its own, not waited for.
ami::EventListener EventListener(DeliverableHandler handle, std::vector<EventHandler> further);

// The connect listener: logs the report; on status 0 runs `on_login`
// and then `callback` on the reporting task.
ami::ConnectListener ConnectListener(logging::EntryTemplate& log, std::function<void()> on_login,
                                     ConnectCallback callback);

// Starts the session: logs "Start AMI" and the settings, creates the client
// with `log`, puts it in plugs.slot, subscribes both listeners and starts
// the first connection attempt. The caller keeps the client as long as
// anything may use it (the daemons: until the process ends).
std::unique_ptr<ami::Client> StartSession(const configs::Config& config,
                                          logging::EntryTemplate& log, SessionPlugs plugs,
                                          ami::Settings base = {});

}  // namespace amisession
