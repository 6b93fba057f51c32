// Fuzz target over whole query texts (libFuzzer entry point; built only by
// scripts/fuzz.sh). For every text that parses it checks:
//   - each statement's canonical text parses back to a statement with the
//     same canonical text (except the forms whose text is not meant to
//     parse back: passwords, the clock durations of CREATE DATABASE);
//   - source lists survive their binary form;
//   - the iterator options built from a SELECT survive their binary form.
// A failed check prints both texts and aborts, which libFuzzer records as a
// crash with the input that caused it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kestrodb/kestroql/iterator_options.h"
#include "kestrodb/kestroql/parser.h"

namespace kestrodb::kestroql {
namespace {

[[noreturn]] void fail(std::string_view what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "%.*s\n  first:  %s\n  second: %s\n", static_cast<int>(what.size()), what.data(),
               a.c_str(), b.c_str());
  std::abort();
}

// Statements whose canonical text is not meant to parse back.
bool oneWay(const Statement& stmt) {
  switch (stmt.kind()) {
    case NodeKind::CreateUserStatement:
    case NodeKind::SetPasswordUserStatement:
      return true;
    case NodeKind::CreateDatabaseStatement:
      return static_cast<const CreateDatabaseStatement&>(stmt).RetentionPolicyCreate;
    default:
      return false;
  }
}

void checkSources(const Sources& sources) {
  base::Result<std::string> data = sources.MarshalBinary();
  if (!data) fail("sources do not encode", sources.String(), data.error().Text());
  Sources back;
  if (base::Error err = back.UnmarshalBinary(*data)) fail("sources do not decode", sources.String(), err.Text());
  if (back.String() != sources.String()) fail("sources changed in their binary form", sources.String(), back.String());
}

void checkIteratorOptions(const SelectStatement& select) {
  IteratorOptions opt;
  if (!select.Fields->empty()) opt.Expr = select.Fields->front()->Expr;
  opt.Condition = select.Condition;
  opt.Sources = select.Sources;
  opt.Fill = select.Fill;
  opt.FillValue = select.FillValue;
  opt.Limit = select.Limit;
  opt.Offset = select.Offset;
  for (const auto& dim : *select.Dimensions) {
    if (dim && dim->Expr) opt.Dimensions.push_back(dim->Expr->String());
  }
  base::Result<std::string> data = opt.MarshalBinary();
  if (!data) fail("iterator options do not encode", select.String(), data.error().Text());
  IteratorOptions back;
  if (base::Error err = back.UnmarshalBinary(*data)) fail("iterator options do not decode", select.String(), err.Text());
  auto text = [](const ExprPtr& e) { return e ? e->String() : std::string("<none>"); };
  if (text(back.Expr) != text(opt.Expr)) fail("iterator expression changed", text(opt.Expr), text(back.Expr));
  if (text(back.Condition) != text(opt.Condition)) {
    fail("iterator condition changed", text(opt.Condition), text(back.Condition));
  }
  if (back.Dimensions != opt.Dimensions || back.Limit != opt.Limit || back.Sources->String() != opt.Sources->String()) {
    fail("iterator options changed", select.String(), "");
  }
}

void checkStatement(const Statement& stmt) {
  const std::string text = stmt.String();
  if (const auto* select = As<SelectStatement>(&stmt)) {
    checkSources(*select->Sources);
    checkIteratorOptions(*select);
  }
  if (oneWay(stmt)) return;
  base::Result<std::shared_ptr<Query>> again = ParseQuery(text);
  if (!again) fail("canonical text does not parse", text, again.error().Text());
  if ((*again)->Statements->size() != 1) fail("canonical text is not one statement", text, (*again)->String());
  if ((*again)->String() != text) fail("canonical text changed on a second parse", text, (*again)->String());
}

}  // namespace
}  // namespace kestrodb::kestroql

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace kql = kestrodb::kestroql;
  const std::string text(reinterpret_cast<const char*>(data), size);
  base::Result<std::shared_ptr<kql::Query>> query = kql::ParseQuery(text);
  if (!query) return 0;
  for (const kql::StatementPtr& stmt : *(*query)->Statements) kql::checkStatement(*stmt);
  return 0;
}
