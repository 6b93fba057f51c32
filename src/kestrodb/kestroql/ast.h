// The syntax tree of the query language: node kinds, every statement,
// clause, expression and literal type with its fields, and the small
// enumerations shared with the tree's users (FillOption,
// ExecutionPrivilege; DataType and Privilege have their own headers).
//
// Every node derives from `Node` and carries its `NodeKind`; the abstract
// kinds are `Statement`, `Expr` (with `Literal` below it) and `Source`. Use
// `As<T>(node)` to look at a node as a concrete or abstract type (a null
// pointer when it is not one). Children are held by shared pointers, so a
// rewrite may hand an existing child to a new parent and several lists may
// refer to one node; nothing refers back to its parent. The list types
// (`Fields`, `Dimensions`, `SortFields`, `Sources`, `Statements`) are nodes
// in their own right and behave as vectors of their members. A list field
// of a statement that may be absent (the FROM list of SHOW SERIES, for
// instance) is a null pointer when absent and an empty list when present
// without members.
//
// Every node renders its canonical text with `String`; every statement
// states the privileges it needs with `RequiredPrivileges`. Walking,
// rewriting and copying are in walk.h, constant folding in reduce.h.
//
// Thread safety: nodes carry no locks. A tree may be read (rendered,
// walked, reduced) from several threads at once; it must not be changed
// (Rewrite, the SELECT rewrites, GroupByInterval) while it is read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/timestamp.h"
#include "kestrodb/kestroql/data_type.h"
#include "kestrodb/kestroql/privilege.h"
#include "kestrodb/kestroql/token.h"

namespace re2 {
class RE2;
}

namespace kestrodb::kestroql {

struct IteratorOptions;  // iterator_options.h

// Concrete node types. The abstract kinds are ranges of this enumeration:
// statements, then expressions (literals last), then the one source kind.
enum class NodeKind : int {
  Query,
  Statements,
  Field,
  Fields,
  Dimension,
  Dimensions,
  SortField,
  SortFields,
  Sources,
  Target,

  // Statements.
  AlterRetentionPolicyStatement,
  CreateContinuousQueryStatement,
  CreateDatabaseStatement,
  CreateRetentionPolicyStatement,
  CreateSubscriptionStatement,
  CreateUserStatement,
  DeleteSeriesStatement,
  DropContinuousQueryStatement,
  DropDatabaseStatement,
  DropMeasurementStatement,
  DropRetentionPolicyStatement,
  DropSeriesStatement,
  DropShardStatement,
  DropSubscriptionStatement,
  DropUserStatement,
  GrantStatement,
  GrantAdminStatement,
  KillQueryStatement,
  RevokeStatement,
  RevokeAdminStatement,
  SelectStatement,
  SetPasswordUserStatement,
  ShowContinuousQueriesStatement,
  ShowDatabasesStatement,
  ShowDiagnosticsStatement,
  ShowFieldKeysStatement,
  ShowGrantsForUserStatement,
  ShowMeasurementsStatement,
  ShowQueriesStatement,
  ShowRetentionPoliciesStatement,
  ShowSeriesStatement,
  ShowShardGroupsStatement,
  ShowShardsStatement,
  ShowStatsStatement,
  ShowSubscriptionsStatement,
  ShowTagKeysStatement,
  ShowTagValuesStatement,
  ShowUsersStatement,

  // Expressions that are not literals.
  BinaryExpr,
  Call,
  Distinct,
  ParenExpr,
  VarRef,
  Wildcard,

  // Literals.
  BooleanLiteral,
  DurationLiteral,
  IntegerLiteral,
  NilLiteral,
  NumberLiteral,
  RegexLiteral,
  ListLiteral,
  StringLiteral,
  TimeLiteral,

  // Sources.
  Measurement,
};

// How a grouped SELECT fills intervals without data.
enum FillOption : std::int64_t {
  FillNull = 0,      // no fill clause: empty intervals yield null
  FillNone = 1,      // empty intervals are left out
  FillNumber = 2,    // filled with FillValue
  FillPrevious = 3,  // filled with the previous value
};

// One privilege a statement needs before it may run.
struct ExecutionPrivilege {
  bool Admin = false;                               // the user must be an administrator
  std::string Name;                                 // database; empty where none applies
  kestroql::Privilege Privilege = PrivilegeNone;
  friend bool operator==(const ExecutionPrivilege&, const ExecutionPrivilege&) = default;
};
using ExecutionPrivileges = std::vector<ExecutionPrivilege>;

// A privilege list as one line, for people and test files: "ADMIN" for an
// administrator entry, else the level with its database ("READ ON db",
// "WRITE" where no database is named), joined by ", ".
std::string String(const ExecutionPrivileges& privileges);

// ---------------------------------------------------------------------------
// Abstract kinds

class Node {
 public:
  virtual ~Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  NodeKind kind() const { return kind_; }
  // The canonical text. Never fails and never changes the tree.
  virtual std::string String() const = 0;
  // Appends String() to `out`. The kinds a SELECT is made of write their
  // text straight into `out`, without texts of their own per node.
  virtual void AppendString(std::string& out) const { out += String(); }

