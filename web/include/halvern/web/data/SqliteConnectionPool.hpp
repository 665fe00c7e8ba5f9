#pragma once
// Open connections to the web database kept between requests, so that a
// request does not pay for opening the file, reading the schema and preparing
// its statements again. Rent hands out an idle connection (the most recently
// returned first) or a new, unopened one; the last reference going away gives
// it back. A connection comes back only clean: an open transaction is rolled
// back, and one that cannot be rolled back, or that still has a statement
// running, is closed instead of kept. At most `max_idle` connections wait;
// more in use at once are made as needed and closed on return. With a wait
// gate, every connection it makes takes its turn to write in the gate's
// writer queue, counts its locks among the server's own (DatabaseOwnLocks)
// and waits for another's lock through the gate.
//
// Threads: Rent and the returns take one short lock; a rented connection
// belongs to its renter alone. Close (the web host's stop, after the server
// has stopped) closes the idle connections, and every later return closes
// its connection, so no pooled connection outlives the database's user. A
// connection rented after Close is not pooled either.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "halvern/web/data/DatabaseWaitGate.hpp"
#include "halvern/web/data/SqliteConnection.hpp"

namespace halvern::relay::web {

class SqliteConnectionPool : public std::enable_shared_from_this<SqliteConnectionPool> {
 public:
  // Throws ArgumentException for a connection string that does not parse.
  static std::shared_ptr<SqliteConnectionPool> Create(std::string connection_string, std::size_t max_idle,
                                                      std::shared_ptr<DatabaseWaitGate> gate = nullptr);
  ~SqliteConnectionPool();
  SqliteConnectionPool(const SqliteConnectionPool&) = delete;
  SqliteConnectionPool& operator=(const SqliteConnectionPool&) = delete;

  std::shared_ptr<SqliteConnection> Rent();
  void Close() noexcept;
  std::size_t IdleCount() const;

 private:
  SqliteConnectionPool(std::string connection_string, std::size_t max_idle,
                       std::shared_ptr<DatabaseWaitGate> gate);
  static void Return(const std::weak_ptr<SqliteConnectionPool>& pool, SqliteConnection* connection) noexcept;

  const std::string connection_string_;
  const std::size_t max_idle_;
  const std::shared_ptr<DatabaseWaitGate> gate_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<SqliteConnection>> idle_;
  bool closed_ = false;
};

}  // namespace halvern::relay::web
