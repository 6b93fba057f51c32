#include "actions/mw_transaction.h"

#include "actions/ctx/after_commit.h"
#include "actions/ctx/context.h"
#include "models/store_errors.h"
#include "reverb/request_logger.h"

namespace actions {

namespace {

// Ends the transaction of a refused request in a rollback; never answered.
const base::Error kErrRefused = base::Error::New("the request was refused");

bool Refused(ctx::Context& c) {
  const web::ResponseWriter& w = c.Response().Writer();
  return w.wrote_header() && w.status() >= 400 && !ctx::KeepsOnRefusal(c);
}

}  // namespace

ctx::Middleware MW_Transaction(std::shared_ptr<models::Connection> db) {
  return [db](ctx::Handler next) -> ctx::Handler {
    return [db, next](ctx::Context& c) -> base::Error {
      if (!db) return base::Error::New("the console store is not open");
      // A request that only reads (as a GET should) does not keep other
      // requests waiting on the store while it does its other work; one
      // that changes things sees one state of the store throughout.
      const std::string& m = c.Request().method;
      const auto scope = m == "GET" || m == "HEAD" || m == "OPTIONS" ? models::TxScope::kFromFirstWrite
                                                                     : models::TxScope::kWhole;
      // The answer as it stands before the handler (the headers of the
      // middleware in front): what a failed commit goes back to.
      const web::Response unanswered = c.Response();
      const web::ResponseWriter unanswered_writer = c.Response().Writer();
      bool answered = false;
      base::Error err = db->Transaction([&](models::Tx& tx) -> base::Error {
        reverb::Logger* lg = c.RequestLog();
        c.SetTX(&tx);
        base::Duration before = tx.Elapsed();
        base::Error err = next(c);
        if (lg) lg->AddDurations("POP", {tx.Elapsed() - before});
        c.SetTX(nullptr);
        if (!err && Refused(c)) return kErrRefused;
        answered = !err;
        return err;
      }, scope);
      // Work for the clusters goes out only for what the store kept.
      std::vector<std::function<void()>> after = ctx::TakeAfterCommit(c);
      if (err == kErrRefused) return {};
      if (err && answered) {
        // The handler's answer is held until the commit succeeds: a failed
        // commit sends none of it (its status, headers, session cookie or
        // body), only the error's answer.
        c.Response().Writer() = unanswered_writer;
        c.Response() = unanswered;
        if (!err.Is(models::kErrStore)) err = base::Error::WithCause("committing: " + err.Text(), models::kErrStore);
        return err;
      }
      if (err) return err;
      for (auto& work : after) work();
      return {};
    };
  };
}

}  // namespace actions