  static bool classof(NodeKind) { return true; }

 protected:
  explicit Node(NodeKind kind) : kind_(kind) {}

 private:
  NodeKind kind_;
};

class Statement : public Node {
 public:
  // The privileges needed to run the statement; a new list on every call.
  virtual base::Result<ExecutionPrivileges> RequiredPrivileges() const = 0;
  static bool classof(NodeKind k) {
    return k >= NodeKind::AlterRetentionPolicyStatement && k <= NodeKind::ShowUsersStatement;
  }

 protected:
  using Node::Node;
};

class Expr : public Node {
 public:
  static bool classof(NodeKind k) { return k >= NodeKind::BinaryExpr && k <= NodeKind::TimeLiteral; }

 protected:
  using Node::Node;
};

class Literal : public Expr {
 public:
  static bool classof(NodeKind k) { return k >= NodeKind::BooleanLiteral && k <= NodeKind::TimeLiteral; }

 protected:
  using Expr::Expr;
};

class Source : public Node {
 public:
  static bool classof(NodeKind k) { return k == NodeKind::Measurement; }

 protected:
  using Node::Node;
};

using NodePtr = std::shared_ptr<Node>;
using StatementPtr = std::shared_ptr<Statement>;
using ExprPtr = std::shared_ptr<Expr>;
using SourcePtr = std::shared_ptr<Source>;

// The text AppendString writes, as a new string: String() of the kinds
// that write through AppendString.
std::string AppendedString(const Node& node);

// `node` seen as a T, or null when it is none (or null itself).
template <class T>
T* As(Node* node) {
  return node != nullptr && T::classof(node->kind()) ? static_cast<T*>(node) : nullptr;
}
template <class T>
const T* As(const Node* node) {
  return node != nullptr && T::classof(node->kind()) ? static_cast<const T*>(node) : nullptr;
}
template <class T, class U>
T* As(const std::shared_ptr<U>& node) {
  return As<T>(static_cast<Node*>(node.get()));
}
// The shared pointer of `node` as a T, or null when it is none.
template <class T, class U>
std::shared_ptr<T> AsPtr(const std::shared_ptr<U>& node) {
  if (As<T>(node) == nullptr) return nullptr;
  return std::static_pointer_cast<T>(std::static_pointer_cast<Node>(node));
}

// Helper for concrete classes: fixes the kind.
template <NodeKind K, class Base>
class NodeOf : public Base {
 public:
  static constexpr NodeKind kKind = K;
  static bool classof(NodeKind k) { return k == K; }

 protected:
  NodeOf() : Base(K) {}
};

// ---------------------------------------------------------------------------
// Expressions and literals

class BinaryExpr final : public NodeOf<NodeKind::BinaryExpr, Expr> {
 public:
  BinaryExpr() = default;
  BinaryExpr(Token op, ExprPtr lhs, ExprPtr rhs) : Op(op), LHS(std::move(lhs)), RHS(std::move(rhs)) {}
  ~BinaryExpr() override;
  std::string String() const override;
  void AppendString(std::string& out) const override;

  Token Op = ILLEGAL;
  ExprPtr LHS;
  ExprPtr RHS;
};

class Call final : public NodeOf<NodeKind::Call, Expr> {
 public:
  Call() = default;
  Call(std::string name, std::vector<ExprPtr> args) : Name(std::move(name)), Args(std::move(args)) {}
  ~Call() override;
  std::string String() const override;
  void AppendString(std::string& out) const override;
  // The field names of the aggregates top, bottom, min, max, first, last,
  // sum and mean (empty for any other name).
  std::vector<std::string> Fields() const;

  std::string Name;
  std::vector<ExprPtr> Args;
};

class Distinct final : public NodeOf<NodeKind::Distinct, Expr> {
 public:
  Distinct() = default;
  explicit Distinct(std::string val) : Val(std::move(val)) {}
  std::string String() const override;
  void AppendString(std::string& out) const override;
  // A new call distinct(<Val>).
  std::shared_ptr<kestroql::Call> NewCall() const;

