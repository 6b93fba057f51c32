/*
 * Answer size is metered in two steps: Take checks the running total against the limit copied when
 * the room was made, then goes through Hold, which reserves budget for every copy. For picks the
 * budget share from the cluster's claim and ties the room to the request.
 */
#include "actions/ctx/answer_room.h"

#include <fmt/format.h>

#include "actions/ctx/context.h"
#include "http/client/exchange.h"
#include "metamaster/limits.h"
#include "metamaster/service.h"
#include "models/product.h"

namespace actions::ctx {

namespace {

// What an answer takes while it is answered: its records, its text and the
// copy the response holds.
constexpr std::size_t kCopies = 3;

}  // namespace

AnswerRoom::AnswerRoom(std::string what, bool unclaimed)
    : what_(std::move(what)), most_(metamaster::CurrentLimits().max_answer_bytes), held_(unclaimed) {}

std::shared_ptr<AnswerRoom> AnswerRoom::For(Context& c, std::string what) {
  bool unclaimed = false;
  std::shared_ptr<metamaster::Service> registry = metamaster::M;
  if (registry) {
    // The cluster row was read by the middleware that found the client.
    if (auto row = c.ServedProduct(); row && *row) {
      models::Cluster cluster;
      static_cast<models::Product&>(cluster) = **row;
      // Without a registry, a row or a numeric ID, the room counts in the ordinary share.
      if (auto id = cluster.Uint64()) unclaimed = !registry->Claimed(*id);
    }
  }
  auto room = std::make_shared<AnswerRoom>(std::move(what), unclaimed);
  c.Keep(room);
  return room;
}

base::Error AnswerRoom::Take(std::size_t bytes) {
  // Testing bytes first keeps the subtraction from wrapping below zero. With a limit of 100 and 70
  // counted, 30 more passes (70 > 70 is false) and 31 is refused (70 > 69).
  if (bytes > most_ || bytes_ > most_ - bytes) {
    return base::Error::Http(
        500, fmt::format("{} would make an answer of more than {} bytes, the most the console builds from what a "
                         "cluster sent (max-answer-bytes in the [clusters] table)",
                         what_, most_));
  }
  // The total grows only after the reservation succeeds, so a refused part leaves it unchanged.
  if (base::Error err = Hold(bytes)) return err;
  bytes_ += bytes;
  return {};
}

base::Error AnswerRoom::Hold(std::size_t bytes) {
  if (!held_.Grow(http::client::ScaledBytes(bytes, kCopies))) {
    return base::Error::Http(
        503, fmt::format("the console is building as many answers from what its clusters sent as it may at once "
                         "({} in the [clusters] table); try again later",
                         held_.unregistered() ? "max-unregistered-reply-bytes" : "max-buffered-reply-bytes"));
  }
  return {};
}

}  // namespace actions::ctx
