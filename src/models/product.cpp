#include "models/product.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "models/display_name.h"
#include "models/where.h"
#include "validate/validators/validators.h"

namespace models {

using validate::validators::FuncValidator;
using validate::validators::StringIsPresent;
using validate::validators::StringLengthAtMost;

namespace {

// The rows of the node `p` names: its cluster ID, node ID and name, each
// byte for byte.
Where SameNode(Tx& tx, const Product& p) {
  Where w(tx.dialect());
  w.Text("cluster_id", IDToStore(p.ClusterID)).Text("node_id", p.NodeID).Text("name", p.Name);
  return w;
}

// The refusal of a second row of a node, by the check and by the index.
constexpr char kNodeTakenLabel[] = "NodeID";
constexpr char kNodeTakenFormat[] = "%s has already been taken for this product.";
constexpr char kNodeTakenMessage[] = "NodeID has already been taken for this product.";

// Inserts the record's row. A unique violation (another transaction stored
// the node first) undoes the insert alone: on PostgreSQL, where a failed
// statement would end the whole transaction, the insert runs under a
// savepoint, rolled back to on that failure; SQLite and MySQL/MariaDB undo
// only the failed statement by themselves.
base::Error InsertRow(Tx& tx, Product& p) {
  const bool savepoint = tx.dialect() == Dialect::kPostgres;
  if (savepoint)
    if (base::Error err = tx.Exec("SAVEPOINT product_insert")) return err;
  base::Error err = models::Create(tx, p);
  if (!savepoint) return err;
  if (!err) return tx.Exec("RELEASE SAVEPOINT product_insert");
  if (err.Is(kErrUniqueViolation))
    if (base::Error back = tx.Exec("ROLLBACK TO SAVEPOINT product_insert")) return back;
  return err;
}

}  // namespace

const std::vector<Field<Product>>& Product::Fields() {
  static const std::vector<Field<Product>> f = {
      IDColumn("cluster_id", &Product::ClusterID), Col("node_id", &Product::NodeID),
      Col("host", &Product::Host),            Col("admin_url", &Product::AdminURL),
      Col("name", &Product::Name),            Col("version", &Product::Version),
      Col("display_name", &Product::DisplayName),
  };
  return f;
}

validate::Errors Product::validateCommon(Tx&) const {
  validate::Errors e = validate::Validate(
      StringIsPresent("ClusterID", ClusterID), StringIsPresent("NodeID", NodeID), StringIsPresent("Host", Host),
      StringIsPresent("Name", Name), StringIsPresent("Version", Version),
      StringLengthAtMost("ClusterID", ClusterID, kStringColumnSize), StringLengthAtMost("NodeID", NodeID, kStringColumnSize),
      StringLengthAtMost("Host", Host, kStringColumnSize),
      StringLengthAtMost("Admin URL", AdminURL.value_or(""), kStringColumnSize),
      StringLengthAtMost("Name", Name, kStringColumnSize), StringLengthAtMost("Version", Version, kStringColumnSize));
  e.Append(ValidateDisplayName(DisplayName));
  return e;
}

validate::Errors Product::ValidateNew(Tx& tx) const {
  validate::Errors e = validateCommon(tx);
  e.Append(validate::Validate(FuncValidator(
      [&] {
        auto found = Exists<Product>(tx, SameNode(tx, *this));
        return !(found && *found);
      },
      kNodeTakenLabel, kNodeTakenFormat)));
  return e;
}

validate::Errors Product::ValidateUpdate(Tx& tx) const {
  validate::Errors e = validateCommon(tx);
  e.Append(validate::Validate(FuncValidator(
      [&] {
        auto found = Exists<Product>(tx, SameNode(tx, *this).And("id != ?", {ID}));
        return !(found && *found);
      },
      "NodeID", "%s has already been taken for this product.")));
  return e;
}

validate::Outcome Product::Create(Tx& tx) {
  validate::Errors verrs = ValidateNew(tx);
  if (verrs.HasAny()) return {std::move(verrs), {}};
  base::Error err = InsertRow(tx, *this);
  if (err.Is(kErrUniqueViolation)) {
    // Stored by another transaction after the check: refused as the check
    // would have refused it.
    ID = 0;
    verrs.Add(validate::GenerateKey(kNodeTakenLabel), kNodeTakenMessage);
    return {std::move(verrs), {}};
  }
  return {std::move(verrs), err};
}

validate::Outcome Product::Update(Tx& tx) {
  validate::Errors verrs = ValidateUpdate(tx);
  if (verrs.HasAny()) return {std::move(verrs), {}};
  if (base::Error err = models::Update(tx, *this)) return {std::move(verrs), err};
  return {std::move(verrs), Reload(tx, *this)};
}

validate::Outcome Product::CreateOrUpdate(Tx& tx) {
  ID = 0;
  auto found = StoredRow(tx);
  if (found) {
    ID = found->ID;
    DisplayName = found->DisplayName;
    return Update(tx);
  }
  return Create(tx);
}

base::Result<Product> Product::StoredRow(Tx& tx) const { return First<Product>(tx, SameNode(tx, *this)); }

base::Result<Product> Product::TakenRow(Tx& tx) const {
  const Where where = SameNode(tx, *this);
  auto sql = mapper_internal::SelectFrom<Product>(tx, where.sql(), where.args().size(), "id", true);
  if (!sql) return base::Fail(sql.error());
  // The row exists (the unique index refused the insert for it), so the
  // lock is one on that row, not on a gap where others insert.
  if (tx.dialect() == Dialect::kMySQL) *sql += " LOCK IN SHARE MODE";
  auto rows = tx.Query(*sql, where.args(), Fields().size() + 3);
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return base::Fail(kErrNoRows);
  Product row;
  if (base::Error err = mapper_internal::Fill(row, rows->front())) return base::Fail(err);
  return row;
}

bool Product::NodeTaken(const validate::Errors& errs) {
  const std::vector<std::string> messages = errs.Get(validate::GenerateKey(kNodeTakenLabel));
  return std::find(messages.begin(), messages.end(), kNodeTakenMessage) != messages.end();
}

base::Result<std::uint64_t> Cluster::Uint64() const { return ParseReportedID(IDFromStore(ClusterID)); }

base::Result<std::uint64_t> ParseReportedID(std::string_view text) {
  std::uint64_t v = 0;
  const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  auto [p, ec] = digits ? std::from_chars(text.data(), text.data() + text.size(), v)
                        : std::from_chars_result{text.data(), std::errc::invalid_argument};
  if (ec != std::errc() || p != text.data() + text.size() || (text.size() > 1 && text[0] == '0'))
    return base::Fail(fmt::format("{:?} is not an ID in decimal digits without sign or leading zeros, at most {}",
                                  std::string(text), UINT64_MAX));
  return v;
}

std::string StoredID(std::uint64_t id) { return std::to_string(static_cast<std::int64_t>(id)); }

std::string IDFromStore(std::string_view stored) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(stored.data(), stored.data() + stored.size(), v);
  if (ec != std::errc() || p != stored.data() + stored.size() || v >= 0 || std::to_string(v) != stored)
    return std::string(stored);
  return std::to_string(static_cast<std::uint64_t>(v));
}

std::string IDToStore(std::string_view id) {
  auto v = ParseReportedID(id);
  return v ? StoredID(*v) : std::string(id);
}

}  // namespace models