  std::string Val;
};

class ParenExpr final : public NodeOf<NodeKind::ParenExpr, Expr> {
 public:
  ParenExpr() = default;
  explicit ParenExpr(ExprPtr expr) : Expr(std::move(expr)) {}
  ~ParenExpr() override;
  std::string String() const override;
  void AppendString(std::string& out) const override;

  ExprPtr Expr;
};

class VarRef final : public NodeOf<NodeKind::VarRef, kestroql::Expr> {
 public:
  VarRef() = default;
  explicit VarRef(std::string val, DataType type = TypeUnknown) : Val(std::move(val)), Type(type) {}
  std::string String() const override;
  void AppendString(std::string& out) const override;

  std::string Val;
  DataType Type = TypeUnknown;
};

// A sortable list of references: by name, then by type number.
class VarRefs : public std::vector<VarRef*> {
 public:
  using std::vector<VarRef*>::vector;
  bool Less(std::size_t i, std::size_t j) const;
  // The names, unquoted and without types.
  std::vector<std::string> Strings() const;
};

class Wildcard final : public NodeOf<NodeKind::Wildcard, kestroql::Expr> {
 public:
  Wildcard() = default;
  explicit Wildcard(Token type) : Type(type) {}
  std::string String() const override;
  void AppendString(std::string& out) const override;

  Token Type = ILLEGAL;  // ILLEGAL for a plain wildcard, FIELD or TAG
};

class BooleanLiteral final : public NodeOf<NodeKind::BooleanLiteral, Literal> {
 public:
  BooleanLiteral() = default;
  explicit BooleanLiteral(bool v) : Val(v) {}
  std::string String() const override;
  void AppendString(std::string& out) const override;
  bool Val = false;
};

class DurationLiteral final : public NodeOf<NodeKind::DurationLiteral, Literal> {
 public:
  DurationLiteral() = default;
  explicit DurationLiteral(std::int64_t v) : Val(v) {}
  std::string String() const override;
  void AppendString(std::string& out) const override;
  std::int64_t Val = 0;  // nanoseconds
};

class IntegerLiteral final : public NodeOf<NodeKind::IntegerLiteral, Literal> {
 public:
  IntegerLiteral() = default;
  explicit IntegerLiteral(std::int64_t v) : Val(v) {}
  std::string String() const override;
  void AppendString(std::string& out) const override;
  std::int64_t Val = 0;
};

class NumberLiteral final : public NodeOf<NodeKind::NumberLiteral, Literal> {
 public:
  NumberLiteral() = default;
  explicit NumberLiteral(double v) : Val(v) {}
  std::string String() const override;
  void AppendString(std::string& out) const override;
  double Val = 0;
};

class StringLiteral final : public NodeOf<NodeKind::StringLiteral, Literal> {
 public:
  StringLiteral() = default;
  explicit StringLiteral(std::string v) : Val(std::move(v)) {}
  std::string String() const override;
  void AppendString(std::string& out) const override;
  std::string Val;
};

class TimeLiteral final : public NodeOf<NodeKind::TimeLiteral, Literal> {
 public:
  TimeLiteral() = default;
  explicit TimeLiteral(base::Timestamp v) : Val(v) {}
  std::string String() const override;
  void AppendString(std::string& out) const override;
  base::Timestamp Val;  // the instant with its zone offset
};

// A compiled regular expression (RE2 syntax) that keeps its source text.
// Compiled expressions are never changed, so copies share them.
class RegexLiteral final : public NodeOf<NodeKind::RegexLiteral, Literal> {
 public:
  RegexLiteral() = default;
  explicit RegexLiteral(std::shared_ptr<const re2::RE2> v) : Val(std::move(v)) {}
  std::string String() const override;
  void AppendString(std::string& out) const override;
  std::shared_ptr<const re2::RE2> Val;  // may be absent
};

class ListLiteral final : public NodeOf<NodeKind::ListLiteral, Literal> {
 public:
  ListLiteral() = default;
  explicit ListLiteral(std::vector<std::string> v) : Vals(std::move(v)) {}
  std::string String() const override;
  void AppendString(std::string& out) const override;
  std::vector<std::string> Vals;
};

// A value that a Valuer knows but that has no literal kind.
class nilLiteral final : public NodeOf<NodeKind::NilLiteral, Literal> {
 public:
  nilLiteral() = default;
  std::string String() const override;
  void AppendString(std::string& out) const override;
};

// Compiles `pattern` (RE2 syntax); the error text is the compiler's.
base::Result<std::shared_ptr<const re2::RE2>> CompileRegex(std::string_view pattern);
// The source text of a compiled expression.
const std::string& RegexSource(const re2::RE2& re);
// A new literal node holding the same compiled expression (a pattern is
// compiled once and shared by every copy); null for null.
std::shared_ptr<RegexLiteral> CloneRegexLiteral(const RegexLiteral* r);

// ---------------------------------------------------------------------------
// Clauses

class Measurement final : public NodeOf<NodeKind::Measurement, Source> {
 public:
  Measurement() = default;
  std::string String() const override;
  void AppendString(std::string& out) const override;

