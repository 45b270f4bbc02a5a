/*
 * Hands out connections as leases and takes them back when a lease ends. open_ also counts
 * connections still being opened; it changes under mu_ together with idle_ and never passes
 * max_open. Connecting, closing and logging happen outside the lock, so a slow connect does not
 * hold up threads that return or take idle connections. A lease keeps a plain pointer to its pool,
 * so the pool has to outlive it.
 */
#include "pkg/sql/pool.h"

namespace sqlx {

Pool::Lease::~Lease() {
  // A moved-from lease holds null and gives nothing back.
  if (conn_) pool_->Release(std::move(conn_));
}

namespace {

PoolSettings AtLeastOne(PoolSettings settings) {
  // With a limit of 0 Acquire would wait for a slot that can never come.
  if (settings.max_open == 0) settings.max_open = 1;
  return settings;
}

}  // namespace

Pool::Pool(Dsn dsn, PoolSettings settings, std::shared_ptr<SharedLogger> log)
    : dsn_(std::move(dsn)), settings_(AtLeastOne(settings)), log_(std::move(log)) {}

errors::Result<Pool::Lease> Pool::Acquire() {
  std::vector<std::unique_ptr<Connection>> closed;  // closed outside the lock
  {
    std::unique_lock lock(mu_);
    for (;;) {
      while (!idle_.empty()) {
        std::unique_ptr<Connection> conn = std::move(idle_.back());
        idle_.pop_back();
        if (!conn->ClosedByServer()) return Lease(this, std::move(conn));
        --open_;
        closed.push_back(std::move(conn));
      }
      if (open_ < settings_.max_open) break;
      // The wait may end with nothing free, so the loop looks at idle_ and open_ again.
      freed_.wait(lock);
    }
    ++open_;  // reserve the slot while connecting without the lock
  }
  if (!closed.empty()) {
    log_->Logf(Level::Debug, "dropped {} connection(s) closed by the server", closed.size());
    closed.clear();
  }

  auto conn = Connection::Open(dsn_, settings_.connect);
  if (!conn) {
    {
      std::lock_guard lock(mu_);
      // Give the reserved slot back, or each failed connect would shrink the pool for good.
      --open_;
    }
    freed_.notify_one();
    log_->Logf(Level::Error, "connect to {}: {}", AddressOf(dsn_), conn.error().message());
    return errors::Fail(conn.error());
  }
  size_t open_now;
  {
    std::lock_guard lock(mu_);
    open_now = open_;
  }
  log_->Logf(Level::Debug, "connected to {} ({} open)", AddressOf(dsn_), open_now);
  return Lease(this, std::move(*conn));
}

void Pool::Release(std::unique_ptr<Connection> conn) {
  std::vector<std::unique_ptr<Connection>> dropped;
  {
    std::lock_guard lock(mu_);
    if (!conn->broken()) {
      idle_.push_back(std::move(conn));
    } else {
      --open_;
      dropped.push_back(std::move(conn));
      // The server went away: its other connections are as dead.
      if (dropped.front()->server_lost()) {
        // Leased connections stay counted; each leaves open_ through its own Release.
        open_ -= idle_.size();
        for (auto& c : idle_) dropped.push_back(std::move(c));
        idle_.clear();
      }
    }
  }
  // Losing the server can free several slots at once, so one wakeup would not be enough.
  freed_.notify_all();
  if (!dropped.empty()) {
    log_->Logf(Level::Warn, "dropped {} broken connection(s) to {}", dropped.size(),
               AddressOf(dsn_));
  }
}

size_t Pool::open_count() const {
  std::lock_guard lock(mu_);
  return open_;
}

size_t Pool::idle_count() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace sqlx
