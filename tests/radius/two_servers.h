// A handle talking to two stand-in servers on 127.0.0.1 and 127.0.0.2 (auth and acct ports
// each), all on loopback: no root needed.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "radius/radius.h"
#include "radius/radius_internal.h"
#include "radius_peer.h"

namespace radius_test {

inline constexpr const char* kSecret = "s3cret";
inline constexpr const char* kServer1 = "127.0.0.1";
inline constexpr const char* kServer2 = "127.0.0.2";
inline constexpr const char* kStranger = "127.0.0.3";

struct two_servers : ::testing::Test {
  std::unique_ptr<peer> auth1, acct1, auth2, acct2;
  radius_client* client = nullptr;
  std::uint16_t client_port = 0;

  // server2_set false configures 0.0.0.0 as the second server.
  void start(bool server2_set = true) {
    // The same two port numbers on both addresses; retry on the rare clash.
    for (int attempt = 0; attempt < 20; ++attempt) {
      auth1 = std::make_unique<peer>(kServer1);
      acct1 = std::make_unique<peer>(kServer1);
      auth2 = std::make_unique<peer>(kServer2, auth1->port());
      acct2 = std::make_unique<peer>(kServer2, acct1->port());
      if (auth2->ok() && acct2->ok()) break;
    }
    ASSERT_TRUE(auth2->ok() && acct2->ok());
    ASSERT_EQ(radius_create(&client, addr("127.0.0.1"), 0), 0);
    radius_configure(client, addr(kServer1), server2_set ? addr(kServer2) : 0, auth1->port(),
                     acct1->port(), kSecret);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(radius_socket_fd(client), reinterpret_cast<sockaddr*>(&local), &len);
    client_port = ntohs(local.sin_port);
  }
  void SetUp() override { start(); }
  void TearDown() override { radius_destroy(client); }

  // Sends a started request of `code` with one User-Name; returns its result.
  int send(std::uint8_t code, const char* user = "ann") {
    radius_packet p{};
    radius_default_pack(client, p, code);
    radius_add_attr(client, p, kAttrUserName, 0, 0, 0, user,
                    static_cast<std::uint16_t>(std::strlen(user)));
    return radius_send_request(client, p, 0);
  }
  // Datagram `data` from a stand-in (`from_peer`) to the handle, then one radius_ind. Drop
  // lines held back by earlier deliveries are forgotten, so each may log its own.
  int deliver(peer& from_peer, const bytes& data) {
    client->drop_logs.clear();
    return deliver_as_sent(from_peer, data);
  }
  // The same, with the drop-line limit as earlier datagrams left it.
  int deliver_as_sent(peer& from_peer, const bytes& data) {
    from_peer.send_to(data, "127.0.0.1", client_port);
    EXPECT_TRUE(readable(client));
    return radius_ind(client);
  }
};

}  // namespace radius_test
