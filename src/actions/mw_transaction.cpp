#include "actions/mw_transaction.h"

#include "reverb/request_logger.h"

namespace actions {

web::MiddlewareFunc MW_Transaction(std::shared_ptr<models::Connection> db) {
  return [db](web::Handler next) -> web::Handler {
    return [db, next](web::Context& c) -> base::Error {
      if (!db) return base::Error::New("the console store is not open");
      // A request that only reads (as a GET should) does not keep other
      // requests waiting on the sqlite3 store while it does its other work;
      // one that changes things sees one state of the store throughout.
      const std::string& m = c.Request().method;
      const auto scope = m == "GET" || m == "HEAD" || m == "OPTIONS" ? models::TxScope::kFromFirstWrite
                                                                     : models::TxScope::kWhole;
      return db->Transaction([&](models::Tx& tx) -> base::Error {
        std::shared_ptr<reverb::Logger> lg;
        if (auto* p = c.GetAs<std::shared_ptr<reverb::Logger>>("lg")) lg = *p;
        c.Set("tx", &tx);
        base::Duration before = tx.Elapsed();
        base::Error err = next(c);
        if (lg) lg->AddDurations("POP", {tx.Elapsed() - before});
        c.Set("tx", std::any());
        return err;
      }, scope);
    };
  };
}

}  // namespace actions
