/*
 * Runs the listener functions on real sockets: each case listens on a free port, dials it, accepts
 * and compares the peer's host, and a malformed address, a bad descriptor and a busy port cover
 * the failures.
 */
#include "web/listener.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "web/server.h"
#include "web/server_test_util.h"

namespace web {
namespace {

using testing::Echo;

TEST(Listener, ListensOnEachAddressFormAndNamesPeers) {
  struct Case {
    std::string name, address;
    std::string peer;  // the peer's host as a client on 127.0.0.1 shows
  } cases[] = {
      {"every interface", ":0", "127.0.0.1"},  // an IPv4 peer of a dual-stack socket is shown as IPv4
      {"an IPv4 host", "127.0.0.1:0", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = ListenOn(c.address);
    ASSERT_TRUE(fd) << fd.error().Text();
    // The address asked for port 0, so the port picked has to be read back before dialling.
    int port = BoundPort(*fd);
    EXPECT_GT(port, 0);
    int client = testing::Dial(port);
    ASSERT_GE(client, 0);
    int accepted = ::accept4(*fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    std::string peer = PeerAddress(accepted);
    EXPECT_EQ(peer.substr(0, peer.rfind(':')), c.peer);
    ::close(accepted);
    ::close(client);
    ::close(*fd);
  }
  auto missing = ListenOn("3000");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "listen 3000: missing port in address");
  EXPECT_EQ(BoundPort(-1), 0);
}

TEST(Listener, ListenFailsOnABusyPort) {
  Server a(Echo());
  // An error value tests true when it holds an error, so false here means that a is listening.
  ASSERT_FALSE(a.Listen("127.0.0.1:0"));
  Server b(Echo());
  // a still holds the port, and on Linux SO_REUSEADDR does not let a second socket listen on it.
  base::Error err = b.Listen("127.0.0.1:" + std::to_string(a.port()));
  EXPECT_TRUE(err);
  EXPECT_NE(err.Text().find("listen tcp"), std::string::npos);
}

}  // namespace
}  // namespace web
