#include "actions/mw_transaction.h"

#include "reverb/request_logger.h"

namespace actions {

web::MiddlewareFunc MW_Transaction(std::shared_ptr<models::Connection> db) {
  return [db](web::Handler next) -> web::Handler {
    return [db, next](web::Context& c) -> base::Error {
      if (!db) return base::Error::New("the console store is not open");
      return db->Transaction([&](models::Tx& tx) -> base::Error {
        std::shared_ptr<reverb::Logger> lg;
        if (auto* p = c.GetAs<std::shared_ptr<reverb::Logger>>("lg")) lg = *p;
        c.Set("tx", &tx);
        base::Duration before = tx.Elapsed();
        base::Error err = next(c);
        if (lg) lg->AddDurations("POP", {tx.Elapsed() - before});
        c.Set("tx", std::any());
        return err;
      });
    };
  };
}

}  // namespace actions
