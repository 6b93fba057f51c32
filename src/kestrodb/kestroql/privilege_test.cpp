/*
 * Checks the text of each listed Privilege and DataType number, including numbers just outside the
 * named ones.
 */
#include "kestrodb/kestroql/data_type.h"
#include "kestrodb/kestroql/privilege.h"

#include <gtest/gtest.h>

namespace kestrodb::kestroql {
namespace {

TEST(Privilege, Texts) {
  const std::pair<int, std::string_view> cases[] = {
      {0, "NO PRIVILEGES"}, {1, "READ"}, {2, "WRITE"}, {3, "ALL PRIVILEGES"}, {4, ""}, {-1, ""}};
  for (auto [value, text] : cases) {
    // The tables hold plain integers so that unnamed values such as 4 and -1 can be cast in; the
    // streamed number identifies a failing row.
    EXPECT_EQ(String(static_cast<Privilege>(value)), text) << value;
  }
}

TEST(DataType, Texts) {
  const std::pair<int, std::string_view> cases[] = {
      {0, "unknown"}, {1, "float"}, {2, "integer"}, {3, "string"}, {4, "boolean"},
      {5, "time"},    {6, "duration"}, {7, "tag"},  {8, "field"},  {9, "unknown"},
      {-3, "unknown"}};
  for (auto [value, text] : cases) {
    EXPECT_EQ(String(static_cast<DataType>(value)), text) << value;
  }
}

}  // namespace
}  // namespace kestrodb::kestroql
