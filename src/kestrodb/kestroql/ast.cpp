// Node basics: destruction of deep trees, compiled regular expressions, the
// list nodes and the query.

#include "kestrodb/kestroql/ast.h"

#include <re2/re2.h>

#include "kestrodb/kestroql/quote.h"

namespace kestrodb::kestroql {
namespace {

bool hasChildren(const Expr* e) {
  if (e == nullptr) return false;
  switch (e->kind()) {
    case NodeKind::BinaryExpr:
    case NodeKind::Call:
    case NodeKind::ParenExpr:
      return true;
    default:
      return false;
  }
}

// Moves the children of `e` into `stack`, leaving `e` without children.
void detachChildren(Expr* e, std::vector<ExprPtr>& stack) {
  if (auto* b = As<BinaryExpr>(e)) {
    stack.push_back(std::move(b->LHS));
    stack.push_back(std::move(b->RHS));
  } else if (auto* c = As<Call>(e)) {
    for (ExprPtr& a : c->Args) stack.push_back(std::move(a));
    c->Args.clear();
  } else if (auto* p = As<ParenExpr>(e)) {
    stack.push_back(std::move(p->Expr));
  }
}

// Releases the children of an expression node without recursion, so that
// destroying a very deep tree cannot exhaust the stack. Only subtrees that
// nobody else refers to are taken apart.
void releaseIteratively(Expr* self) {
  std::vector<ExprPtr> stack;
  detachChildren(self, stack);
  while (!stack.empty()) {
    ExprPtr e = std::move(stack.back());
    stack.pop_back();
    if (e && e.use_count() == 1 && hasChildren(e.get())) detachChildren(e.get(), stack);
  }
}

bool anyChildHasChildren(std::initializer_list<const Expr*> children) {
  for (const Expr* c : children) {
    if (hasChildren(c)) return true;
  }
  return false;
}

// How many expression destructors are taking their children apart
// recursively on this thread. Up to kRecursiveDepth nested ones do so, the
// cheap way for the trees of everyday text; deeper down the remaining
// subtree is taken apart iteratively.
thread_local int recursiveReleases = 0;
constexpr int kRecursiveDepth = 64;

// Releases the children of `self` with `release`, recursively while the
// depth allows, else iteratively.
template <class Release>
void releaseChildren(Expr* self, Release release) {
  if (recursiveReleases >= kRecursiveDepth) {
    releaseIteratively(self);
    return;
  }
  ++recursiveReleases;
  release();
  --recursiveReleases;
}

}  // namespace

BinaryExpr::~BinaryExpr() {
  if (!anyChildHasChildren({LHS.get(), RHS.get()})) return;
  releaseChildren(this, [this] {
    LHS.reset();
    RHS.reset();
  });
}

ParenExpr::~ParenExpr() {
  if (!hasChildren(Expr.get())) return;
  releaseChildren(this, [this] { Expr.reset(); });
}

Call::~Call() {
  for (const ExprPtr& a : Args) {
    if (hasChildren(a.get())) {
      releaseChildren(this, [this] { Args.clear(); });
      return;
    }
  }
}

base::Result<std::shared_ptr<const re2::RE2>> CompileRegex(std::string_view pattern) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return base::Fail(re->error());
  return std::shared_ptr<const re2::RE2>(std::move(re));
}

const std::string& RegexSource(const re2::RE2& re) { return re.pattern(); }

std::shared_ptr<RegexLiteral> CloneRegexLiteral(const RegexLiteral* r) {
  if (r == nullptr) return nullptr;
  // Compiled expressions are never changed, so the copy shares it.
  return std::make_shared<RegexLiteral>(r->Val);
}

std::string Statements::String() const { return AppendedString(*this); }

void Statements::AppendString(std::string& out) const {
  for (std::size_t i = 0; i < size(); ++i) {
    if (i > 0) out += ";\n";
    if ((*this)[i]) (*this)[i]->AppendString(out);
  }
}

std::string Query::String() const { return AppendedString(*this); }

void Query::AppendString(std::string& out) const {
  if (Statements) Statements->AppendString(out);
}

std::string String(const ExecutionPrivileges& privileges) {
  std::string out;
  for (const ExecutionPrivilege& p : privileges) {
    if (!out.empty()) out += ", ";
    if (p.Admin) {
      out += "ADMIN";
      continue;
    }
    out += String(p.Privilege);
    if (!p.Name.empty()) out += " ON " + QuoteIdent({p.Name});
  }
  return out;
}

SelectStatement::SelectStatement()
    : Fields(std::make_shared<kestroql::Fields>()),
      Dimensions(std::make_shared<kestroql::Dimensions>()),
      Sources(std::make_shared<kestroql::Sources>()),
      SortFields(std::make_shared<kestroql::SortFields>()) {}

}  // namespace kestrodb::kestroql
