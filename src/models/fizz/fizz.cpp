/*
 * Turns a migration script into SQL text in two passes. Parser reads the whole script into a list
 * of Call values, and Translator then maps each call to at most one statement for the chosen
 * dialect. A syntax error on the last line therefore stops the work before anything is translated.
 * The parser knows only the shape of calls and values; statement names, argument counts and
 * options are checked in the translator. There, names pass through Q, column types through Type
 * and defaults through Literal, which hold most of the differences between dialects.
 */
#include "models/fizz/fizz.h"

#include <cctype>
#include <map>
#include <optional>
#include <variant>

#include <fmt/format.h>

namespace models::fizz {

namespace {

// ---- values of the language ----

struct Value;
using List = std::vector<std::string>;
using Options = std::map<std::string, Value>;
// Keeps the digits as written, so an integer of any length reaches the SQL without overflow or
// rounding.
struct Number {
  std::string text;
};
// One argument or option value. Option tables sit behind a pointer because they contain Values
// themselves; a copied Value shares its table with the original.
struct Value {
  std::variant<std::string, Number, bool, List, std::shared_ptr<Options>> v;
};

// One parsed statement, or one column line inside a block.
struct Call {
  std::string name;
  std::vector<Value> args;
  std::vector<Call> block;  // create_table's column declarations
  int line = 0;
};

// ---- lexer and parser ----

class Parser {
 public:
  // Holds a view, so the script text must outlive the parser; the calls it returns own their
  // strings.
  explicit Parser(std::string_view src) : s_(src) {}

  // Statements need no separator between them: each call ends at its closing bracket or brace, and
  // the next begins at whatever follows.
  base::Result<std::vector<Call>> Script() {
    std::vector<Call> calls;
    for (;;) {
      Skip();
      if (pos_ >= s_.size()) return calls;
      auto c = ParseCall(true);
      if (!c) return base::Fail(c.error());
      calls.push_back(std::move(*c));
    }
  }

 private:
  // Names the line the parser has reached, which may lie below the start of the statement when the
  // blanks skipped on the way held line breaks.
  base::Error Err(std::string_view what) {
    return base::Error::New(fmt::format("fizz: line {}: {}", line_, what));
  }

