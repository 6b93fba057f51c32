/*
 * Turns a host into a list of addresses without letting a slow resolver hold the caller past its
 * deadline. A literal address is answered straight from its text; a name goes to a detached thread
 * that runs the blocking lookup and hands its result back through a shared Pending. The running
 * count is raised before the thread starts and lowered when the lookup ends, or by the caller when
 * no thread could be started.
 */
#include "metamaster/host_lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "http/client/call_deadline.h"
#include "metamaster/limits.h"
#include "metamaster/service.h"

namespace metamaster {

namespace {

// Lookups running now, their callers waiting or not.
std::atomic<std::size_t> g_running{0};

// What one lookup thread hands back to its caller.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  // Set under mu together with result; the waiting caller reads result only after seeing it true.
  bool done = false;
  base::Result<std::vector<base::IPAddress>> result;
};

base::Result<std::vector<base::IPAddress>> Resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type, so that an address is not listed once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc == EAI_NONAME || rc == EAI_NODATA)
    return base::Fail(base::Error::WithCause(fmt::format("{} has no address", host), ErrNoSuchHost));
  if (rc != 0)
    return base::Fail(base::Error::WithCause(
        fmt::format("the address of {} could not be looked up: {}", host, ::gai_strerror(rc)), ErrHostLookup));
  std::vector<base::IPAddress> out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST] = {0};
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    if (auto ip = base::ParseIPAddress(text)) out.push_back(*ip);
  }
  ::freeaddrinfo(list);
  // Reached when no entry could be turned into an address, so that success means at least one.
  if (out.empty()) return base::Fail(base::Error::WithCause(fmt::format("{} has no address", host), ErrNoSuchHost));
  return out;
}

}  // namespace

const base::Error ErrNoSuchHost = base::Error::New("the host has no address");
const base::Error ErrHostLookup = base::Error::Http(503, "the address of the host could not be looked up");

HostLookup LookUpHost = SystemLookUpHost;

base::Result<std::vector<base::IPAddress>> SystemLookUpHost(const std::string& host) {
  if (auto ip = base::ParseIPAddress(host)) return std::vector<base::IPAddress>{*ip};
  const Limits limits = CurrentLimits();
  // fetch_add returns the count before this call: with 16 registrations the 16th lookup sees 15
  // and runs, the 17th sees 16 and gives its place back.
  if (g_running.fetch_add(1) >= limits.registrations) {
    g_running.fetch_sub(1);
    return base::Fail(ErrTooManyRegistrations);
  }
  // Shared, because a caller that times out returns while the thread still has to write here.
  auto pending = std::make_shared<Pending>();
  try {
    std::thread([pending, host] {
      // Resolved before mu is taken: the caller's timed wait must lock mu again to return at its
      // deadline.
      auto result = Resolve(host);
      {
        std::lock_guard<std::mutex> l(pending->mu);
        pending->result = std::move(result);
        pending->done = true;
      }
      pending->cv.notify_all();
      g_running.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    // The thread's own decrement never runs if it did not start.
    g_running.fetch_sub(1);
    return base::Fail(base::Error::WithCause(
        fmt::format("the address of {} could not be looked up: {}", host, e.what()), ErrHostLookup));
  }
  // Within the registration time-out, or what is left of the calling
  // registration's own.
  const auto by = http::client::CallDeadline::Sooner(std::chrono::steady_clock::now() +
                                                     std::chrono::nanoseconds(limits.open_timeout));
  std::unique_lock<std::mutex> l(pending->mu);
  if (!pending->cv.wait_until(l, by, [&] { return pending->done; }))
    return base::Fail(base::Error::WithCause(
        fmt::format("the address of {} could not be looked up in time", host), ErrHostLookup));
  return pending->result;
}

}  // namespace metamaster