  std::string Database;
  std::string RetentionPolicy;
  std::string Name;
  std::shared_ptr<RegexLiteral> Regex;  // present for a pattern source
  bool IsTarget = false;                // an INTO destination
};

class Sources final : public NodeOf<NodeKind::Sources, Node>, public std::vector<SourcePtr> {
 public:
  Sources() = default;
  explicit Sources(std::vector<SourcePtr> v) : std::vector<SourcePtr>(std::move(v)) {}
  std::string String() const override;
  void AppendString(std::string& out) const override;

  // The Name of every measurement, in order, empty names included.
  std::vector<std::string> Names() const;
  // The sources whose Database and RetentionPolicy equal the given ones
  // (the same nodes, not copies).
  std::shared_ptr<Sources> Filter(std::string_view database, std::string_view retentionPolicy) const;
  bool HasSystemSource() const;
  bool HasRegex() const;

  // The binary form: an encoded kestroql.Measurements message with one item
  // per source, in order.
  base::Result<std::string> MarshalBinary() const;
  // Replaces the list with the sources decoded from `data`. On any error
  // the list is left as it was.
  base::Error UnmarshalBinary(std::string_view data);
};

// True for the system measurement names "_fieldKeys", "_measurements",
// "_series", "_tagKey", "_tagKeys" and "_tags" (exact case).
bool IsSystemName(std::string_view name);

// New copies of sources: each measurement with its names, a freshly
// compiled copy of its pattern, and IsTarget false. Null stays null.
std::shared_ptr<Sources> cloneSources(const Sources& sources);
SourcePtr cloneSource(const Source* source);

class Target final : public NodeOf<NodeKind::Target, Node> {
 public:
  Target() = default;
  std::string String() const override;
  void AppendString(std::string& out) const override;
  std::shared_ptr<kestroql::Measurement> Measurement;
};

class Field final : public NodeOf<NodeKind::Field, Node> {
 public:
  Field() = default;
  explicit Field(ExprPtr expr, std::string alias = {}) : Expr(std::move(expr)), Alias(std::move(alias)) {}
  std::string String() const override;
  void AppendString(std::string& out) const override;
  // The column name: the alias, else derived from the expression.
  std::string Name() const;

