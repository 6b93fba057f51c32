// How the server runs: Serve builds a few readiness sets (ServingSet: an
// epoll set with threads of its own waiting on it; the listener is in the
// first) and hands each accepted connection to the next set in turn. What a
// connection does with its events is in connection.cpp; the request reader
// in request_reader.cpp; binding the address in listener.cpp.
//
// A handler may block (on a cluster that does not answer, say) and holds its
// thread meanwhile. So that a set never runs out of threads to serve its
// other connections, a thread that starts a handler while every other thread
// of its set is in a handler too has the server watch the set: when at two
// looks `thread_start_wait` apart every thread of the set is in a handler
// and none has returned in between, the server starts one more thread for
// the set, up to the process-wide most (beyond it the set waits for one of
// its handlers, as a fixed pool would). Handlers that return within the wait
// free their threads themselves: a thread started for them would only make
// every request wake a sleeping thread. Threads beyond a set's base count
// end once the set has not been short of threads for a while.
//
// With the most connections open, the listener is still watched: when a
// client waits to connect, the connections that have waited longest for a
// request (idle ones, and ones whose header or body is slow) or whose
// client takes its answer too slowly are shut down, a few at a time, and
// accepting goes on as they close. While none may be closed the listener
// rests, and the serving thread arms it again at each sweep.
//
// A connection that waits for no event of its socket (the next request of a
// pipelined run, already read; a request handed a place among its address's
// handlers) is queued in its set's ready connections, which an eventfd in
// the set counts: each thread that takes the eventfd's readiness takes one
// of them, in turn with the set's other events.
//
// The thread that called Serve keeps the time limits (shutting down
// connections past their deadline a few times per shortest limit), watches
// sets short of threads, retries accepting after a failure, and joins
// threads that have ended.
#include "web/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <list>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/logger.h"
#include "web/connection.h"
#include "web/fd_limit.h"
#include "web/listener.h"
#include "web/response_head.h"
#include "web/serving_set.h"

namespace web {

namespace {

// Serving threads that wait on one readiness set (its base count).
constexpr int kThreadsPerSet = 4;
// Accept failures are retried after a pause that doubles up to the maximum.
constexpr base::Duration kFirstBackoff = 5 * base::kMillisecond;
constexpr base::Duration kMaxBackoff = base::kSecond;

}  // namespace

struct Server::Impl final : ConnectionOwner {
  Impl(HttpHandler handler, ServerOptions options) : ConnectionOwner(std::move(handler), std::move(options)) {}

  int listen_fd = -1;
  base::Duration sweep_every = 0;
  base::Duration start_wait = 0;  // thread_start_wait, at least a microsecond

  // A serving thread; `done` once it has ended its loop for good (mu).
  struct Worker {
    std::thread thread;
    bool done = false;
  };

  // Built by Serve: the readiness sets (the listener is in the first), and
  // the descriptor, in every set, that wakes all threads to stop.
  std::vector<std::unique_ptr<ServingSet>> sets;
  int wake_fd = -1;
  int spare_idle_ms = 0;  // how long a surplus thread may idle, in epoll_wait's unit
  std::list<Worker> workers;       // mu
  int thread_count = 0;            // serving threads running (mu)
  int thread_cap = 0;              // the most serving threads at once
  std::int64_t thread_cap_logged = 0;  // when reaching thread_cap was last logged (mu)
  std::size_t next_set = 0;  // the set the next connection joins (mu)

  std::mutex mu;
  std::condition_variable cv;
  // A set may be short of threads: the serving thread looks at the sets every
  // start_wait until none is. Set by ShortOfThreads, cleared by WatchSets.
  std::atomic<bool> watching{false};
  bool stopping = false;
  bool serving = false;
  std::size_t open = 0;  // connections accepted and not yet closed
  std::size_t cap = 0;   // the most connections open at once
  std::size_t evict_batch = 1;  // connections shut down at once to make room
  std::size_t evicting = 0;     // of them, not closed yet
  bool accept_paused = false;     // at the cap; resumed as connections close
  std::int64_t accept_retry = 0;  // when to accept again after a failure; 0: not waiting
  base::Duration backoff = 0;
  std::int64_t cap_logged = 0;  // when reaching the cap was last logged
  std::unordered_set<Connection*> conns;
  std::unordered_map<std::string, std::size_t> per_address;  // open connections by peer address
  std::int64_t address_cap_logged = 0;  // when refusing a peer over its cap was last logged

