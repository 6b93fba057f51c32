/*
 * Turns exceptions from the store's drivers into error values that callers test with Is. Classify
 * applies the dialect's own rules, and StoreError then wraps the driver's text around the matching
 * fixed error. Those errors all lead back to kErrStore, so one test on it covers every failure
 * converted here.
 */
#include "models/store_errors.h"

#include <fmt/format.h>

#include "models/conflict.h"
#include "models/statement_watchdog.h"
#include "models/store_internal.h"

namespace models {

const base::Error kErrNoRows = base::Error::New("sql: no rows in result set");
// Objects in one file are initialised top to bottom, so this must stay above the errors that take
// it as their cause.
const base::Error kErrStore = base::Error::New("store error");
const base::Error kErrUniqueViolation = base::Error::WithCause("unique constraint violated", kErrStore);
const base::Error kErrConstraintViolation = base::Error::WithCause("constraint violated", kErrStore);
const base::Error kErrCommitUnconfirmed = base::Error::WithCause("the store did not confirm the commit", kErrStore);
// Declared in conflict.h; defined here, after kErrStore, which it needs.
const base::Error kErrConflict =
    base::Error::WithCause("the store ended the transaction in a conflict with another one", kErrStore);

validate::Errors TakenErrors(const base::Error& err, std::string_view label) {
  validate::Errors errs;
  if (err.Is(kErrUniqueViolation)) errs.Add(validate::GenerateKey(label), std::string(label) + " has already been taken.");
  return errs;
}

namespace internal {

ErrorClass Classify(Dialect d, const soci::soci_error& e) {
  switch (d) {
    case Dialect::kSQLite:
      return ClassifySQLite(e);
    case Dialect::kPostgres:
      return ClassifyPostgres(e);
    case Dialect::kMySQL:
      return ClassifyMySQL(e);
  }
  // Reached when d matches no case above; StoreError then reports a plain kErrStore.
  return ErrorClass::kOther;
}

base::Error StoreError(Dialect d, const std::exception& e) {
  auto* se = dynamic_cast<const soci::soci_error*>(&e);
  // An exception that is not SOCI's has no class to work out, so only its text is kept.
  if (se == nullptr) return base::Error::WithCause(e.what(), kErrStore);
  const ErrorClass c = Classify(d, *se);
  std::string text = se->get_error_message();
  if (text.empty()) text = se->what();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (c == ErrorClass::kUnique) return base::Error::WithCause(text, kErrUniqueViolation);
  if (c == ErrorClass::kConstraint) return base::Error::WithCause(text, kErrConstraintViolation);
  if (c == ErrorClass::kConflict) return base::Error::WithCause(text, kErrConflict);
  // kOther and kConnection both end here, so code that must recognise a lost connection has to
  // call Classify on the exception itself.
  return base::Error::WithCause(text, kErrStore);
}

base::Error StoreTimeout(Dialect d) {
  return base::Error::WithCause(
      fmt::format("{}: the store did not answer within {}", DialectName(d), base::FormatDuration(StatementTimeout())),
      kErrStore);
}

}  // namespace internal
}  // namespace models
