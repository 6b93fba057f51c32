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
// HoldForDecoding takes that room in the share the calling thread's
// exchanges draw on (see reply_budget.h: the share of the clusters nobody
// has claimed inside an UnregisteredScope, else the whole budget), and the
// caller keeps it until its records are no longer needed; one that finds no
// room is refused before anything is decoded.
//
// Thread safety: pure functions and a reservation owned by its caller;
// callable from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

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

// The bytes decoding `body` into `tree` and its records takes at its
// height, as measured from the body's shape. Text that is not JSON is
// measured as far as it reads; the decoding refuses it anyway.
std::size_t JSONDecodeBytes(std::string_view body, JSONTree tree);

// Takes the room for decoding `body` (read from `target`, named in the
// error) in the calling thread's share of the reply budget: the
// reservation, to be kept while the decoded records are, or a
// kErrReplyBudget error when there is no room, taking nothing.
base::Result<std::unique_ptr<ReplyReservation>> HoldForDecoding(std::string_view target, std::string_view body,
                                                                JSONTree tree);

}  // namespace http::client
