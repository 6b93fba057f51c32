/*
 * Names the four privilege levels through a switch without a default; other numbers fall through
 * to the empty text.
 */
#include "kestrodb/kestroql/privilege.h"

namespace kestrodb::kestroql {

std::string_view String(Privilege p) {
  switch (p) {
    case PrivilegeNone:
      return "NO PRIVILEGES";
    case PrivilegeRead:
      return "READ";
    case PrivilegeWrite:
      return "WRITE";
    case PrivilegeAll:
      return "ALL PRIVILEGES";
  }
  return "";
}

}  // namespace kestrodb::kestroql
