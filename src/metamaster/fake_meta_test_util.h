// A meta node of our own on loopback for the tests of the cluster client and
// the console's cluster pages: the fake HTTP peer (records every request and
// answers with the current handler), answering 200 until told otherwise.
//
// Thread safety: the server thread and the test thread may use it at once.
#pragma once

#include <string>
#include <utility>

#include "http/client/fake_peer_test_util.h"

namespace metamaster::fakemeta {

using Seen = http::client::testing::FakePeer::Seen;

class FakeMeta : public http::client::testing::FakePeer {
 public:
  FakeMeta() { Answer(200); }
  std::string url() const { return "http://" + addr(); }
  void Answer(Handler h) { FakePeer::Answer(std::move(h)); }
  // Answers every request with `status`, `body` and, when given, a Location.
  void Answer(int status, std::string body = "", std::string location = "") {
    Answer([status, body, location](web::Request&, web::ResponseWriter& w) {
      if (!location.empty()) w.Header().Set("Location", location);
      w.WriteHeader(status);
      if (!body.empty()) w.Write(body);
    });
  }
};

}  // namespace metamaster::fakemeta