  ExprPtr Expr;
  std::string Alias;  // empty without AS
};

class Fields final : public NodeOf<NodeKind::Fields, Node>, public std::vector<std::shared_ptr<Field>> {
 public:
  Fields() = default;
  std::string String() const override;
  void AppendString(std::string& out) const override;
  std::vector<std::string> AliasNames() const;
  std::vector<std::string> Names() const;
  // Ordering by column name, byte by byte.
  std::size_t Len() const { return size(); }
  bool Less(std::size_t i, std::size_t j) const;
  void Swap(std::size_t i, std::size_t j) { std::swap((*this)[i], (*this)[j]); }
};

class Dimension final : public NodeOf<NodeKind::Dimension, Node> {
 public:
  Dimension() = default;
  explicit Dimension(ExprPtr expr) : Expr(std::move(expr)) {}
  std::string String() const override;
  void AppendString(std::string& out) const override;
  ExprPtr Expr;
};

class Dimensions final : public NodeOf<NodeKind::Dimensions, Node>,
                         public std::vector<std::shared_ptr<Dimension>> {
 public:
  Dimensions() = default;
  std::string String() const override;
  void AppendString(std::string& out) const override;
  // The grouping interval (the first argument of the last call dimension,
  // 0 without one) and the names of the tag dimensions, in order.
  std::pair<std::int64_t, std::vector<std::string>> Normalize() const;
};

class SortField final : public NodeOf<NodeKind::SortField, Node> {
 public:
  SortField() = default;
  SortField(std::string name, bool ascending) : Name(std::move(name)), Ascending(ascending) {}
  std::string String() const override;
  void AppendString(std::string& out) const override;
  std::string Name;  // empty for a bare ASC or DESC
  bool Ascending = false;
};

class SortFields final : public NodeOf<NodeKind::SortFields, Node>,
                         public std::vector<std::shared_ptr<SortField>> {
 public:
  SortFields() = default;
  std::string String() const override;
  void AppendString(std::string& out) const override;
};

class Statements final : public NodeOf<NodeKind::Statements, Node>, public std::vector<StatementPtr> {
 public:
  Statements() = default;
  // The statements joined by ";\n".
  std::string String() const override;
  void AppendString(std::string& out) const override;
};

class Query final : public NodeOf<NodeKind::Query, Node> {
 public:
  Query() : Statements(std::make_shared<kestroql::Statements>()) {}
  std::string String() const override;
  void AppendString(std::string& out) const override;
  std::shared_ptr<kestroql::Statements> Statements;
};

// ---------------------------------------------------------------------------
// Statements

// The value of `fill(<number>)`: absent, a float64 or an integer.
using FillValueType = std::variant<std::monostate, double, std::int64_t>;

// Whether a SELECT must carry an INTO target: required for the body of a
// continuous query, optional for a statement of its own.
enum targetRequirement : int {
  targetRequired = 0,
  targetOptional = 1,
};

class SelectStatement final : public NodeOf<NodeKind::SelectStatement, Statement> {
 public:
  SelectStatement();
  // A statement whose four lists (Fields, Dimensions, Sources, SortFields)
  // are still null, for a reader that sets every one of them before the
  // statement is handed out.
  struct ListsUnset {};
  explicit SelectStatement(ListsUnset) {}
  std::string String() const override;
  void AppendString(std::string& out) const override;
  base::Result<ExecutionPrivileges> RequiredPrivileges() const override;

  // The GROUP BY time() interval: the duration argument of the first
  // dimension that is a call named "time"; 0 without one. Stored in the
  // statement once found, so it needs exclusive access.
  base::Result<std::int64_t> GroupByInterval();

  // Variable names mentioned by the condition, the fields and the
  // dimensions (see walkNames in names.h).
  std::vector<std::string> NamesInWhere() const;
  std::vector<std::string> NamesInSelect() const;
  std::vector<std::string> NamesInDimension() const;
  // The outermost calls of the fields, all together or per field.
  std::vector<std::shared_ptr<Call>> FunctionCalls() const;
  std::vector<std::vector<std::shared_ptr<Call>>> FunctionCallsByPosition() const;

  // Checks fields, dimensions, DISTINCT and every function call; the first
  // failure is returned as a plain message. May store the GROUP BY
  // interval, so it needs exclusive access.
  base::Error validate(targetRequirement tr);
  // Whether some field is, at its top, DISTINCT x or distinct(...).
  bool HasDistinct() const;

  // A deep copy that shares nothing with this statement but the compiled
  // expressions of pattern literals inside expressions.
  std::shared_ptr<SelectStatement> Clone() const;

  // A wildcard anywhere in the fields, or as a dimension of its own.
  bool HasWildcard() const;
  bool HasFieldWildcard() const;
  bool HasDimensionWildcard() const;
  // A derivative or non_negative_derivative call among the outermost
  // calls; "simple" when such a call takes a reference first.
  bool HasDerivative() const;
  bool IsSimpleDerivative() const;
  // Ascending unless the first ORDER BY item says DESC.
  bool TimeAscending() const;
  // The name of the time column: TimeAlias, else "time".
  std::string TimeFieldName() const;
  // Whether some field's column name is "time".
  bool HasTimeFieldSpecified() const;

