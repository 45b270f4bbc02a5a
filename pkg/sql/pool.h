// A small pool of connections: one per statement under way, idle ones kept
// for the next statement. Broken connections are dropped, and a later
// statement opens a fresh one, so the pool comes back by itself once the
// server does. Nothing is retried: the statement that met the failure
// returns it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/sql/connection.h"
#include "pkg/sql/dsn.h"
#include "pkg/sql/log.h"

namespace sqlx {

struct PoolSettings {
  size_t max_open = 8;  // statements under way at once; more wait their turn
  ConnectSettings connect;
};

class Pool {
 public:
  // The use of one connection; gives it back (or drops it if broken).
  class Lease {
   public:
    Lease(Lease&& other) noexcept : pool_(other.pool_), conn_(std::move(other.conn_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection* operator->() const { return conn_.get(); }
    Connection& operator*() const { return *conn_; }

   private:
    friend class Pool;
    Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
    Pool* pool_;
    std::unique_ptr<Connection> conn_;
  };

  Pool(Dsn dsn, PoolSettings settings, std::shared_ptr<SharedLogger> log);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle connection, or a new one; waits while max_open are in use.
  errors::Result<Lease> Acquire();

  size_t open_count() const;
  size_t idle_count() const;

 private:
  void Release(std::unique_ptr<Connection> conn);

  const Dsn dsn_;
  const PoolSettings settings_;
  std::shared_ptr<SharedLogger> log_;

  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;
  size_t open_ = 0;  // idle and leased
};

}  // namespace sqlx
