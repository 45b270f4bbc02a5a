// The latest alarm status frame of each unit, kept so that a new STC link
// starts with every unit's latest state. Reports made while the link was
// down fail, and frames still queued on a link that broke are never
// written: without this, the STC would show those units' older states
// until their next event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "pkg/net/link.h"
#include "pkg/net/link_slot.h"
#include "pkg/threads/annotations.h"

namespace gateway::report {

class LatestStates {
 public:
  // Puts one frame on a link (SendToStc with the daemon's counters).
  using Sender =
      std::function<void(netx::Link& link, std::span<const uint8_t> frame, uint32_t unit)>;

  LatestStates(std::shared_ptr<netx::LinkSlot> links, Sender send)
      : links_(std::move(links)), send_(std::move(send)) {}

  // Records the unit's frame and sends it on the slot's current link. The
  // record and the send are one step, so a resend never puts a unit's older
  // frame behind a newer one. Never waits for the STC (Link::Send).
  void Send(uint32_t unit, std::vector<uint8_t> frame) EXCLUDES(mu_);

  // Sends every unit's latest frame, in the order of the units' keys, on
  // the link the slot holds now: for a link just put there. Returns how
  // many units it sent.
  size_t Resend() EXCLUDES(mu_);

 private:
  const std::shared_ptr<netx::LinkSlot> links_;
  const Sender send_;
  threads::Mutex mu_;
  std::map<uint32_t, std::vector<uint8_t>> frames_ GUARDED_BY(mu_);  // by unit key
};

}  // namespace gateway::report
