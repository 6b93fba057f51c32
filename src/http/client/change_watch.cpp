/*
 * Compares a per-thread running count with its value at the watch's start, so nested watches never
 * disturb each other.
 */
#include "http/client/change_watch.h"

namespace http::client {

namespace {

thread_local std::uint64_t t_changes_sent = 0;

}  // namespace

ChangeWatch::ChangeWatch() : start_(t_changes_sent) {}

bool ChangeWatch::Seen() const { return t_changes_sent != start_; }

void CountChangeSent() { ++t_changes_sent; }

bool MayChange(std::string_view method) { return method != "GET" && method != "HEAD"; }

}  // namespace http::client
