// The snapshot calls against a fake data node: a loopback listener in this
// test that takes one connection and plays a script on it.
#include "dravenite/rpc/snapshot.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/loopback.h"
#include "base/wait_test_util.h"
#include "dravenite/rpc/messages.h"
#include "kestrodb/services/meta/errors.h"

namespace dravenite::rpc {
namespace {

using namespace std::string_literals;

// ---- the fake data node's side, on plain blocking sockets ----

// Up to `n` bytes; fewer when the peer closes first.
std::string Recv(int fd, std::size_t n) {
  std::string out;
  char buf[64 * 1024];
  while (out.size() < n) {
    // Asks for no more than is still wanted, so later bytes stay in the socket for the next read.
    const ssize_t k = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    // 0 is the peer's close and a negative count is a socket error; both end the read with what
    // has arrived so far.
    if (k <= 0) break;
    out.append(buf, static_cast<std::size_t>(k));
  }
  return out;
}

// With SIZE_MAX as the limit, the read ends in practice only by the peer's close or a socket
// error.
std::string RecvToEnd(int fd) { return Recv(fd, SIZE_MAX); }

// Loops because send may take only part of the bytes. A failure just ends it, since some clients
// here hang up early; MSG_NOSIGNAL keeps a write to a closed connection from killing the test with
// SIGPIPE.
void Send(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t k = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (k <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(k));
  }
}

// Fills the string from its last byte to its first, taking the low eight bits each time: 300
// becomes six zero bytes, then 0x01 and 0x2c.
std::string BigEndian(std::uint64_t v) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xff);
  return s;
}

// Builds the frame by hand, as a type byte, an eight-byte big-endian length and the value,
// independently of the TLV encoder.
std::string Frame(std::uint8_t type, std::string_view value) {
  return std::string(1, static_cast<char>(type)) + BigEndian(value.size()) + std::string(value);
}

template <typename T>
std::string Encode(const T& rec) {
  return rec.MarshalBinary().value();
}

// The type is an int so that -1 lies outside the 0 to 255 of a real type byte.
struct ReceivedFrame {
  int type = -1;  // -1: no frame
  std::string value;
};

// Reads the nine-byte head and then as many value bytes as it announces. A head cut short gives
// type -1; a value cut short is returned as far as it came.
ReceivedFrame ReadFrame(int fd) {
  std::string head = Recv(fd, 9);
  if (head.size() < 9) return {};
  std::uint64_t len = 0;
  // Without the cast, a byte above 0x7f could be a negative char and set all the upper bits of
  // len.
  for (int i = 1; i < 9; ++i) len = (len << 8) | static_cast<unsigned char>(head[i]);
  return {static_cast<unsigned char>(head[0]), Recv(fd, len)};
}

