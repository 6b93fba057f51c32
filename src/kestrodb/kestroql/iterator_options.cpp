/*
 * Does the window and interval arithmetic of iterator options and converts the options to and from
 * their protobuf message. Expressions cross the wire as canonical text: encoding calls String()
 * and decoding parses the result, so an expression survives only as far as its text reads back.
 * MarshalBinary and UnmarshalBinary wrap the two conversion functions with the byte-level step.
 * Times are int64 nanoseconds, with wider arithmetic where a window edge could leave that range.
 */
#include "kestrodb/kestroql/iterator_options.h"

#include <limits>

#include "kestrodb/kestroql/internal/kestroql.pb.h"
#include "kestrodb/kestroql/parser.h"
#include "kestrodb/kestroql/protobuf.h"

namespace kestrodb::kestroql {
namespace {

constexpr std::int64_t kMaxTime = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinTime = std::numeric_limits<std::int64_t>::min();

// Callers compute in 128 bits and clamp once at the end, so intermediate sums cannot overflow.
std::int64_t saturate(__int128 v) {
  if (v > kMaxTime) return kMaxTime;
  if (v < kMinTime) return kMinTime;
  return static_cast<std::int64_t>(v);
}

// The duration argument of a call with exactly two arguments.
const DurationLiteral* secondDurationArg(const ExprPtr& expr) {
  const Call* call = As<Call>(expr);
  if (call == nullptr || call->Args.size() != 2) return nullptr;
  return As<DurationLiteral>(call->Args[1]);
}

}  // namespace

void IteratorStats::Add(const IteratorStats& other) {
  // The sum is taken in unsigned arithmetic because signed overflow is undefined in C++; the
  // conversion back gives the wrapped value.
  SeriesN = static_cast<std::int64_t>(static_cast<std::uint64_t>(SeriesN) + static_cast<std::uint64_t>(other.SeriesN));
  PointN = static_cast<std::int64_t>(static_cast<std::uint64_t>(PointN) + static_cast<std::uint64_t>(other.PointN));
}

bool IteratorOptions::MergeSorted() const { return Expr == nullptr || As<VarRef>(Expr) != nullptr; }

std::int64_t IteratorOptions::SeekTime() const { return Ascending ? StartTime : EndTime; }

std::pair<std::int64_t, std::int64_t> IteratorOptions::Window(std::int64_t t) const {
  // This case must come first, since the remainder below would divide by zero. EndTime is
  // inclusive, hence the added 1; when it is already the largest int64, the end stays there.
  if (Interval.Duration == 0) return {StartTime, saturate(__int128{EndTime} + 1)};
  __int128 d = Interval.Duration;
  // Negating in 128 bits also works for the smallest int64, which has no positive int64
  // counterpart.
  if (d < 0) d = -d;
  // The remainder is taken toward minus infinity, so the window that starts
  // at or below t is found for times before the offset as well.
  __int128 r = (__int128{t} - Interval.Offset) % d;
  // With Duration 10, Offset 3 and t = 1, the remainder of -2 is -2 and becomes 8. The start is
  // then 1 - 8 = -7 and the window [-7, 3), which holds t.
  if (r < 0) r += d;
  const __int128 start = __int128{t} - r;
  return {saturate(start), saturate(start + d)};
}

kestroql::Interval IteratorOptions::DerivativeInterval() const {
  // A duration given in the call wins over the group-by interval and is used as written, without a
  // sign check.
  if (const DurationLiteral* d = secondDurationArg(Expr)) return {d->Val, 0};
  if (Interval.Duration > 0) return {Interval.Duration, 0};
  return {1'000'000'000, 0};
}

// Unlike the derivative, this never falls back to the group-by interval.
kestroql::Interval IteratorOptions::ElapsedInterval() const {
  if (const DurationLiteral* d = secondDurationArg(Expr)) return {d->Val, 0};
  return {1, 0};
}

// Repeated fields are appended to, so out should be a fresh message; otherwise older dimensions,
// sources and fields remain in front.
void encodeIteratorOptions(const IteratorOptions& opt, ::kestroql::IteratorOptions* out) {
  ::kestroql::Interval* interval = out->mutable_interval();
  interval->set_duration(opt.Interval.Duration);
  interval->set_offset(opt.Interval.Offset);
  for (const std::string& dim : opt.Dimensions) out->add_dimensions(dim);
  out->set_fill(static_cast<std::int32_t>(opt.Fill));
  out->set_starttime(opt.StartTime);
  out->set_endtime(opt.EndTime);
  out->set_ascending(opt.Ascending);
  out->set_limit(opt.Limit);
  out->set_offset(opt.Offset);
  out->set_slimit(opt.SLimit);
  out->set_soffset(opt.SOffset);
  out->set_dedupe(opt.Dedupe);
  if (opt.Expr) out->set_expr(opt.Expr->String());
  // Each reference is written twice, with its type in fields and by name alone in aux. The decoder
  // reads aux only when fields is empty. Null entries are skipped in both, which keeps the two
  // lists parallel.
  for (const std::shared_ptr<VarRef>& ref : opt.Aux) {
    if (!ref) continue;
    ::kestroql::VarRef* field = out->add_fields();
    field->set_val(ref->Val);
    field->set_type(static_cast<std::int32_t>(ref->Type));
    out->add_aux(ref->Val);
  }
  if (opt.Sources) {
    for (const SourcePtr& src : *opt.Sources) {
      ::kestroql::Measurement* item = out->add_sources();
      if (const Measurement* m = As<Measurement>(src)) encodeMeasurement(*m, item);
    }
  }
  // The wire holds a double; an integer fill value travels as that double
  // rather than being dropped.
  if (const double* f = std::get_if<double>(&opt.FillValue)) {
    out->set_fillvalue(*f);
  } else if (const std::int64_t* i = std::get_if<std::int64_t>(&opt.FillValue)) {
    // Integers beyond 2^53 may be rounded by this conversion.
    out->set_fillvalue(static_cast<double>(*i));
  }
  if (opt.Condition) out->set_condition(opt.Condition->String());
}

base::Result<IteratorOptions> decodeIteratorOptions(const ::kestroql::IteratorOptions& msg) {
  IteratorOptions opt;
  opt.Interval = {msg.interval().duration(), msg.interval().offset()};
  opt.Dimensions.assign(msg.dimensions().begin(), msg.dimensions().end());
  opt.Fill = static_cast<FillOption>(std::int64_t{msg.fill()});
  // The value always comes back as a double, so an integer fill of 3 returns as 3.0.
  opt.FillValue = msg.fillvalue();
  opt.StartTime = msg.starttime();
  opt.EndTime = msg.endtime();
  opt.Ascending = msg.ascending();
  opt.Limit = msg.limit();
  opt.Offset = msg.offset();
  opt.SLimit = msg.slimit();
  opt.SOffset = msg.soffset();
  opt.Dedupe = msg.dedupe();

  // An absent expression must stay null; presence is tested so that missing text is never handed
  // to the parser.
  if (msg.has_expr()) {
    base::Result<ExprPtr> expr = ParseExpr(msg.expr());
    if (!expr) return base::Fail(expr.error());
    opt.Expr = std::move(*expr);
  }
  if (msg.fields_size() > 0) {
    for (const ::kestroql::VarRef& field : msg.fields()) {
      opt.Aux.push_back(std::make_shared<VarRef>(field.val(), static_cast<DataType>(std::int64_t{field.type()})));
    }
  } else {
    // A message that carries names alone still decodes, but its references have no type from the
    // wire.
    for (const std::string& name : msg.aux()) opt.Aux.push_back(std::make_shared<VarRef>(name));
  }
  for (const ::kestroql::Measurement& item : msg.sources()) {
    base::Result<std::shared_ptr<Measurement>> m = decodeMeasurement(item);
    if (!m) return base::Fail(m.error());
    opt.Sources->push_back(std::move(*m));
  }
  if (msg.has_condition()) {
    base::Result<ExprPtr> cond = ParseExpr(msg.condition());
    if (!cond) return base::Fail(cond.error());
    opt.Condition = std::move(*cond);
  }
  return opt;
}

base::Result<std::string> IteratorOptions::MarshalBinary() const {
  ::kestroql::IteratorOptions msg;
  encodeIteratorOptions(*this, &msg);
  return marshalMessage(msg);
}

base::Error IteratorOptions::UnmarshalBinary(std::string_view data) {
  ::kestroql::IteratorOptions msg;
  if (base::Error err = unmarshalMessage(data, msg)) return err;
  // Everything is decoded into a separate record and moved over only once it has succeeded, so a
  // bad expression cannot leave the receiver half filled. The move replaces InterruptCh too, with
  // an empty token, so a caller that needs interruption must set it afterwards.
  base::Result<IteratorOptions> decoded = decodeIteratorOptions(msg);
  if (!decoded) return decoded.error();
  *this = std::move(*decoded);
  return {};
}

}  // namespace kestrodb::kestroql
