// AnswerRoom: the bound on an answer the console builds from what a cluster
// sent, and the room such an answer takes while it is built.
//
// Some answers grow with the product of a cluster's lists, not with what it
// sent: its roles list, per permission, every database the role holds it
// on; the database manager names, per cluster user, each of its roles. A
// cluster (one that anyone registered, too) could make one such answer need
// gigabytes. Their handlers therefore count the bytes of those parts as
// they come to know them, before they build them (or, where only the
// building tells, as they build them), through Take:
//
//   - a part that would pass Limits::max_answer_bytes (`max-answer-bytes`
//     in the [clusters] table) is refused with 500 and a text that names
//     what is too large and the setting, before anything more is built;
//   - what an answer takes while it is built (its records and its text,
//     and the response's copy, counted as three times its bytes) is held in
//     the reply budget (http::client::ReplyReservation:
//     `max-buffered-reply-bytes`, and for a cluster that nobody has claimed
//     its share `max-unregistered-reply-bytes`) until the room is
//     destroyed; an answer that finds no room there is refused with 503.
//
// The parts of an answer that are only as long as the cluster's meta data
// (its database list, a database's continuous queries), which the console
// holds within its snapshot bounds already, are counted through Hold: in
// the reply budget only, never against the bound.
//
// Thread safety: a room belongs to the request that made it; make and use it
// on the request's thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/client/reply_budget.h"

namespace actions::ctx {

class Context;

class AnswerRoom {
 public:
  // `what` names the answer in a refusal ("The cluster's roles, with the
  // databases of each permission,"); `unclaimed` counts it in the share of
  // the clusters nobody has claimed.
  AnswerRoom(std::string what, bool unclaimed);
  // The room for an answer of the request's current cluster (the path's
  // cluster, else the first registered), in the share its claim decides,
  // kept by the request (Context::Keep) until its values go.
  static std::shared_ptr<AnswerRoom> For(Context& c, std::string what);

  AnswerRoom(const AnswerRoom&) = delete;
  AnswerRoom& operator=(const AnswerRoom&) = delete;

  // Counts `bytes` more of the bounded part of the answer: an error, taking
  // nothing, when that part would pass the bound or the budget has no room
  // for it.
  base::Error Take(std::size_t bytes);
  // Counts `bytes` more of the answer that the bound does not cover: an
  // error (503), taking nothing, when the budget has no room for them.
  base::Error Hold(std::size_t bytes);
  // The bytes of the bounded part counted so far.
  std::size_t bytes() const { return bytes_; }
  // The bound in force (Limits::max_answer_bytes when the room was made).
  std::size_t most() const { return most_; }

 private:
  std::string what_;
  std::size_t most_;
  std::size_t bytes_ = 0;  // of the bounded part
  http::client::ReplyReservation held_;
};

}  // namespace actions::ctx