// Listens on 127.0.0.1, accepts one connection and runs `script` on it in a
// thread; the connection is closed when the script returns. A node that no
// client reached gives up when the test waits for it.
class FakeDataNode {
 public:
  // Listening starts before the thread does, so addr() is valid and a client can connect as soon
  // as the constructor returns, whether or not the thread has begun to run.
  explicit FakeDataNode(std::function<void(int)> script) {
    if (::pipe(wake_) != 0) ADD_FAILURE() << "cannot make a pipe";
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one, which getsockname then reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      // The pipe is the second thing to wait for, so that Wait can release a thread that no client
      // would ever wake.
      pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 1) return;
      // Woken by Wait: the call under test has returned, so a client that
      // connected at all is queued on the listener already.
      if ((p[0].revents & POLLIN) == 0 && ::poll(p, 1, 0) != 1) return;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      // The script runs on this thread while the call under test runs on the test's own. What it
      // captures by reference may be read only after Wait has joined, and must be declared before
      // the node so that it outlives the thread.
      script(fd);
      ::close(fd);
    });
  }
  // Covers tests that leave early through an ASSERT; destroying a std::thread that is still
  // joinable would terminate the program.
  ~FakeDataNode() { Wait(); }

  std::string addr() const { return fmt::format("127.0.0.1:{}", port_); }

  // Waits for the script to end (a client that connected is always
  // accepted, even when the call has already given up).
  void Wait() {
    // A later call, such as the destructor's after the test's own, returns here and so does not
    // close the descriptors a second time.
    if (!thread_.joinable()) return;
    (void)!::write(wake_[1], "x", 1);
    // The descriptors are closed only after the join, because the thread may still be polling or
    // accepting on them.
    thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

 private:
  // The thread polls wake_[0]; Wait writes to wake_[1].
  int wake_[2] = {-1, -1};
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// ---- the caller's side ----

class StringSink : public tlv::Writer {
 public:
  base::Error Write(std::string_view b) override {
    data.append(b);
    return {};
  }
  std::string data;
};

// Hands out the string in pieces of the size asked for and keeps its position, so a test can see
// how much was taken.
class StringSource : public tlv::Reader {
 public:
  explicit StringSource(std::string d) : data_(std::move(d)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (pos_ == data_.size()) return std::unexpected(tlv::ErrEOF);
    const std::size_t k = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  std::size_t pos() const { return pos_; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Endless bytes that need no memory.
class ZeroSource : public tlv::Reader {
 public:
  // Fills the whole request and never reports an end, so a copy from it stops only at its size or
  // at a failure on the writing side.
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::fill_n(buf, n, '\0');
    return n;
  }
};

// Bytes that vary with their position: index 0 gives 0x00, index 1 gives 7919 >> 3 = 989, cut to
// 0xdd, and index 2 gives 0xbb. The sequence repeats every 2048 bytes.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919) >> 3);
  return s;
}

// A call that should have ended fails instead of hanging, yet a loaded
// machine never runs into these limits.
RPCOptions TestOptions() {
  RPCOptions o;
  o.dial_timeout = base::testing::kTestWaitDuration;
  o.io_timeout = base::testing::kTestWaitDuration;
  return o;
}

TEST(BackupShard, StreamsTheSnapshotIntoTheSink) {
  // This is 96 copy buffers of 32 KiB and 5 bytes more, so the copy has to loop and end on a
  // partly filled buffer.
  const std::string payload = Pattern(3 * 1024 * 1024 + 5);
  std::string header;
  ReceivedFrame create, download;
  FakeDataNode node([&](int fd) {
    // The header byte comes once per connection, ahead of the first frame; leaving it unread would
    // shift every later frame by one byte.
    header = Recv(fd, 1);
    create = ReadFrame(fd);
    CreateShardSnapshotResponse reply;
    reply.Path = "/var/snapshots/5";
    reply.Size = 123;  // neither bounds nor checks the copy
    Send(fd, Frame(0x63, Encode(reply)));
    download = ReadFrame(fd);
    // The script returns after this and the connection closes, which is how the client learns that
    // the snapshot is complete.
    Send(fd, payload);
  });
  StringSink sink;
  base::Error err = BackupShard(node.addr(), 5, sink, TestOptions());
  node.Wait();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(header, "\x02");
  EXPECT_EQ(create.type, 23);
  CreateShardSnapshotRequest req;
  ASSERT_FALSE(req.UnmarshalBinary(create.value));
  EXPECT_EQ(req.ShardID, 5u);
  EXPECT_EQ(download.type, 15);
  DownloadShardSnapshotRequest dl;
  ASSERT_FALSE(dl.UnmarshalBinary(download.value));
  EXPECT_EQ(dl.ShardID, 5u);
  EXPECT_EQ(dl.Path, "/var/snapshots/5");
  EXPECT_EQ(sink.data.size(), payload.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of payload.
  EXPECT_TRUE(sink.data == payload);
}

TEST(BackupShard, SinkFailureIsReturnedAsIs) {
  FakeDataNode node([&](int fd) {
    Recv(fd, 1);
    ReadFrame(fd);
    CreateShardSnapshotResponse reply;
    reply.Path = "p";
    Send(fd, Frame(0, Encode(reply)));
    ReadFrame(fd);
    // The client gives up at its first failed write, so this send may be cut off, which Send
    // tolerates.
    Send(fd, Pattern(256 * 1024));
  });
  class FullSink : public tlv::Writer {
   public:
    base::Error Write(std::string_view) override { return failure; }
    base::Error failure = base::Error::New("no space left on device");
  } sink;
  base::Error err = BackupShard(node.addr(), 2, sink, TestOptions());
  node.Wait();
  // Compares with the sink's own error, to which the copy adds no step text, unlike the framed
  // steps before it.
  EXPECT_EQ(err, sink.failure);
}

TEST(BackupShard, EmptyReplyFrameMeansSuccessWithEmptyPath) {
  ReceivedFrame download;
  FakeDataNode node([&](int fd) {
    Recv(fd, 1);
    ReadFrame(fd);
    // All fields of the create reply are optional, so a frame with an empty value decodes without
    // an error.
    Send(fd, Frame(1, ""));
    download = ReadFrame(fd);
  });
  StringSink sink;
  base::Error err = BackupShard(node.addr(), 8, sink, TestOptions());
  node.Wait();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(sink.data, "");
  EXPECT_EQ(download.type, 15);
  // The first 0x08 is the tag of field 1 and the second its value. 0x12 0x00 is field 2 with
  // length 0, so the empty path is sent rather than left out.
  EXPECT_EQ(download.value, "\x08\x08\x12\x00"s);  // ShardID 8, Path ""
}

TEST(BackupShard, FailuresEndTheCallAndSendNothingMore) {
  // Only the presence of the Err field marks the failure, so this reply must end the call even
  // though its text is empty.
  CreateShardSnapshotResponse empty_err;
  empty_err.Err = base::Error::New("");
  CreateShardSnapshotResponse not_found;
  not_found.Err = base::Error::New("shard 5 not found");
  struct Case {
    const char* name;
    std::optional<std::string> reply;  // nullopt: close right after the request
    std::string want;
  };
  // The cut frame holds its type byte and two of the eight length bytes. 1 << 62 is a positive
  // length but above the limit of 16777216, so the size check refuses it. UINT64_MAX read as a
  // signed length is -1 and counts as invalid. The malformed value 0xff is a varint that never
  // ends.
  const Case cases[] = {
      {"closed", std::nullopt, "unmarshal binary: read message type: EOF"},
      {"empty error text", Frame(0, Encode(empty_err)), "create snapshot: "},
      {"error text", Frame(0, Encode(not_found)), "create snapshot: shard 5 not found"},
      {"cut frame", "\x00\x00\x00"s, "unmarshal binary: read message size: unexpected EOF"},
      {"hostile length", "\x00"s + BigEndian(std::uint64_t{1} << 62),
       "unmarshal binary: max message size of 16777216 exceeded: 4611686018427387904"},
      {"negative length", "\x00"s + BigEndian(UINT64_MAX), "unmarshal binary: invalid message size: -1"},
      {"malformed value", Frame(0, "\xff"),
       "unmarshal binary: decoding rpc.CreateShardSnapshotResponse: malformed protobuf message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Differs from the expected empty string, so the check below fails if the script never reached
    // its last read.
    std::string rest = "unset";
    FakeDataNode node([&](int fd) {
      Recv(fd, 1);
      ReadFrame(fd);
      if (!c.reply) return;
      Send(fd, *c.reply);
      ::shutdown(fd, SHUT_WR);
      // Only the sending side is shut down, so the client sees the end of the reply while this
      // side can still receive. The read lasts until the client closes, and a further request
      // would turn up in rest.
      rest = RecvToEnd(fd);
    });
    StringSink sink;
    base::Error err = BackupShard(node.addr(), 5, sink, TestOptions());
    node.Wait();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
    // Without a reply the script returns before it assigns rest.
    if (c.reply) {
      EXPECT_EQ(rest, "");  // no download request
    }
    EXPECT_EQ(sink.data, "");
  }
}

TEST(BackupShard, SilentDataNodeTimesOut) {
  // Takes in whatever the client sends and never answers; the read ends when the client closes the
  // connection.
  FakeDataNode node([&](int fd) { RecvToEnd(fd); });
  RPCOptions opts = TestOptions();
  // Only the I/O limit is short. Dialing keeps the long one, so a slow connect cannot be mistaken
  // for the time-out under test.
  opts.io_timeout = 100 * base::kMillisecond;
  StringSink sink;
  base::Error err = BackupShard(node.addr(), 1, sink, opts);
  node.Wait();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrTimeout));
  // The request has already gone out, so the step named is the wait for the first byte of the
  // reply.
  EXPECT_EQ(err.Text(), "unmarshal binary: read message type: read: i/o timeout");
}

TEST(DialRPC, UnreachableOrInvalidAddresses) {
  base::RefusingLoopbackPort refusing;
  ASSERT_NE(refusing.port(), 0);
  StringSink sink;
  base::Error err = BackupShard(fmt::format("127.0.0.1:{}", refusing.port()), 1, sink, TestOptions());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "dial service: connect: Connection refused");

  // In turn: no colon at all, an empty port, a service name in place of a number, and an IPv6
  // address without brackets, where the colons leave no clear split between host and port.
  for (const char* addr : {"no-port", "127.0.0.1:", "127.0.0.1:http", "::1:80"}) {
    SCOPED_TRACE(addr);
    StringSource source("");
    // Fails while dialing, before the source is read, so the empty source plays no part.
    base::Result<std::uint64_t> id = RestoreShard(addr, "db", "rp", 1, 0, source, TestOptions());
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().Text(), fmt::format("dial service: address {}: missing or invalid port", addr));
  }
}