  // Moves to the next meaningful character and counts lines on the way. A comment is skipped up to
  // its line break but not over it, so the break is still counted by the first branch. Semicolons
  // count as blanks, and a single slash stops the skipping.
  void Skip() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r' || c == ';') {
        ++pos_;
      } else if (c == '#' || (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/')) {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  // Skips blanks even when the answer is no, so after a false result pos_ stands on the next
  // meaningful character or at the end.
  bool Peek(char c) {
    Skip();
    return pos_ < s_.size() && s_[pos_] == c;
  }

  bool Eat(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }

  // The dot is part of a name, so "t.Column" is read as one word. Returns an empty string when no
  // such character follows, which the callers turn into their own errors.
  std::string Ident() {
    Skip();
    std::size_t start = pos_;
    while (pos_ < s_.size() &&
           (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_' || s_[pos_] == '.'))
      ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }

  // Reads a quoted string and resolves its escapes. A bare line break inside it is an error, so a
  // forgotten closing quote is reported near its own line rather than swallowing the statements
  // below.
  base::Result<std::string> String() {
    Skip();
    if (pos_ >= s_.size() || s_[pos_] != '"') return base::Fail(Err("expected a string"));
    ++pos_;
    std::string out;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      char c = s_[pos_++];
      if (c == '\n') return base::Fail(Err("unterminated string"));
      if (c == '\\') {
        // A backslash as the last character of the script leaves the loop, and the end check below
        // reports the string as unterminated.
        if (pos_ >= s_.size()) break;
        char e = s_[pos_++];
        switch (e) {
          case 'n':
            out += '\n';
            break;
          case 't':
            out += '\t';
            break;
          // Any other escaped character stands for itself, which covers the quote and the
          // backslash.
          default:
            out += e;
        }
        continue;
      }
      out += c;
    }
    if (pos_ >= s_.size()) return base::Fail(Err("unterminated string"));
    ++pos_;
    return out;
  }

  // Chooses the kind of value by its first character and calls itself for the values of an option
  // table.
  base::Result<Value> ParseValue() {
    Skip();
    if (pos_ >= s_.size()) return base::Fail(Err("unexpected end of script"));
    char c = s_[pos_];
    if (c == '"') {
      auto s = String();
      if (!s) return base::Fail(s.error());
      return Value{*s};
    }
    if (c == '[') {
      ++pos_;
      List list;
      // Lists hold strings only. "[]" gives an empty list, while a comma must be followed by
      // another string, so a trailing one is refused here, unlike in an option table.
      if (!Eat(']')) {
        do {
          auto s = String();
          if (!s) return base::Fail(s.error());
          list.push_back(*s);
        } while (Eat(','));
        if (!Eat(']')) return base::Fail(Err("expected ']'"));
      }
      return Value{list};
    }
    if (c == '{') {
      ++pos_;
      auto opts = std::make_shared<Options>();
      if (!Eat('}')) {
        do {
          if (Peek('}')) break;  // trailing comma
          std::string key;
          // An option name may be quoted or bare: {"size": 128} and {size: 128} read alike.
          if (Peek('"')) {
            auto k = String();
            if (!k) return base::Fail(k.error());
            key = *k;
          } else {
            key = Ident();
            if (key.empty()) return base::Fail(Err("expected an option name"));
          }
          if (!Eat(':')) return base::Fail(Err("expected ':' after option name"));
          // A key given twice keeps its last value, as the assignment replaces the earlier one.
          auto v = ParseValue();
          if (!v) return base::Fail(v.error());
          (*opts)[key] = std::move(*v);
        } while (Eat(','));
        if (!Eat('}')) return base::Fail(Err("expected '}'"));
      }
      return Value{opts};
    }
    if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
      // Takes the minus sign or the first digit, then the digits after it. There are no fractions:
      // "1.5" stops after the 1, and the caller fails on the dot.
      std::size_t start = pos_++;
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      std::string text(s_.substr(start, pos_ - start));
      if (text == "-") return base::Fail(Err("expected a number"));
      return Value{Number{text}};
    }
    std::string word = Ident();
    if (word == "true") return Value{true};
    if (word == "false") return Value{false};
    // When no word could be read, the message shows the offending character instead of an empty
    // name.
    return base::Fail(Err(fmt::format("unexpected {:?}", word.empty() ? std::string(1, c) : word)));
  }

  // Reads name, arguments and, when `top` is set, a block. Column lines are read with `top` false,
  // so blocks cannot nest: a brace after a column line is left for the next round, which fails for
  // want of a name.
  base::Result<Call> ParseCall(bool top) {
    Call call;
    // Both callers have already skipped blanks, so this is the line of the statement's name.
    call.line = line_;
    call.name = Ident();
    if (call.name.empty()) return base::Fail(Err("expected a statement"));
    if (!Eat('(')) return base::Fail(Err(fmt::format("expected '(' after {}", call.name)));
    if (!Eat(')')) {
      do {
        auto v = ParseValue();
        if (!v) return base::Fail(v.error());
        call.args.push_back(std::move(*v));
      } while (Eat(','));
      if (!Eat(')')) return base::Fail(Err("expected ')'"));
    }
    if (top && Peek('{')) {
      ++pos_;
      while (!Eat('}')) {
        // Eat has skipped to the end by now; without this check a missing brace would be reported
        // as a missing statement.
        if (pos_ >= s_.size()) return base::Fail(Err("expected '}'"));
        auto inner = ParseCall(false);
        if (!inner) return base::Fail(inner.error());
        call.block.push_back(std::move(*inner));
      }
    }
    return call;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

// ---- translation ----

struct ColumnDef {
  std::string name;
  std::string kind;
  bool null = false;
  std::optional<Value> def;
  int size = 255;
};

// Keeps no record of earlier statements, so it cannot tell whether a table or column exists; such
// errors come from the store when the SQL runs.
class Translator {
 public:
  explicit Translator(const Target& t) : d_(t.dialect), collation_(t.exact_collation) {}

  // Each branch checks its arguments, quotes its names and appends its SQL as the last step, so a
  // failed statement leaves `out` as it was.
  base::Error Statement(const Call& c, std::vector<std::string>& out) {
    auto fail = [&](std::string_view what) {
      return base::Error::New(fmt::format("fizz: line {}: {}: {}", c.line, c.name, what));
    };
    // Null stands both for a missing argument and for one that is not a string, so a single test
    // covers the two. The pointer leads into `c`.
    auto str = [&](std::size_t i) -> const std::string* {
      if (i >= c.args.size()) return nullptr;
      return std::get_if<std::string>(&c.args[i].v);
    };
    // A missing argument gives an empty table, so callers can loop over the result without a null
    // check.
    auto opts = [&](std::size_t i) -> std::shared_ptr<Options> {
      if (i < c.args.size())
        if (auto* o = std::get_if<std::shared_ptr<Options>>(&c.args[i].v)) return *o;
      return std::make_shared<Options>();
    };
    if (!c.block.empty() && c.name != "create_table") return fail("takes no block");

    if (c.name == "create_table") {
      if (!str(0) || c.args.size() > 2) return fail("expects a table name");
      auto table = Q(*str(0));
      if (!table) return fail(table.error().Text());
      // These results are read unchecked because the three names are fixed and pass Q's rule. The
      // size given to Type is not used for timestamps.
      std::vector<std::string> cols = {*Q("id") + " " + IdType(),
                                       *Q("created_at") + " " + Type("timestamp", 0) + " NOT NULL",
                                       *Q("updated_at") + " " + Type("timestamp", 0) + " NOT NULL"};
      for (const Call& col : c.block) {
        if (col.name == "t.Timestamps" || col.name == "t.DisableTimestamps") continue;
        if (col.name != "t.Column")
          return base::Error::New(fmt::format("fizz: line {}: unknown column statement {}", col.line, col.name));
        auto def = ParseColumn(col.args, 0);
        if (!def) return base::Error::New(fmt::format("fizz: line {}: {}", col.line, def.error().Text()));
        // A script may declare these itself. The line is still parsed, so its mistakes are
        // reported, but it is then dropped, since a second column of the same name would make the
        // CREATE TABLE fail.
        if (def->name == "id" || def->name == "created_at" || def->name == "updated_at") continue;
        // A new table has no rows to fill, so a NOT NULL column may go without a default.
        auto sql = ColumnSQL(*def, false);
        if (!sql) return base::Error::New(fmt::format("fizz: line {}: {}", col.line, sql.error().Text()));
        cols.push_back(*sql);
      }
      std::string stmt = fmt::format("CREATE TABLE {} ({})", *table, fmt::join(cols, ", "));
      if (d_ == Dialect::kMySQL) {
        auto collation = Collation();
        if (!collation) return fail(collation.error().Text());
        stmt += " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=" + *collation;
      }
      out.push_back(stmt);
      return {};
    }
    if (c.name == "text_comparison") {
      if (!str(0) || !str(1) || c.args.size() != 2) return fail("expects a table and \"exact\" or \"default\"");
      auto table = Q(*str(0));
      if (!table) return fail(table.error().Text());
      if (*str(1) != "exact" && *str(1) != "default") return fail("compares \"exact\" or \"default\"");
      // Comes after the argument checks, so a faulty line is refused on every dialect and not just
      // on the one that acts on it.
      if (d_ != Dialect::kMySQL) return {};
      std::string stmt = fmt::format("ALTER TABLE {} CONVERT TO CHARACTER SET utf8mb4", *table);
      // For "default" the COLLATE clause is left out, and the server then picks its default
      // collation for utf8mb4.
      if (*str(1) == "exact") {
        auto collation = Collation();
        if (!collation) return fail(collation.error().Text());
        stmt += " COLLATE " + *collation;
      }
      out.push_back(stmt);
      return {};
    }
    if (c.name == "drop_table") {
      if (!str(0) || c.args.size() != 1) return fail("expects a table name");
      auto table = Q(*str(0));
      if (!table) return fail(table.error().Text());
      out.push_back(fmt::format("DROP TABLE {}", *table));
      return {};
    }
    if (c.name == "add_column") {
      if (!str(0) || c.args.size() < 3 || c.args.size() > 4) return fail("expects table, column, kind and options");
      auto table = Q(*str(0));
      if (!table) return fail(table.error().Text());
      // The column's arguments start at 1 here because the table name comes first.
      auto def = ParseColumn(c.args, 1);
      if (!def) return fail(def.error().Text());
      auto sql = ColumnSQL(*def, true);
      if (!sql) return fail(sql.error().Text());
      out.push_back(fmt::format("ALTER TABLE {} ADD COLUMN {}", *table, *sql));
      return {};
    }
    if (c.name == "drop_column") {
      if (!str(0) || !str(1) || c.args.size() != 2) return fail("expects table and column");
      auto table = Q(*str(0));
      auto col = Q(*str(1));
      // Reports the table's error first when both names are bad.
      if (!table || !col) return fail((!table ? table : col).error().Text());
      out.push_back(fmt::format("ALTER TABLE {} DROP COLUMN {}", *table, *col));
      return {};
    }
    if (c.name == "rename_column") {
      if (!str(0) || !str(1) || !str(2) || c.args.size() != 3) return fail("expects table, old and new name");
      auto table = Q(*str(0));
      auto from = Q(*str(1));
      auto to = Q(*str(2));
      if (!table || !from || !to) return fail("invalid name");
      out.push_back(fmt::format("ALTER TABLE {} RENAME COLUMN {} TO {}", *table, *from, *to));
      return {};
    }
    if (c.name == "add_index") {
      if (!str(0) || c.args.size() < 2 || c.args.size() > 3) return fail("expects table, columns and options");
      auto table = Q(*str(0));
      if (!table) return fail(table.error().Text());
      // Brings both forms to one list, so "email" and ["email"] give the same index.
      List columns;
      if (auto* one = std::get_if<std::string>(&c.args[1].v))
        columns.push_back(*one);
      else if (auto* many = std::get_if<List>(&c.args[1].v))
        columns = *many;
      if (columns.empty()) return fail("expects a column or a list of columns");
      auto o = opts(2);
      // Built from the unquoted names: table ucl with user_id and cluster_id gives
      // ucl_user_id_cluster_id_idx. Q checks the finished name below, whether built or given.
      std::string name = fmt::format("{}_{}_idx", *str(0), fmt::join(columns, "_"));
      bool unique = false;
      for (const auto& [k, v] : *o) {
        if (k == "name") {
          auto* s = std::get_if<std::string>(&v.v);
          if (!s) return fail("option name must be a string");
          name = *s;
        } else if (k == "unique") {
          auto* b = std::get_if<bool>(&v.v);
          if (!b) return fail("option unique must be true or false");
          unique = *b;
        } else {
          // An unknown option is an error, so a misspelt "unique" cannot quietly produce an index
          // that allows duplicates.
          return fail(fmt::format("unknown option {:?}", k));
        }
      }
      auto qname = Q(name);
      if (!qname) return fail(qname.error().Text());
      std::vector<std::string> qcols;
      for (const auto& col : columns) {
        auto q = Q(col);
        if (!q) return fail(q.error().Text());
        qcols.push_back(*q);
      }
      out.push_back(fmt::format("CREATE {}INDEX {} ON {} ({})", unique ? "UNIQUE " : "", *qname, *table,
                                fmt::join(qcols, ", ")));
      return {};
    }
    if (c.name == "fill_unix_time") {
      if (!str(0) || !str(1) || !str(2) || c.args.size() < 3 || c.args.size() > 4)
        return fail("expects table, integer column, timestamp column and options");
      auto table = Q(*str(0));
      auto col = Q(*str(1));
      auto from = Q(*str(2));
      if (!table || !col || !from) return fail("invalid name");
      // Limits the update to unfilled rows, so running it again leaves the values already set
      // alone.
      std::string where = *col + " = 0";
      // Held by name: the loop would not keep a temporary's options alive.
      auto o = opts(3);
      for (const auto& [k, v] : *o) {
        if (k != "unless_empty") return fail(fmt::format("unknown option {:?}", k));
        auto* s = std::get_if<std::string>(&v.v);
        if (!s) return fail("option unless_empty must be a column name");
        auto q = Q(*s);
        if (!q) return fail(q.error().Text());
        where += " AND " + *q + " <> ''";
      }
      // The seconds as the store's text of the time reads them, in UTC
      // whatever the session's time zone; a time SQLite cannot read leaves 0.
      std::string seconds;
      // SQLite's strftime gives text, hence the cast, and NULL for an unreadable time, hence
      // COALESCE. PostgreSQL's epoch carries fractions and its cast rounds, so 1.7 would become 2
      // without FLOOR.
      switch (d_) {
        case Dialect::kSQLite:
          seconds = fmt::format("COALESCE(CAST(strftime('%s', {}) AS INTEGER), 0)", *from);
          break;
        case Dialect::kPostgres:
          seconds = fmt::format("CAST(FLOOR(EXTRACT(EPOCH FROM {})) AS BIGINT)", *from);
          break;
        case Dialect::kMySQL:
          seconds = fmt::format("TIMESTAMPDIFF(SECOND, '1970-01-01 00:00:00', {})", *from);
          break;
      }
      out.push_back(fmt::format("UPDATE {} SET {} = {} WHERE {}", *table, *col, seconds, where));
      return {};
    }
    // Keeps the lowest id of each group: if rows 3, 5 and 9 are alike, MIN gives 3, and 5 and 9
    // go. A row without a double is the minimum of its own group and stays.
    if (c.name == "delete_duplicates") {
      if (!str(0) || c.args.size() != 2) return fail("expects a table and a column or a list of columns");
      auto table = Q(*str(0));
      if (!table) return fail(table.error().Text());
      List columns;
      if (auto* one = std::get_if<std::string>(&c.args[1].v))
        columns.push_back(*one);
      else if (auto* many = std::get_if<List>(&c.args[1].v))
        columns = *many;
      if (columns.empty()) return fail("expects a column or a list of columns");
      std::vector<std::string> qcols;
      for (const auto& col : columns) {
        auto q = Q(col);
        if (!q) return fail(q.error().Text());
        qcols.push_back(*q);
      }
      // The ids to keep come through a derived table of their own: MySQL
      // refuses a DELETE whose subquery reads the table it deletes from,
      // and the aggregate keeps the derived table from being merged into
      // the outer statement, on MySQL and MariaDB alike.
      out.push_back(fmt::format("DELETE FROM {0} WHERE {1} NOT IN (SELECT {2} FROM (SELECT MIN({1}) AS {2} FROM {0} "
                                "GROUP BY {3}) AS {4})",
                                *table, *Q("id"), *Q("kept_id"), fmt::join(qcols, ", "), *Q("kept")));
      return {};
    }
    if (c.name == "drop_index") {
      if (!str(0) || !str(1) || c.args.size() != 2) return fail("expects table and index name");
      auto table = Q(*str(0));
      auto name = Q(*str(1));
      if (!table || !name) return fail("invalid name");
      // MySQL index names belong to their table, so the statement must name it. On the other two
      // the index name alone suffices; the table name is checked all the same.
      if (d_ == Dialect::kMySQL)
        out.push_back(fmt::format("DROP INDEX {} ON {}", *name, *table));
      else
        out.push_back(fmt::format("DROP INDEX {}", *name));
      return {};
    }
    return fail("unknown statement");
  }

 private:
  // Checks a name and quotes it for the dialect. Only letters, digits and underscores pass, with
  // no digit first, so no quote character can occur inside and none needs escaping. A dotted name
  // such as "public.users" is refused.
  base::Result<std::string> Q(std::string_view name) const {
    bool ok = !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0]));
    for (char c : name)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) ok = false;
    if (!ok) return base::Fail(fmt::format("invalid name {:?}", std::string(name)));
    if (d_ == Dialect::kMySQL) return fmt::format("`{}`", name);
    return fmt::format("\"{}\"", name);
  }

