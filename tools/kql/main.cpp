// kql: reads one query per line on standard input and prints, per line, the
// query's canonical text (its line ends written as "\n") or
// "error: <message>". A development tool; not part of the console.
#include <iostream>
#include <string>

#include "kestrodb/kestroql/parser.h"

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    auto query = kestrodb::kestroql::ParseQuery(line);
    if (!query) {
      std::cout << "error: " << query.error().Text() << '\n';
      continue;
    }
    std::string out;
    for (char c : (*query)->String()) {
      if (c == '\n') {
        out += "\\n";
      } else {
        out.push_back(c);
      }
    }
    std::cout << out << '\n';
  }
  return 0;
}