TEST(RestoreShard, UploadsExactlySizeBytesAndReturnsTheReportedShard) {
  // With this source the copy makes 32 full reads of 32 KiB and a last one of 3 bytes.
  const std::string shard = Pattern(1024 * 1024 + 3);
  std::string header, data;
  ReceivedFrame request;
  FakeDataNode node([&](int fd) {
    header = Recv(fd, 1);
    request = ReadFrame(fd);
    // Stops at the expected count instead of waiting for a close, because the client keeps the
    // connection open for the reply.
    data = Recv(fd, shard.size());
    RestoreShardResponse reply;
    // Differs from the requested shard 7, which shows that the result comes from the reply.
    reply.ShardID = 77;
    Send(fd, Frame(0xee, Encode(reply)));  // any type byte
  });
  // A copy that asked for full buffers to the end would take some of this text too; the check of
  // source.pos() rules that out.
  StringSource source(shard + "trailing bytes stay in the source");
  base::Result<std::uint64_t> id = RestoreShard(node.addr(), "telegraf", "autogen", 7, shard.size(), source, TestOptions());
  node.Wait();
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, 77u);
  EXPECT_EQ(header, "\x02");
  EXPECT_EQ(request.type, 39);
  RestoreShardRequest req;
  ASSERT_FALSE(req.UnmarshalBinary(request.value));
  EXPECT_EQ(req.Database, "telegraf");
  EXPECT_EQ(req.Policy, "autogen");
  EXPECT_EQ(req.ShardID, 7u);
  EXPECT_EQ(req.Size, shard.size());
  EXPECT_TRUE(data == shard);
  EXPECT_EQ(source.pos(), shard.size());
}

