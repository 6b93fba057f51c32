// The Parser's readers of the statements about user accounts, privileges
// and running queries: SET PASSWORD FOR, KILL QUERY, GRANT, REVOKE, CREATE
// USER and DROP USER. Each runs after the dispatch has consumed the
// statement's leading keywords.

#include "kestrodb/kestroql/parse_error.h"
#include "kestrodb/kestroql/parser.h"
#include "kestrodb/kestroql/statement_reader.h"

namespace kestrodb::kestroql {
namespace {

// What GRANT and REVOKE differ in: the word before the user and the nodes
// they make.
struct PrivilegeForm {
  Token toward;  // TO for GRANT, FROM for REVOKE
  const char* towardText;
};

// After the privilege, one token picks the form. With ON the statement names a database, so "READ
// ON db TO bob" makes an OnStmt. Without ON it must be a grant of everything, so "ALL TO bob"
// makes an AdminStmt, which records just the user. The first failing read ends the parse with its
// own error.
template <class OnStmt, class AdminStmt>
base::Result<StatementPtr> parsePrivilegeStatement(Parser& p, const PrivilegeForm& form) {
  base::Result<Privilege> priv = p.parsePrivilege();
  if (!priv) return base::Fail(priv.error());

  ScannedToken t = p.scanIgnoreWhitespace();
  if (t.tok == ON) {
    base::Result<std::string> db = p.parseIdent();
    if (!db) return base::Fail(db.error());
    if (base::Error err = p.parseTokens({form.toward})) return base::Fail(err);
    base::Result<std::string> user = p.parseIdent();
    if (!user) return base::Fail(user.error());
    auto stmt = std::make_shared<OnStmt>();
    stmt->Privilege = *priv;
    stmt->On = std::move(*db);
    stmt->User = std::move(*user);
    return StatementPtr(std::move(stmt));
  }
  // READ and WRITE need a database, so the error offers ON alone. After ALL the statement may also
  // go straight to the user, so the next error offers both words.
  if (*priv != PrivilegeAll) return base::Fail(newParseErrorAt(t, {"ON"}));
  if (t.tok != form.toward) return base::Fail(newParseErrorAt(t, {"ON", form.towardText}));
  base::Result<std::string> user = p.parseIdent();
  if (!user) return base::Fail(user.error());
  auto stmt = std::make_shared<AdminStmt>();
  stmt->User = std::move(*user);
  return StatementPtr(std::move(stmt));
}

}  // namespace

base::Result<Privilege> Parser::parsePrivilege() {
  ScannedToken t = scanIgnoreWhitespace();
  switch (t.tok) {
    case READ:
      return PrivilegeRead;
    case WRITE:
      return PrivilegeWrite;
    case ALL:
      // PRIVILEGES is optional. Any other token is put back, because the caller's next scan has to
      // see the ON, TO or FROM that follows.
      if (scanIgnoreWhitespace().tok != PRIVILEGES) unscan();
      return PrivilegeAll;
    default:
      return base::Fail(newParseErrorAt(t, {"READ", "WRITE", "ALL [PRIVILEGES]"}));
  }
}

base::Result<StatementPtr> Parser::parseGrantStatement() {
  // The token and its text must name the same word: the token is matched against the input, the
  // text appears in the error.
  return parsePrivilegeStatement<GrantStatement, GrantAdminStatement>(*this, {TO, "TO"});
}

base::Result<StatementPtr> Parser::parseRevokeStatement() {
  return parsePrivilegeStatement<RevokeStatement, RevokeAdminStatement>(*this, {FROM, "FROM"});
}

base::Result<StatementPtr> Parser::parseSetPasswordUserStatement() {
  if (base::Error err = parseTokens({PASSWORD, FOR})) return base::Fail(err);
  auto stmt = std::make_shared<SetPasswordUserStatement>();
  base::Result<std::string> name = parseIdent();
  if (!name) return base::Fail(name.error());
  stmt->Name = std::move(*name);
  if (base::Error err = parseTokens({EQUALS})) return base::Fail(err);
  // The password must be a quoted string, while the user name before it is an identifier.
  base::Result<std::string> password = parseString();
  if (!password) return base::Fail(password.error());
  stmt->Password = std::move(*password);
  return StatementPtr(std::move(stmt));
}

base::Result<StatementPtr> Parser::parseKillQueryStatement() {
  if (base::Error err = parseTokens({QUERY})) return base::Fail(err);
  auto stmt = std::make_shared<KillQueryStatement>();
  // The id is read without a sign over the full 64-bit range, so "-1" is rejected here instead of
  // wrapping round.
  base::Result<std::uint64_t> id = parseUInt64();
  if (!id) return base::Fail(id.error());
  stmt->QueryID = *id;
  // The host is optional and keeps its default when ON is absent. Once ON is read, an identifier
  // must follow.
  if (parseTokenMaybe(ON)) {
    base::Result<std::string> host = parseIdent();
    if (!host) return base::Fail(host.error());
    stmt->Host = std::move(*host);
  }
  return StatementPtr(std::move(stmt));
}

base::Result<StatementPtr> Parser::parseCreateUserStatement() {
  auto stmt = std::make_shared<CreateUserStatement>();
  base::Result<std::string> name = parseIdent();
  if (!name) return base::Fail(name.error());
  stmt->Name = std::move(*name);
  if (base::Error err = parseTokens({WITH, PASSWORD})) return base::Fail(err);
  base::Result<std::string> password = parseString();
  if (!password) return base::Fail(password.error());
  stmt->Password = std::move(*password);
  // A second WITH commits the statement to the full "ALL PRIVILEGES". PRIVILEGES may not be
  // dropped here, unlike in parsePrivilege, so "WITH ALL" on its own is an error.
  if (!parseTokenMaybe(WITH)) return StatementPtr(std::move(stmt));
  if (base::Error err = parseTokens({ALL, PRIVILEGES})) return base::Fail(err);
  stmt->Admin = true;
  return StatementPtr(std::move(stmt));
}

base::Result<StatementPtr> Parser::parseDropUserStatement() {
  return parseNamedStatement<DropUserStatement>(*this);
}

}  // namespace kestrodb::kestroql