  // The exact collation, refused unless it is a plain name.
  base::Result<std::string> Collation() const {
    // The collation goes into the SQL without quotes, so this check is all that keeps it a single
    // word. An empty one fails as well.
    bool ok = !collation_.empty();
    for (char c : collation_)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) ok = false;
    if (!ok) return base::Fail(fmt::format("invalid collation {:?}", collation_));
    return collation_;
  }

  // SQLite accepts AUTOINCREMENT only on a column typed exactly INTEGER PRIMARY KEY, so BIGINT
  // cannot be used there.
  std::string IdType() const {
    switch (d_) {
      case Dialect::kSQLite:
        return "INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT";
      case Dialect::kPostgres:
        return "BIGSERIAL PRIMARY KEY";
      case Dialect::kMySQL:
        break;
    }
    return "BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY";
  }

  // Gives an empty string for an unknown kind, which ParseColumn uses as its test for valid kinds.
  // The size matters to "string" alone.
  std::string Type(const std::string& kind, int size) const {
    if (kind == "string") return fmt::format("VARCHAR ({})", size);
    if (kind == "integer") return d_ == Dialect::kSQLite ? "INTEGER" : "BIGINT";
    // MySQL's TEXT ends at 65535 bytes, while TEXT on the other two has no such small bound.
    if (kind == "text") return d_ == Dialect::kMySQL ? "LONGTEXT" : "TEXT";
    if (kind == "boolean") return "BOOLEAN";
    // PostgreSQL has no DATETIME. On MySQL, DATETIME keeps the time as written, whereas TIMESTAMP
    // would convert it by the session's time zone and end in 2038.
    if (kind == "timestamp") return d_ == Dialect::kPostgres ? "TIMESTAMP" : "DATETIME";
    return "";
  }

