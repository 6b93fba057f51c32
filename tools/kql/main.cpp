// kql: reads one query per line on standard input and prints, per line, the
// query's canonical text (its line ends written as "\n") or
// "error: <message>". A development tool; not part of the console.
//
//   kql            each line is a query
//   kql --expr     each line is one expression
//   kql --reduce   each line is one expression, printed after Reduce
//   kql --privileges
//                  each line is a query; prints the privileges each of its
//                  statements needs, statements separated by " | "
#include <iostream>
#include <string>
#include <string_view>

#include "kestrodb/kestroql/parser.h"
#include "kestrodb/kestroql/reduce.h"

namespace {

std::string oneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  namespace kql = kestrodb::kestroql;
  enum { kQuery, kExpr, kReduce, kPrivileges } mode = kQuery;
  if (argc == 2 && std::string_view(argv[1]) == "--expr") {
    mode = kExpr;
  } else if (argc == 2 && std::string_view(argv[1]) == "--reduce") {
    mode = kReduce;
  } else if (argc == 2 && std::string_view(argv[1]) == "--privileges") {
    mode = kPrivileges;
  } else if (argc != 1) {
    std::cerr << "usage: kql [--expr | --reduce | --privileges] < lines\n";
    return 2;
  }

  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string out;
    if (mode == kQuery) {
      auto query = kql::ParseQuery(line);
      out = query ? (*query)->String() : "error: " + query.error().Text();
    } else if (mode == kPrivileges) {
      out = kql::PrivilegesText(line);
    } else {
      auto expr = kql::ParseExpr(line);
      if (!expr) {
        out = "error: " + expr.error().Text();
      } else if (mode == kReduce) {
        kql::ExprPtr reduced = kql::Reduce(*expr, nullptr);
        out = reduced ? reduced->String() : "";
      } else {
        out = *expr ? (*expr)->String() : "";
      }
    }
    std::cout << oneLine(out) << '\n';
  }
  return 0;
}
