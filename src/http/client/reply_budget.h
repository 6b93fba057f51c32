// ReplyBudget: how many bytes of replies from other servers the process
// holds at once while it reads them.
//
// One process-wide count. Every exchange of Send takes a ReplyReservation
// and grows it as the reply's bytes arrive (the header fields and the room
// the body's buffers take: while a larger buffer is filled from the one it
// replaces, both count); the reservation gives its bytes back when the
// exchange ends, whatever its outcome. A growth that would take the count
// beyond the budget fails, and the exchange then stops reading with an
// error. What the console keeps for a cluster after the exchange (its
// decoded meta data, while it is cached) holds a reservation of its own for
// as long as it is kept, so that replies being read and what was made of
// them count in one budget. Exchanges made for a cluster that is not
// registered yet (on a thread inside an UnregisteredScope: a node's
// registration, the connection of a stored cluster that was not connected
// yet, the polls of a cluster that nobody has claimed), and what is kept for
// such a cluster, also count apart, and all of them together may hold no
// more than the unregistered share, so anyone who can register a node cannot
// take the budget of the clusters the console already manages.
//
// Thread safety: SetReplyBudget and SetAfterLargeRelease are called at
// start-up before requests are sent (tests may call them between their
// cases); everything else may be
// called from any thread at once (the counts are atomics). A reservation
// belongs to one exchange, or to what was kept of it, whose owner serialises
// the calls on it (a move between the share and the rest of the budget);
// an UnregisteredScope belongs to the thread that made it and must end on
// that thread.
#pragma once

#include <cstddef>
#include <functional>

namespace http::client {

// The budget for all replies at once and the share of it that replies for
// clusters not registered yet may hold. Until set: 1 GiB and 256 MiB.
void SetReplyBudget(std::size_t total, std::size_t unregistered);
std::size_t ReplyBudgetTotal();
std::size_t ReplyBudgetUnregistered();
// Called, from the thread that gives them back, whenever a reservation gives
// back `bytes` or more at once (a large reply read, decoded or answered):
// the server then looks for freed memory to hand back to the system. Set at
// start-up, before replies are read; unset: nothing is called.
void SetAfterLargeRelease(std::size_t bytes, std::function<void()> hook);
// Bytes held now by every reservation, and by those for unregistered
// clusters.
std::size_t ReplyBytesHeld();
std::size_t UnregisteredReplyBytesHeld();

class ReplyReservation {
 public:
  // For an unregistered cluster when the calling thread is inside an
  // UnregisteredScope.
  ReplyReservation();
  // For an unregistered cluster when `unregistered` is set, whatever the
  // thread (what a cluster keeps beyond one exchange: its decoded meta data).
  explicit ReplyReservation(bool unregistered);
  ~ReplyReservation();
  ReplyReservation(const ReplyReservation&) = delete;
  ReplyReservation& operator=(const ReplyReservation&) = delete;

  // Takes `n` more bytes from the budget; false, taking nothing, when that
  // would go beyond the budget or the unregistered share.
  bool Grow(std::size_t n);
  // Gives back `n` of the bytes held (a buffer that was freed); at most
  // what is held.
  void Shrink(std::size_t n);
  std::size_t held() const { return held_; }
  bool unregistered() const { return unregistered_; }
  // Counts what is held in the unregistered share from now on (what a
  // cluster keeps once nobody claims it any more): false, changing nothing,
  // when the share has no room for it. Nothing to do when it counts there
  // already.
  bool MoveToUnregistered();
  // Counts what is held in the whole budget only from now on (the cluster
  // was claimed); it counts there already, so this always succeeds.
  void MoveToRegistered();

 private:
  bool unregistered_;
  std::size_t held_ = 0;
};

// While it lives, the exchanges of the calling thread read replies for a
// cluster that is not registered yet. Scopes nest.
class UnregisteredScope {
 public:
  UnregisteredScope();
  ~UnregisteredScope();
  UnregisteredScope(const UnregisteredScope&) = delete;
  UnregisteredScope& operator=(const UnregisteredScope&) = delete;

  static bool Active();

 private:
  bool before_;
};

}  // namespace http::client