  // Reads name, kind and optional options from position `at`: 0 for a column line in a block, 1
  // for add_column.
  base::Result<ColumnDef> ParseColumn(const std::vector<Value>& args, std::size_t at) const {
    if (args.size() < at + 2 || args.size() > at + 3) return base::Fail("expects column name, kind and options");
    auto* name = std::get_if<std::string>(&args[at].v);
    auto* kind = std::get_if<std::string>(&args[at + 1].v);
    if (!name || !kind) return base::Fail("column name and kind must be strings");
    ColumnDef def;
    def.name = *name;
    def.kind = *kind;
    // The size is a placeholder, as only the emptiness of the result counts.
    if (Type(def.kind, 1).empty()) return base::Fail(fmt::format("unknown column kind {:?}", def.kind));
    if (args.size() == at + 3) {
      auto* o = std::get_if<std::shared_ptr<Options>>(&args[at + 2].v);
      if (!o) return base::Fail("column options must be a table");
      for (const auto& [k, v] : **o) {
        if (k == "null") {
          auto* b = std::get_if<bool>(&v.v);
          if (!b) return base::Fail("option null must be true or false");
          def.null = *b;
        } else if (k == "default") {
          def.def = v;
        } else if (k == "size") {
          auto* n = std::get_if<Number>(&v.v);
          // At most five digits are let through before stoi runs, so it sees 99999 at the most and
          // cannot overflow. The null test must come first, as the later ones read the number's
          // text.
          if (!n || n->text[0] == '-' || n->text.size() > 5 || std::stoi(n->text) == 0)
            return base::Fail("option size must be a positive number");
          def.size = std::stoi(n->text);
        } else {
          return base::Fail(fmt::format("unknown option {:?}", k));
        }
      }
    }
    return def;
  }

