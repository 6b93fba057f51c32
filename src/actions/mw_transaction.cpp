#include "actions/mw_transaction.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "actions/ctx/after_commit.h"
#include "actions/ctx/context.h"
#include "models/conflict.h"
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
      // middleware in front): what a failed commit goes back to. The rest of
      // the request's state too, for running the chain again.
      const web::Response unanswered = c.Response();
      const web::ResponseWriter unanswered_writer = c.Response().Writer();
      const ctx::Context::Checkpoint untouched = c.TakeCheckpoint();
      auto unanswer = [&] {
        c.Response().Writer() = unanswered_writer;
        c.Response() = unanswered;
      };
      const models::ConflictRetry retry = models::CurrentConflictRetry();
      for (int again = 1;; ++again) {
        bool answered = false;
        models::TxEnding ending;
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
        }, scope, &ending);
        // Work for the clusters goes out only for what the store kept.
        std::vector<std::function<void()>> after = ctx::TakeAfterCommit(c);
        // The store ended the transaction: whatever the chain made of the
        // failed statement (an error, a refusal, an answer), nothing of it
        // was kept.
        if (ending.conflict) err = ending.conflict;
        if (err.Is(models::kErrConflict)) {
          // Two transactions took the same rows in different orders and
          // the store ended this one: nothing was wrong with the request,
          // and run again once the other is through, it normally succeeds.
          // Not when something of it went out of the store already.
          unanswer();
          const bool store_only = !ending.suspended && !ctx::HasActedOutsideStore(c);
          if (!store_only || again > retry.times) return err;
          c.Rewind(untouched);
          c.Logger().Info(fmt::format("{}; running the request again ({} of {})", err.Text(), again, retry.times));
          std::this_thread::sleep_for(std::chrono::nanoseconds(models::ConflictPause(retry, again)));
          continue;
        }
        if (err == kErrRefused) return {};
        if (err && answered) {
          // The handler's answer is held until the commit succeeds: a failed
          // commit sends none of it (its status, headers, session cookie or
          // body), only the error's answer.
          unanswer();
          if (!err.Is(models::kErrStore)) err = base::Error::WithCause("committing: " + err.Text(), models::kErrStore);
          return err;
        }
        if (err) return err;
        for (auto& work : after) work();
        return {};
      }
    };
  };
}

}  // namespace actions
