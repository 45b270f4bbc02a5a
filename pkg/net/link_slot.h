// The current link of a connection that may be reopened: writers take the
// link from here for each frame, the one that reopens it puts the new one
// in. Until then they keep getting the old, broken one, whose writes fail.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "pkg/net/link.h"

namespace netx {

class LinkSlot {
 public:
  explicit LinkSlot(std::shared_ptr<Link> link) : link_(std::move(link)) {}

  std::shared_ptr<Link> Get() const {
    std::lock_guard lock(mu_);
    return link_;
  }
  // The old link goes once its last user lets go of it.
  void Set(std::shared_ptr<Link> link) {
    std::shared_ptr<Link> old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(link_, std::move(link));
    }
    // Released unlocked: destroying a link joins its writer thread.
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Link> link_;
};

}  // namespace netx