  // Rewrites for a query engine (select_rewrite.cpp; RewriteFields is a
  // function of select_rewrite.h). All but ColumnNames and Substatement
  // change the statement.
  // DISTINCT x becomes the call distinct(x), in fields and call arguments.
  void RewriteDistinct();
  // Removes the bare "time" fields; the alias of the last becomes TimeAlias.
  void RewriteTimeFields();
  // The result's column names: the time column unless OmitTime, then one
  // per field (and per tag kept by top() and bottom()), made unique with
  // "_<n>" suffixes.
  std::vector<std::string> ColumnNames() const;
  // The offset of the time() grouping within its interval. `opt` is not
  // consulted.
  base::Result<std::int64_t> GroupByOffset(const IteratorOptions* opt = nullptr);
  // Replaces the condition's time comparisons with [start, end): the old
  // condition's other filters are kept and bound as one whole. The range is
  // built as expression nodes, not parsed from text, so nothing here can fail:
  // the error returned is always empty.
  base::Error SetTimeRange(const base::Timestamp& start, const base::Timestamp& end);
  // The text of the condition with every time comparison taken as true; the
  // condition itself is not changed.
  std::string rewriteWithoutTimeDimensions() const;
  // A statement reading only `ref`: its source (cut to the source `ref`
  // names when there are several) and the part of the condition that
  // concerns it. Shares `ref`, the dimensions and sort fields (and with a
  // single source, the sources and condition) with this statement.
  base::Result<std::shared_ptr<SelectStatement>> Substatement(const std::shared_ptr<VarRef>& ref) const;