  // Writes a default as SQL. Strings are quoted with inner quotes doubled, so O'Neil becomes
  // 'O''Neil'; MySQL also treats the backslash as an escape by default, so it is doubled there.
  base::Result<std::string> Literal(const Value& v, const std::string& kind) const {
    if (auto* s = std::get_if<std::string>(&v.v)) {
      std::string out = "'";
      for (char c : *s) {
        if (c == '\'') out += '\'';
        if (c == '\\' && d_ == Dialect::kMySQL) out += '\\';
        out += c;
      }
      return out + "'";
    }
    if (auto* b = std::get_if<bool>(&v.v)) {
      // PostgreSQL does not take 1 or 0 as the default of a boolean column, so the words are
      // needed; a numeric default on such a column is turned into a word below for the same
      // reason.
      if (d_ == Dialect::kPostgres) return std::string(*b ? "true" : "false");
      return std::string(*b ? "1" : "0");
    }
    if (auto* n = std::get_if<Number>(&v.v)) {
      if (kind == "boolean" && d_ == Dialect::kPostgres) return std::string(n->text == "0" ? "false" : "true");
      // Needs no quoting, since the parser lets through just digits with an optional minus sign.
      return n->text;
    }
    return base::Fail("a default must be a string, number or boolean");
  }

  // The declaration of one column; `adding` to a table that may hold rows, a
  // NOT NULL column without a default gets the kind's zero value.
  base::Result<std::string> ColumnSQL(const ColumnDef& def, bool adding) const {
    auto name = Q(def.name);
    if (!name) return base::Fail(name.error());
    // For example, email of kind string and size 128 gives its quoted name, then VARCHAR (128) NOT
    // NULL.
    std::string sql = *name + " " + Type(def.kind, def.size);
    if (!def.null) sql += " NOT NULL";
    std::optional<Value> dv = def.def;
    // An explicit default wins, and a nullable column needs none because existing rows can hold
    // NULL. Adding a boolean column without options thus ends in DEFAULT false on PostgreSQL and
    // DEFAULT 0 on the others.
    if (!dv && adding && !def.null) {
      if (def.kind == "string" || def.kind == "text")
        dv = Value{std::string()};
      else if (def.kind == "boolean")
        dv = Value{false};
      else if (def.kind == "integer")
        dv = Value{Number{"0"}};
      else
        dv = Value{std::string("1970-01-01 00:00:00")};
    }
    if (dv) {
      auto lit = Literal(*dv, def.kind);
      if (!lit) return base::Fail(lit.error());
      sql += " DEFAULT " + *lit;
    }
    return sql;
  }

  Dialect d_;
  std::string collation_;
};

}  // namespace

// Gives either the whole list or the first error: statements translated before a failure are
// dropped with `out`. A script of blanks and comments gives an empty list.
base::Result<std::vector<std::string>> Translate(std::string_view script, const Target& target) {
  Parser p(script);
  auto calls = p.Script();
  if (!calls) return base::Fail(calls.error());
  Translator t(target);
  std::vector<std::string> out;
  for (const Call& c : *calls)
    if (base::Error err = t.Statement(c, out)) return base::Fail(err);
  return out;
}

}  // namespace models::fizz
