// A TCP connection to a data node's RPC service. DialRPC connects, writes
// the one-byte service header that selects the RPC service of the data
// node's TCP listener, and hands the connection over as a byte source and
// sink for the framing functions and for raw shard bytes.
//
// Time-outs: the connect is bounded by `dial_timeout`; each read or write by
// `io_timeout` (a data node that moves no byte for that long fails the call
// with ErrTimeout). Zero means no bound. Nothing is logged.
//
// Thread safety: one thread at a time per Conn; the socket is closed when
// the Conn is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "dravenite/tlv/stream.h"

namespace dravenite::rpc {

// The service header byte of the RPC service.
inline constexpr std::uint8_t kRPCServiceHeader = 2;

// A read or write that did not progress within the I/O time-out.
inline const base::Error ErrTimeout = base::Error::New("i/o timeout");

struct RPCOptions {
  base::Duration dial_timeout = 10 * base::kSecond;
  // Longest wait for one read or write to progress. Creating a snapshot of a
  // large shard may keep the data node quiet for a while before it replies.
  base::Duration io_timeout = 5 * base::kMinute;
  // Largest reply frame accepted; replies are small records.
  std::int64_t max_reply_size = 16 << 20;
};

class Conn final : public tlv::Reader, public tlv::Writer {
 public:
  Conn(int fd, base::Duration io_timeout) : fd_(fd), io_timeout_(io_timeout) {}
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  base::Result<std::size_t> Read(char* buf, std::size_t n) override;
  base::Error Write(std::string_view bytes) override;

 private:
  int fd_;
  base::Duration io_timeout_;
};

// Connects to `addr` ("host:port" or "[v6 address]:port") and writes the
// service header. Failures: "dial service: <cause>", "write mux header:
// <cause>".
base::Result<std::unique_ptr<Conn>> DialRPC(std::string_view addr, const RPCOptions& opts = {});

}  // namespace dravenite::rpc
