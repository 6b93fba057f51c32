// DecodeRoom: the room that decoding a JSON reply takes, measured from the
// reply's shape and charged in the reply budget before the reply is decoded.
//
// A reply is decoded into a tree and the records made of it, and both are
// held at once until the records are made. What they take is not a fixed
// multiple of the reply's bytes: a list of short names ("u1","u2",...)
// takes some ten times its text, long names about twice theirs. So the
// charge is worked out from the reply itself, in one pass over its text
// that keeps only its nesting: how many lists, objects, members, texts and other
// values it holds, how long its lists are and how long its texts are once
// decoded, priced at what each of those takes in the tree and in the
// records (as the allocator hands them out: a block's header, rounding to
// 16 bytes, a list's room grown by doubling). bench/meta/decode_room_bench
// compares the charge with the resident memory the decoding really takes.
//
// DecodeRoom takes that room in the share the calling thread's exchanges
// draw on (see reply_budget.h: the share of the clusters nobody has claimed
// inside an UnregisteredScope, else the whole budget), before anything is
// decoded, and one that finds no room is refused. Once the records are
// made, the tree's room goes back and the records' room stays taken as long
// as the request that asked for them runs (RecordsKeeper).
//
// Thread safety: the measures are pure functions, callable from any thread;
// a DecodeRoom belongs to its caller, and a RecordsKeeper to its thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/client/reply_budget.h"

namespace http::client {

// What a reply is decoded into.
enum class JSONTree {
  // A JSON document library's tree (values of 16 bytes; texts, lists and
  // objects held apart, an object's members in a balanced tree), then
  // records of texts and small structures: the user and role replies, the
  // control API's.
  kDocument,
  // kestrodb::models::Value (variants of 40 bytes holding their texts and
  // lists in place, an object's members in a list), then rows of those
  // values: the data nodes' query replies.
  kValues,
};

// What decoding a reply takes, as measured from its shape: its tree and
// the records made of it, both held at the decoding's height; the records
// alone afterwards.
struct JSONDecodeMeasure {
  std::size_t tree = 0;
  std::size_t records = 0;
};
// Text that is not JSON is measured as far as it reads; the decoding
// refuses it anyway.
JSONDecodeMeasure MeasureJSONDecoding(std::string_view body, JSONTree tree);
// The bytes decoding `body` takes at its height: tree and records.
std::size_t JSONDecodeBytes(std::string_view body, JSONTree tree);

class RecordsKeeper;

// The room one decoding takes in the reply budget, taken before the reply
// is decoded and given back as it goes.
class DecodeRoom {
 public:
  // Takes the room for decoding `body` (read from `target`, named in the
  // error) in the calling thread's share of the reply budget; a
  // kErrReplyBudget error when there is no room, taking nothing.
  static base::Result<DecodeRoom> Take(std::string_view target, std::string_view body, JSONTree tree);

  DecodeRoom(DecodeRoom&&) = default;
  DecodeRoom& operator=(DecodeRoom&&) = default;

  // The reply is decoded: the room of its tree goes back, and the room of
  // its records is kept by the calling thread's RecordsKeeper until that
  // ends (the records live as long as the request that asked for them);
  // without a keeper it all goes back now. Call once, on the thread that
  // took the room; a room never marked decoded gives all back as it goes.
  void Decoded();

 private:
  DecodeRoom() = default;
  std::unique_ptr<ReplyReservation> hold_;
  std::size_t records_ = 0;
};

// While it lives, the room of the records that the calling thread's
// decodings made (DecodeRoom::Decoded) stays taken; it all goes back when
// the keeper ends. The console's request handling keeps one for each
// request. Keepers nest; each belongs to the thread that made it and must
// end on it, the innermost first.
class RecordsKeeper {
 public:
  RecordsKeeper();
  ~RecordsKeeper();
  RecordsKeeper(const RecordsKeeper&) = delete;
  RecordsKeeper& operator=(const RecordsKeeper&) = delete;

 private:
  friend class DecodeRoom;
  RecordsKeeper* outer_;
  std::vector<std::unique_ptr<ReplyReservation>> kept_;
};

}  // namespace http::client