  // Tags of the two descriptors in the readiness sets that are no connection.
  char listen_tag = 0, wake_tag = 0;

  // One serving thread of the set `s`: takes one ready descriptor at a time
  // and serves it, until the server stops or the thread is not needed.
  void Work(ServingSet& s, Worker& self);
  // Has the serving thread watch the sets (see WatchSets).
  void ShortOfThreads(ServingSet& s) override;
  // Queues `c` behind the ready connections of its set and counts it in the
  // set's ready_fd.
  void Requeue(Connection* c) override;
  // The first of the ready connections of `s`, after its ready_fd was
  // reported to this thread (which arms it again); null when another thread
  // took the last.
  Connection* TakeReady(ServingSet& s);
  // Starts one more thread for each set whose threads were all in handlers
  // at this look and the last one, none of them returning in between; true
  // while a set has all its threads in handlers (mu held).
  bool WatchSets();
  // Starts one more thread for `s` if the process-wide most allows it (mu
  // held).
  void AddThread(ServingSet& s);
  // Starts a serving thread for `s` (mu held); false when the system refused.
  bool StartThread(ServingSet& s);
  // Ends `self`'s loop if `s` has more threads than its base, has not been
  // short of threads for the idle time, and keeps a thread out of handlers
  // without it; true when the thread is to return.
  bool Retire(ServingSet& s, Worker& self);
  // Joins the threads that have ended (mu held by `l`, released meanwhile).
  void Reap(std::unique_lock<std::mutex>& l);
  // Accepts what waits in the listen queue (the listener's event is ours).
  void AcceptSome();
  // Has the listener's next readiness reported, unless stopping (mu held).
  void ArmListener();
  // Shuts down connections past their deadline (mu held).
  void Sweep(std::int64_t now);
  // Called with the most connections open and a client waiting to connect:
  // shuts down those that have waited longest for a request, if any may
  // make room, and pauses accepting until they close (mu held).
  void MakeRoom(std::int64_t now);
  // Has the listener accept again once the pause after a failure is over
  // (mu held).
  void RetryAccept(std::int64_t now);
  // Called by a Connection's owning thread as it goes; the Connection is
  // deleted after.
  void Closed(Connection* c) override;
  // Answers 503 on a new connection from `host`, which has `open_from`
  // open already, and closes it (mu held).
  void RefuseOverAddressCap(int fd, const std::string& host, std::size_t open_from);
};

void Server::Impl::Work(ServingSet& s, Worker& self) {
  for (;;) {
    epoll_event ev{};
    // A thread beyond the set's base count wakes now and then to see
    // whether it is still needed.
    int timeout = s.threads.load(std::memory_order_relaxed) > s.base ? spare_idle_ms : -1;
    int n = ::epoll_wait(s.epfd, &ev, 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::Std().Printf("http: wait: {}", std::strerror(errno));
      std::lock_guard<std::mutex> l(mu);
      s.threads.fetch_sub(1, std::memory_order_acq_rel);
      thread_count--;
      self.done = true;
      return;
    }
    if (n == 1) {
      if (ev.data.ptr == &wake_tag) return;
      if (ev.data.ptr == &s.ready) {
        if (Connection* c = TakeReady(s)) c->OnResume();
      } else if (ev.data.ptr == &listen_tag) {
        try {
          AcceptSome();
        } catch (const std::exception& e) {
          base::Std().Printf("http: accept: {}", e.what());
          std::lock_guard<std::mutex> l(mu);
          ArmListener();
        }
      } else {
        static_cast<Connection*>(ev.data.ptr)->OnEvent();
      }
    }
    if (Retire(s, self)) return;
  }
}

void Server::Impl::ShortOfThreads(ServingSet&) {
  // Sequentially consistent with WatchSets clearing the flag before it looks
  // at the sets: either it sees this handler, or this sees the flag clear.
  if (watching.load()) return;
  std::lock_guard<std::mutex> l(mu);
  if (stopping || watching.load()) return;
  watching.store(true);
  cv.notify_all();
}

void Server::Impl::Requeue(Connection* c) {
  ServingSet& s = *c->set();
  {
    std::lock_guard<std::mutex> l(s.ready_mu);
    s.ready.push_back(c);
  }
  // Counted after it is queued: a thread that reads the count finds it.
  const std::uint64_t one = 1;
  (void)!::write(s.ready_fd, &one, sizeof one);
}

Connection* Server::Impl::TakeReady(ServingSet& s) {
  Connection* c = nullptr;
  std::uint64_t one = 0;
  if (::read(s.ready_fd, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) {
    std::lock_guard<std::mutex> l(s.ready_mu);
    if (!s.ready.empty()) {
      c = s.ready.front();
      s.ready.pop_front();
    }
  }
  // Reported again, to one more thread, while connections wait.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = &s.ready;
  ::epoll_ctl(s.epfd, EPOLL_CTL_MOD, s.ready_fd, &ev);
  return c;
}

bool Server::Impl::WatchSets() {
  watching.store(false);
  bool any = false;
  for (auto& set : sets) {
    ServingSet& s = *set;
    const std::uint64_t finished = s.finished.load();
    const bool full = s.in_handler.load() >= s.threads.load();
    // Every thread in a handler now and at the last look, and none of them
    // returned: they wait, and the set's other connections with them.
    if (full && s.full_seen && finished == s.finished_seen) {
      s.last_short.store(SteadyNow(), std::memory_order_relaxed);
      AddThread(s);
    }
    s.full_seen = full;
    s.finished_seen = finished;
    any = any || full;
  }
  if (any) watching.store(true);
  return any;
}

void Server::Impl::AddThread(ServingSet& s) {
  if (stopping) return;
  if (thread_count >= thread_cap) {
    std::int64_t now = SteadyNow();
    if (thread_cap_logged == 0 || now - thread_cap_logged > base::kMinute) {
      thread_cap_logged = now;
      base::Std().Printf("http: {} serving threads, the most allowed, and all of a set in handlers; "
                         "its connections wait for one to finish",
                         thread_count);
    }
    return;
  }
  (void)StartThread(s);
}

bool Server::Impl::StartThread(ServingSet& s) {
  workers.emplace_back();
  Worker& w = workers.back();
  try {
    w.thread = std::thread([this, &s, &w] { Work(s, w); });
  } catch (const std::system_error& e) {
    workers.pop_back();
    base::Std().Printf("http: cannot start a serving thread: {}", e.what());
    return false;
  }
  s.threads.fetch_add(1, std::memory_order_acq_rel);
  thread_count++;
  return true;
}

bool Server::Impl::Retire(ServingSet& s, Worker& self) {
  if (s.threads.load(std::memory_order_relaxed) <= s.base) return false;
  std::int64_t idle = static_cast<std::int64_t>(spare_idle_ms) * 1000000;
  if (SteadyNow() - s.last_short.load(std::memory_order_relaxed) < idle) return false;
  std::lock_guard<std::mutex> l(mu);
  if (stopping || s.threads.load(std::memory_order_acquire) <= s.base) return false;
  // Never leave a set whose other threads all run handlers: its ready
  // connections (and the listener, in the first set) would wait for a
  // handler to finish.
  if (s.threads.fetch_sub(1) - 1 <= s.in_handler.load()) {
    s.threads.fetch_add(1);
    return false;
  }
  thread_count--;
  self.done = true;
  cv.notify_all();
  return true;
}

void Server::Impl::Reap(std::unique_lock<std::mutex>& l) {
  std::list<Worker> ended;
  for (auto it = workers.begin(); it != workers.end();) {
    auto next = std::next(it);
    if (it->done) ended.splice(ended.end(), workers, it);
    it = next;
  }
  if (ended.empty()) return;
  l.unlock();
  for (Worker& w : ended) w.thread.join();
  l.lock();
}

void Server::Impl::ArmListener() {
  if (stopping) return;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = &listen_tag;
  ::epoll_ctl(sets[0]->epfd, EPOLL_CTL_MOD, listen_fd, &ev);
}

void Server::Impl::AcceptSome() {
  // A batch at a time, so other events are served between batches.
  for (int i = 0; i < 64; i++) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (stopping) return;
      if (open >= cap) {
        if (i > 0) {
          // Every place is taken now: whether another client waits, the
          // listener tells.
          ArmListener();
          return;
        }
        // Every place is taken. The listener's report may be stale: another
        // thread, woken by the same client, may have accepted it into a
        // place that closed meanwhile, and making room for it would close a
        // connection just opened. Only a client still in the queue gets
        // room; the listener is armed again as connections close.
        pollfd queued{listen_fd, POLLIN, 0};
        if (::poll(&queued, 1, 0) <= 0 || (queued.revents & POLLIN) == 0) {
          ArmListener();
          return;
        }
        MakeRoom(SteadyNow());
        return;
      }
    }
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM) continue;
      // Out of descriptors or memory, most likely: wait and try again.
      std::lock_guard<std::mutex> l(mu);
      if (stopping) return;
      backoff = backoff == 0 ? kFirstBackoff : std::min(2 * backoff, kMaxBackoff);
      accept_retry = SteadyNow() + backoff;
      base::Std().Printf("http: accept: {}; retrying in {}", std::strerror(err), base::FormatDuration(backoff));
      cv.notify_all();
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string remote = PeerAddress(fd);
    std::string host = remote.substr(0, remote.rfind(':'));
    Connection* conn = nullptr;
    {
      std::lock_guard<std::mutex> l(mu);
      if (stopping) {
        ::close(fd);
        return;
      }
      if (opt.max_connections_per_address > 0) {
        std::size_t& from = per_address[host];
        if (from >= opt.max_connections_per_address) {
          RefuseOverAddressCap(fd, host, from);
          continue;
        }
        from++;
      }
      ServingSet* set = sets[next_set++ % sets.size()].get();
      // Deleted by itself as it closes (see Closed).
      conn = new Connection(this, fd, set, std::move(remote), std::move(host));
      backoff = 0;
      conns.insert(conn);
      open++;
    }
    conn->Start();
  }
  std::lock_guard<std::mutex> l(mu);
  ArmListener();
}

