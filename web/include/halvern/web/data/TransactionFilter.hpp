#pragma once
// Runs a request handler inside one transaction of the request's unit of work:
// begin, run, commit; anything thrown by the handler or the commit rolls the
// transaction back and is rethrown unchanged. The transaction takes the write
// lock at the handler's first statement (see UnitOfWork), so what a handler
// waits on before it (the network) holds up no other request. The handler's
// result is not inspected: a handler that answers an error without throwing
// keeps its writes.
#include <exception>
#include <type_traits>
#include <utility>

#include "halvern/web/data/UnitOfWork.hpp"

namespace halvern::relay::web {

struct TransactionFilter {
  template <class Next>
  static auto Invoke(IUnitOfWork& unit_of_work, Next&& next) -> decltype(next()) {
    unit_of_work.BeginTransaction();  // a failure here propagates without a rollback
    try {
      if constexpr (std::is_void_v<decltype(next())>) {
        std::forward<Next>(next)();
        unit_of_work.Commit();
      } else {
        auto result = std::forward<Next>(next)();
        unit_of_work.Commit();
        return result;
      }
    } catch (...) {
      RollbackQuietly(unit_of_work);
      throw;
    }
  }

 private:
  // The handler's error is the one that matters; a rollback that fails as
  // well (a broken connection) leaves the transaction to the unit of work's end.
  static void RollbackQuietly(IUnitOfWork& unit_of_work) noexcept;
};

}  // namespace halvern::relay::web