TEST(RestoreShard, Failures) {
  RestoreShardResponse failed;
  failed.Err = base::Error::New("database not found");
  // The reply carries an ID as well as an error, and the error decides the result.
  failed.ShardID = 9;
  struct Case {
    const char* name;
    std::string source;
    std::uint64_t size;
    std::optional<std::string> reply;  // nullopt: close after the shard bytes
    std::string want;
  };
  // The short source has a valid reply waiting (0x10 0x01 is ShardID 1), so its expected text
  // shows that the failed copy ends the call first. An empty value fails here, unlike in the
  // create reply, because ShardID is required. 1 << 40 is above the reply limit of 16777216.
  const Case cases[] = {
      {"short source", "abc", 10, Frame(0, "\x10\x01"), "write shard: EOF"},
      {"closed", "abc", 3, std::nullopt, "unmarshal binary: read message type: EOF"},
      {"empty reply", "abc", 3, Frame(0, ""),
       "unmarshal binary: decoding rpc.RestoreShardResponse: required field missing: ShardID"},
      {"error text", "", 0, Frame(0, Encode(failed)), "restore shard: database not found"},
      {"hostile length", "", 0, "\x27"s + BigEndian(std::uint64_t{1} << 40),
       "unmarshal binary: max message size of 16777216 exceeded: 1099511627776"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data;
    FakeDataNode node([&](int fd) {
      Recv(fd, 1);
      ReadFrame(fd);
      // Waits only for bytes that the source can supply: for the short source that is 3, not the
      // announced 10.
      data = Recv(fd, std::min<std::uint64_t>(c.size, c.source.size()));
      if (c.reply) Send(fd, *c.reply);
    });
    StringSource source(c.source);
    base::Result<std::uint64_t> id = RestoreShard(node.addr(), "db", "rp", 9, c.size, source, TestOptions());
    node.Wait();
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().Text(), c.want);
    // substr limits the count to the string's length, so the short source compares as all of its 3
    // bytes.
    EXPECT_EQ(data, c.source.substr(0, c.size));
  }
}

TEST(RestoreShard, DataNodeThatStopsReadingTimesOut) {
  std::promise<void> done;
  std::shared_future<void> finished = done.get_future().share();
  FakeDataNode node([&](int fd) {
    Recv(fd, 1);
    ReadFrame(fd);
    // Keeps the connection open but unread, so the client's data fills the socket buffers and its
    // write blocks. Closing here instead would give a connection error rather than a time-out.
    finished.wait();  // reads nothing more until the call has given up
  });
  RPCOptions opts = TestOptions();
  opts.io_timeout = 100 * base::kMillisecond;
  ZeroSource source;
  // 2^40 bytes are far more than the socket buffers hold, so the upload is bound to stall, and
  // ZeroSource supplies them without storing them.
  base::Result<std::uint64_t> id = RestoreShard(node.addr(), "db", "rp", 1, std::uint64_t{1} << 40, source, opts);
  // Has to come before Wait, which joins the thread that is blocked on this future.
  done.set_value();
  node.Wait();
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().Is(ErrTimeout));
  EXPECT_EQ(id.error().Text(), "write shard: write: i/o timeout");
}

}  // namespace
}  // namespace dravenite::rpc
