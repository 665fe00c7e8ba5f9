#include "halvern/web/data/SqliteConnectionPool.hpp"

namespace halvern::relay::web {

std::shared_ptr<SqliteConnectionPool> SqliteConnectionPool::Create(std::string connection_string,
                                                                   std::size_t max_idle,
                                                                   std::shared_ptr<DatabaseWaitGate> gate) {
  SqliteConnectionString::Parse(connection_string);  // a bad text fails here, not at the first request
  return std::shared_ptr<SqliteConnectionPool>(
      new SqliteConnectionPool(std::move(connection_string), max_idle, std::move(gate)));
}

SqliteConnectionPool::SqliteConnectionPool(std::string connection_string, std::size_t max_idle,
                                           std::shared_ptr<DatabaseWaitGate> gate)
    : connection_string_(std::move(connection_string)), max_idle_(max_idle), gate_(std::move(gate)) {
  idle_.reserve(max_idle_);
}

SqliteConnectionPool::~SqliteConnectionPool() { Close(); }

std::shared_ptr<SqliteConnection> SqliteConnectionPool::Rent() {
  std::unique_ptr<SqliteConnection> connection;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      connection = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!connection) {
    connection = std::make_unique<SqliteConnection>(connection_string_);
    if (gate_) connection->UseWaitGate(gate_);
  }
  std::weak_ptr<SqliteConnectionPool> pool = weak_from_this();
  return std::shared_ptr<SqliteConnection>(connection.release(),
                                           [pool](SqliteConnection* c) { Return(pool, c); });
}

void SqliteConnectionPool::Return(const std::weak_ptr<SqliteConnectionPool>& weak,
                                  SqliteConnection* raw) noexcept {
  std::unique_ptr<SqliteConnection> connection(raw);
  auto pool = weak.lock();
  if (!pool || !connection->ResetForReuse()) return;  // closed by its destructor
  std::lock_guard lock(pool->mutex_);
  if (pool->closed_ || pool->idle_.size() >= pool->max_idle_) return;
  pool->idle_.push_back(std::move(connection));
}

void SqliteConnectionPool::Close() noexcept {
  std::vector<std::unique_ptr<SqliteConnection>> closing;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    closing.swap(idle_);
  }
}

std::size_t SqliteConnectionPool::IdleCount() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace halvern::relay::web