void Server::Impl::MakeRoom(std::int64_t now) {
  accept_paused = true;
  if (evicting > 0) return;  // room is on its way
  std::vector<std::pair<std::int64_t, Connection*>> waiting;
  for (Connection* c : conns) {
    std::int64_t at = c->evictable_at();
    if (at > 0 && at <= now) waiting.emplace_back(at, c);
  }
  const std::size_t want = std::min(waiting.size(), evict_batch);
  std::partial_sort(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(want), waiting.end());
  for (std::size_t i = 0; i < want; i++) {
    if (waiting[i].second->Evict(waiting[i].first)) evicting++;
  }
  if (cap_logged == 0 || now - cap_logged > base::kMinute) {
    cap_logged = now;
    if (evicting > 0) {
      base::Std().Printf("http: {} connections open, the most allowed; the longest waiting for a request are "
                         "closed to make room",
                         open);
    } else {
      base::Std().Printf("http: {} connections open, the most allowed, all serving requests; new ones wait", open);
    }
  }
}

void Server::Impl::RefuseOverAddressCap(int fd, const std::string& host, std::size_t open_from) {
  // The answer fits the socket's empty send buffer; whether or not the
  // client reads it, the place is not taken.
  const std::string answer = PlainAnswer(503);
  (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
  std::int64_t now = SteadyNow();
  if (address_cap_logged == 0 || now - address_cap_logged > base::kMinute) {
    address_cap_logged = now;
    base::Std().Printf("http: {} connections open from {}, the most allowed from one address; new ones refused",
                       open_from, host);
  }
}

void Server::Impl::Closed(Connection* c) {
  std::lock_guard<std::mutex> l(mu);
  conns.erase(c);
  if (c->evicted()) evicting--;
  if (opt.max_connections_per_address > 0) {
    auto it = per_address.find(c->host());
    if (it != per_address.end() && --it->second == 0) per_address.erase(it);
  }
  ::close(c->fd());
  open--;
  if (accept_paused && open < cap) {
    accept_paused = false;
    if (accept_retry == 0) ArmListener();
  }
  if (open == 0) cv.notify_all();
}

void Server::Impl::Sweep(std::int64_t now) {
  for (Connection* c : conns) c->ShutDownIfPast(now);
  // At the most, with no room on its way: a client waiting now gets the
  // place of a connection that has since become idle or slow.
  if (accept_paused && evicting == 0 && accept_retry == 0) ArmListener();
}

void Server::Impl::RetryAccept(std::int64_t now) {
  if (accept_retry == 0 || accept_retry > now) return;
  accept_retry = 0;
  if (!accept_paused) ArmListener();
}

Server::Server(HttpHandler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() {
  Shutdown();
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
}

base::Error Server::Listen(std::string_view address) {
  auto fd = ListenOn(address);
  if (!fd) return fd.error();
  impl_->listen_fd = *fd;
  return {};
}

int Server::port() const { return BoundPort(impl_->listen_fd); }

base::Error Server::Serve() {
  Impl* im = impl_.get();
  if (im->listen_fd < 0) return base::Error::New("http: Serve called before Listen");
  const ServerOptions& o = im->opt;
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  int threads = o.threads > 0 ? o.threads : static_cast<int>(std::max(32u, 4 * cores));
  // Threads that share one readiness set contend for it (a wake-up costs
  // more the more threads wait on the set). Four threads a set, at most a
  // set per processor; a set short of threads starts more of its own.
  int sets = std::clamp(threads / kThreadsPerSet, 1, static_cast<int>(cores));
  std::size_t limit = RaiseDescriptorLimit();
  {
    std::lock_guard<std::mutex> l(im->mu);
    if (im->stopping || im->serving) return {};
    im->cap = o.max_connections > 0 ? o.max_connections : ConnectionCap(limit);
    im->evict_batch = std::clamp<std::size_t>(im->cap / 64, 1, 64);
    im->thread_cap = std::max(threads, o.max_threads);
    im->spare_idle_ms = static_cast<int>(
        std::clamp<base::Duration>(o.spare_thread_idle / base::kMillisecond, 1, std::numeric_limits<int>::max()));
    base::Duration shortest = std::min({im->header_timeout, o.read_timeout, o.write_timeout, o.idle_timeout});
    im->sweep_every = std::clamp(shortest / 8, 5 * base::kMillisecond, 500 * base::kMillisecond);
    im->start_wait = std::max<base::Duration>(o.thread_start_wait, base::kMicrosecond);
    int flags = ::fcntl(im->listen_fd, F_GETFL);
    bool ok = flags >= 0 && ::fcntl(im->listen_fd, F_SETFL, flags | O_NONBLOCK) == 0;
    im->wake_fd = ok ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
    ok = im->wake_fd >= 0;
    for (int i = 0; ok && i < sets; i++) {
      int epfd = ::epoll_create1(EPOLL_CLOEXEC);
      ok = epfd >= 0;
      if (!ok) break;
      auto set = std::make_unique<ServingSet>();
      set->epfd = epfd;
      set->base = threads / sets + (i < threads % sets ? 1 : 0);
      set->ready_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
      ServingSet& made = *set;
      im->sets.push_back(std::move(set));
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = &im->wake_tag;
      ok = made.ready_fd >= 0 && ::epoll_ctl(epfd, EPOLL_CTL_ADD, im->wake_fd, &ev) == 0;
      if (ok) {
        ev.events = EPOLLIN | EPOLLONESHOT;
        ev.data.ptr = &made.ready;
        ok = ::epoll_ctl(epfd, EPOLL_CTL_ADD, made.ready_fd, &ev) == 0;
      }
    }
    if (ok) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLONESHOT;
      ev.data.ptr = &im->listen_tag;
      ok = ::epoll_ctl(im->sets[0]->epfd, EPOLL_CTL_ADD, im->listen_fd, &ev) == 0;
    }
    if (!ok) {
      std::string err = std::strerror(errno);
      for (auto& set : im->sets) {
        ::close(set->epfd);
        if (set->ready_fd >= 0) ::close(set->ready_fd);
      }
      im->sets.clear();
      if (im->wake_fd >= 0) ::close(im->wake_fd);
      im->wake_fd = -1;
      return base::Error::New(fmt::format("http: serve: {}", err));
    }
    im->serving = true;
    for (auto& set : im->sets) {
      for (int i = 0; i < set->base; i++) {
        if (!im->StartThread(*set)) break;
      }
    }
    if (im->thread_count == 0) {
      // Nothing can serve: stop at once.
      im->stopping = true;
      im->closing = true;
    }
  }

  // This thread keeps the time limits and the accept retries, and joins
  // threads that are no longer needed, until Shutdown has closed every
  // connection.
  {
    std::unique_lock<std::mutex> l(im->mu);
    std::int64_t next_sweep = 0;
    // When the sets may be looked at again: looks that compare are at least
    // start_wait apart, however often this thread wakes (0: at once).
    std::int64_t next_look = 0;
    while (!(im->stopping && im->open == 0)) {
      std::int64_t now = SteadyNow();
      // The connections' deadlines are looked at every sweep_every, not at
      // each look at the sets.
      if (now >= next_sweep) {
        im->Sweep(now);
        next_sweep = now + im->sweep_every;
      }
      im->RetryAccept(now);
      im->Reap(l);
      std::int64_t next = next_sweep;
      if (im->watching.load()) {
        if (now >= next_look) next_look = im->WatchSets() ? now + im->start_wait : 0;
        if (next_look != 0) next = std::min(next, next_look);
      }
      if (im->accept_retry != 0) next = std::min(next, im->accept_retry);
      im->cv.wait_for(l, std::chrono::nanoseconds(std::max<std::int64_t>(next - now, 0)));
    }
  }
  std::uint64_t one = 1;
  (void)!::write(im->wake_fd, &one, sizeof one);
  std::list<Impl::Worker> workers;
  {
    // No thread starts once stopping is set.
    std::lock_guard<std::mutex> l(im->mu);
    workers.swap(im->workers);
  }
  for (auto& w : workers) w.thread.join();
  ::epoll_ctl(im->sets[0]->epfd, EPOLL_CTL_DEL, im->listen_fd, nullptr);
  std::lock_guard<std::mutex> l(im->mu);
  for (auto& set : im->sets) {
    ::close(set->epfd);
    ::close(set->ready_fd);
  }
  im->sets.clear();
  im->thread_count = 0;
  ::close(im->wake_fd);
  im->wake_fd = -1;
  im->serving = false;
  im->cv.notify_all();
  return {};
}

void Server::Shutdown() {
  Impl* im = impl_.get();
  std::unique_lock<std::mutex> l(im->mu);
  im->stopping = true;
  im->closing = true;
  for (Connection* c : im->conns) c->ShutDown();
  im->cv.notify_all();
  im->cv.wait(l, [im] { return !im->serving; });
}

base::Error ListenAndServe(std::string_view address, HttpHandler handler, ServerOptions options) {
  Server s(std::move(handler), options);
  if (base::Error err = s.Listen(address)) return err;
  return s.Serve();
}

}  // namespace web