  std::shared_ptr<kestroql::Fields> Fields;          // never null
  std::shared_ptr<kestroql::Target> Target;          // null without INTO
  std::shared_ptr<kestroql::Dimensions> Dimensions;  // never null
  std::shared_ptr<kestroql::Sources> Sources;        // never null
  ExprPtr Condition;                                 // null without WHERE
  std::shared_ptr<kestroql::SortFields> SortFields;  // never null
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
  std::int64_t SLimit = 0;
  std::int64_t SOffset = 0;
  std::int64_t groupByInterval = 0;  // cached GROUP BY time interval
  bool IsRawQuery = false;
  FillOption Fill = FillNull;
  FillValueType FillValue;
  std::string TimeAlias;
  bool OmitTime = false;
  bool Dedupe = false;
};

class AlterRetentionPolicyStatement final
    : public NodeOf<NodeKind::AlterRetentionPolicyStatement, Statement> {
 public:
  std::string String() const override;
  base::Result<ExecutionPrivileges> RequiredPrivileges() const override;
  std::string Name;
  std::string Database;
  std::optional<std::int64_t> Duration;
  std::optional<std::int64_t> Replication;
  bool Default = false;
  std::optional<std::int64_t> ShardGroupDuration;
};

class CreateContinuousQueryStatement final
    : public NodeOf<NodeKind::CreateContinuousQueryStatement, Statement> {
 public:
  std::string String() const override;
  base::Result<ExecutionPrivileges> RequiredPrivileges() const override;
  const std::string& DefaultDatabase() const { return Database; }
  // The check of a finished statement: a FOR duration no shorter than the
  // query's GROUP BY interval (or its EVERY duration when that is longer).
  base::Error validate() const;
  std::string Name;
  std::string Database;
  std::shared_ptr<SelectStatement> Source;
  std::int64_t ResampleEvery = 0;
  std::int64_t ResampleFor = 0;
};

class CreateDatabaseStatement final : public NodeOf<NodeKind::CreateDatabaseStatement, Statement> {
 public:
  std::string String() const override;
  base::Result<ExecutionPrivileges> RequiredPrivileges() const override;
  std::string Name;
  bool RetentionPolicyCreate = false;
  std::int64_t RetentionPolicyDuration = 0;
  std::int64_t RetentionPolicyReplication = 0;
  std::string RetentionPolicyName;
  std::int64_t RetentionPolicyShardGroupDuration = 0;
};

class CreateRetentionPolicyStatement final
    : public NodeOf<NodeKind::CreateRetentionPolicyStatement, Statement> {
 public:
  std::string String() const override;
  base::Result<ExecutionPrivileges> RequiredPrivileges() const override;
  std::string Name;
  std::string Database;
  std::int64_t Duration = 0;
  std::int64_t Replication = 0;
  bool Default = false;
  std::int64_t ShardGroupDuration = 0;
};

class CreateSubscriptionStatement final
    : public NodeOf<NodeKind::CreateSubscriptionStatement, Statement> {
 public:
  std::string String() const override;
  base::Result<ExecutionPrivileges> RequiredPrivileges() const override;
  std::string Name;
  std::string Database;
  std::string RetentionPolicy;
  std::vector<std::string> Destinations;
  std::string Mode;  // "ANY" or "ALL"
};

class CreateUserStatement final : public NodeOf<NodeKind::CreateUserStatement, Statement> {
 public:
  std::string String() const override;
  base::Result<ExecutionPrivileges> RequiredPrivileges() const override;
  std::string Name;
  std::string Password;
  bool Admin = false;
};

class DeleteSeriesStatement final : public NodeOf<NodeKind::DeleteSeriesStatement, Statement> {
 public:
  std::string String() const override;
  base::Result<ExecutionPrivileges> RequiredPrivileges() const override;
  std::shared_ptr<kestroql::Sources> Sources;  // null without FROM
  ExprPtr Condition;
};

class DropContinuousQueryStatement final
    : public NodeOf<NodeKind::DropContinuousQueryStatement, Statement> {
 public:
  std::string String() const override;
  base::Result<ExecutionPrivileges> RequiredPrivileges() const override;
  std::string Name;
  std::string Database;
};

class DropDatabaseStatement final : public NodeOf<NodeKind::DropDatabaseStatement, Statement> {
 public:
  std::string String() const override;
  base::Result<ExecutionPrivileges> RequiredPrivileges() const override;
  std::string Name;
};

class DropMeasurementStatement final : public NodeOf<NodeKind::DropMeasurementStatement, Statement> {
 public:
  std::string String() const override;
  base::Result<ExecutionPrivileges> RequiredPrivileges() const override;
  std::string Name;
};

class DropRetentionPolicyStatement final
    : public NodeOf<NodeKind::DropRetentionPolicyStatement, Statement> {
 public:
  std::string String() const override;
  base::Result<ExecutionPrivileges> RequiredPrivileges() const override;
  std::string Name;
  std::string Database;
};

class DropSeriesStatement final : public NodeOf<NodeKind::DropSeriesStatement, Statement> {
 public:
  std::string String() const override;
  base::Result<ExecutionPrivileges> RequiredPrivileges() const override;
  std::shared_ptr<kestroql::Sources> Sources;  // null without FROM
  ExprPtr Condition;
};

class DropShardStatement final : public NodeOf<NodeKind::DropShardStatement, Statement> {
 public:
  std::string String() const override;
  base::Result<ExecutionPrivileges> RequiredPrivileges() const override;
  std::uint64_t ID = 0;
};

class DropSubscriptionStatement final : public NodeOf<NodeKind::DropSubscriptionStatement, Statement> {
 public:
  std::string String() const override;
  base::Result<ExecutionPrivileges> RequiredPrivileges() const override;
  std::string Name;
  std::string Database;
  std::string RetentionPolicy;
};

class DropUserStatement final : public NodeOf<NodeKind::DropUserStatement, Statement> {
 public:
  std::string String() const override;
  base::Result<ExecutionPrivileges> RequiredPrivileges() const override;
  std::string Name;
};

class GrantStatement final : public NodeOf<NodeKind::GrantStatement, Statement> {
 public:
  std::string String() const override;
  base::Result<ExecutionPrivileges> RequiredPrivileges() const override;
  kestroql::Privilege Privilege = PrivilegeNone;
  std::string On;
  std::string User;
};

class GrantAdminStatement final : public NodeOf<NodeKind::GrantAdminStatement, Statement> {
 public:
  std::string String() const override;
  base::Result<ExecutionPrivileges> RequiredPrivileges() const override;
  std::string User;
};

class KillQueryStatement final : public NodeOf<NodeKind::KillQueryStatement, Statement> {
 public:
  std::string String() const override;
  base::Result<ExecutionPrivileges> RequiredPrivileges() const override;
  std::uint64_t QueryID = 0;
  std::string Host;  // empty when no host is named
};

class RevokeStatement final : public NodeOf<NodeKind::RevokeStatement, Statement> {
 public:
  std::string String() const override;
  base::Result<ExecutionPrivileges> RequiredPrivileges() const override;
  kestroql::Privilege Privilege = PrivilegeNone;
  std::string On;
  std::string User;
};

class RevokeAdminStatement final : public NodeOf<NodeKind::RevokeAdminStatement, Statement> {
 public:
  std::string String() const override;
  base::Result<ExecutionPrivileges> RequiredPrivileges() const override;
  std::string User;
};

class SetPasswordUserStatement final : public NodeOf<NodeKind::SetPasswordUserStatement, Statement> {
 public:
  std::string String() const override;
  base::Result<ExecutionPrivileges> RequiredPrivileges() const override;
  std::string Password;  // the password comes first
  std::string Name;
};

class ShowContinuousQueriesStatement final
    : public NodeOf<NodeKind::ShowContinuousQueriesStatement, Statement> {
 public:
  std::string String() const override;
  base::Result<ExecutionPrivileges> RequiredPrivileges() const override;
};

class ShowDatabasesStatement final : public NodeOf<NodeKind::ShowDatabasesStatement, Statement> {
 public:
  std::string String() const override;
  base::Result<ExecutionPrivileges> RequiredPrivileges() const override;
};

class ShowDiagnosticsStatement final : public NodeOf<NodeKind::ShowDiagnosticsStatement, Statement> {
 public:
  std::string String() const override;
  base::Result<ExecutionPrivileges> RequiredPrivileges() const override;
  std::string Module;
};

class ShowFieldKeysStatement final : public NodeOf<NodeKind::ShowFieldKeysStatement, Statement> {
 public:
  std::string String() const override;
  base::Result<ExecutionPrivileges> RequiredPrivileges() const override;
  std::shared_ptr<kestroql::Sources> Sources;
  std::shared_ptr<kestroql::SortFields> SortFields;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
};

class ShowGrantsForUserStatement final
    : public NodeOf<NodeKind::ShowGrantsForUserStatement, Statement> {
 public:
  std::string String() const override;
  base::Result<ExecutionPrivileges> RequiredPrivileges() const override;
  std::string Name;
};

class ShowMeasurementsStatement final : public NodeOf<NodeKind::ShowMeasurementsStatement, Statement> {
 public:
  std::string String() const override;
  base::Result<ExecutionPrivileges> RequiredPrivileges() const override;
  std::shared_ptr<kestroql::Source> Source;  // null without WITH MEASUREMENT
  ExprPtr Condition;
  std::shared_ptr<kestroql::SortFields> SortFields;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
};

class ShowQueriesStatement final : public NodeOf<NodeKind::ShowQueriesStatement, Statement> {
 public:
  std::string String() const override;
  base::Result<ExecutionPrivileges> RequiredPrivileges() const override;
};

class ShowRetentionPoliciesStatement final
    : public NodeOf<NodeKind::ShowRetentionPoliciesStatement, Statement> {
 public:
  std::string String() const override;
  base::Result<ExecutionPrivileges> RequiredPrivileges() const override;
  std::string Database;
};

class ShowSeriesStatement final : public NodeOf<NodeKind::ShowSeriesStatement, Statement> {
 public:
  std::string String() const override;
  base::Result<ExecutionPrivileges> RequiredPrivileges() const override;
  std::shared_ptr<kestroql::Sources> Sources;
  ExprPtr Condition;
  std::shared_ptr<kestroql::SortFields> SortFields;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
};

class ShowShardGroupsStatement final : public NodeOf<NodeKind::ShowShardGroupsStatement, Statement> {
 public:
  std::string String() const override;
  base::Result<ExecutionPrivileges> RequiredPrivileges() const override;
};

class ShowShardsStatement final : public NodeOf<NodeKind::ShowShardsStatement, Statement> {
 public:
  std::string String() const override;
  base::Result<ExecutionPrivileges> RequiredPrivileges() const override;
};

class ShowStatsStatement final : public NodeOf<NodeKind::ShowStatsStatement, Statement> {
 public:
  std::string String() const override;
  base::Result<ExecutionPrivileges> RequiredPrivileges() const override;
  std::string Module;
};

class ShowSubscriptionsStatement final
    : public NodeOf<NodeKind::ShowSubscriptionsStatement, Statement> {
 public:
  std::string String() const override;
  base::Result<ExecutionPrivileges> RequiredPrivileges() const override;
};

class ShowTagKeysStatement final : public NodeOf<NodeKind::ShowTagKeysStatement, Statement> {
 public:
  std::string String() const override;
  base::Result<ExecutionPrivileges> RequiredPrivileges() const override;
  std::shared_ptr<kestroql::Sources> Sources;
  ExprPtr Condition;
  std::shared_ptr<kestroql::SortFields> SortFields;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
  std::int64_t SLimit = 0;
  std::int64_t SOffset = 0;
};

class ShowTagValuesStatement final : public NodeOf<NodeKind::ShowTagValuesStatement, Statement> {
 public:
  std::string String() const override;
  base::Result<ExecutionPrivileges> RequiredPrivileges() const override;
  std::shared_ptr<kestroql::Sources> Sources;
  Token Op = EQUALS;  // EQUALS, NOTEQUALS, MATCHES, NOTMATCHES or IN
  std::shared_ptr<Literal> TagKeyExpr;
  ExprPtr Condition;
  std::shared_ptr<kestroql::SortFields> SortFields;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
};

class ShowUsersStatement final : public NodeOf<NodeKind::ShowUsersStatement, Statement> {
 public:
  std::string String() const override;
  base::Result<ExecutionPrivileges> RequiredPrivileges() const override;
};

}  // namespace kestrodb::kestroql
