// The transport over real loopback sockets: handshake, payloads, keep-alives, time-outs,
// disconnects, a full server, expired tokens, replays and altered packets.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cluster/link.h"
#include "cluster/transport/internal.h"
#include "cluster/transport/wire.h"
#include "log_capture.h"
#include "transport_harness.h"

namespace {

// Length of one simulated step in seconds. The tests see every time-out only to this precision, so
// their checks sit at least one step to either side of a limit.
constexpr double kStepS = 0.1;

// Fixture with one live server and any number of clients, all driven by the simulated time in
// time_. Nothing advances until a test calls run(), which never sleeps, so a 5 s time-out passes
// at once. Tokens are different: make_token stamps them from the transport's wall clock, not from
// time_.
class transport_live : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(netcode_init(), kNetcodeOk);
    netcode_log_level(kNetcodeLogNone);
    keys_ = test_keys();
    // Port 0 lets the system choose a free port. The text read back from the server below
    // therefore holds the real port, and tokens must be made from it rather than from this string.
    server_ = vcontroller_server_create("127.0.0.1:0", keys_);
    ASSERT_NE(server_, nullptr);
    server_text_ = address_text(netcode_server_address(server_));
  }
  void TearDown() override {
    for (netcode_client_t* c : clients_) netcode_client_destroy(c);
    // A fatal assertion in SetUp skips the test body but still runs TearDown, so server_ can be
    // null here.
    if (server_) netcode_server_destroy(server_);
    // Drops a clock that a test has installed, such as the shifted one, so that later tests do not
    // mint tokens by it.
    netcode_set_wall_clock(nullptr);
  }

  // Creates a client at the current time_ rather than at zero, so one added in mid-test starts its
  // timers from now. The result of the connect call is not checked here: a test for a refused
  // token reads it from the client's state. The fixture destroys whatever is in clients_, so tests
  // must not destroy these clients themselves.
  netcode_client_t* add_client(const std::vector<std::uint8_t>& token) {
    netcode_client_config_t config;
    netcode_default_client_config(&config);
    netcode_client_t* c = netcode_client_create("127.0.0.1", &config, time_);
    clients_.push_back(c);
    netcode_client_connect(c, token.data());
    return c;
  }
  netcode_client_t* add_client() {
    return add_client(make_token(server_text_, server_text_, keys_));
  }

  // Advances every clock by `seconds` in steps; the server and clients can be left out.
  void run(double seconds, bool server = true, bool clients = true, udp_relay* relay = nullptr) {
    // The slack of 1e-9 absorbs rounding in the repeated additions. Ten additions of 0.1 to zero
    // give 0.9999999999999999, so a plain comparison with 1.0 would run an eleventh step.
    for (double end = time_ + seconds; time_ < end - 1e-9;) {
      time_ += kStepS;
      if (clients)
        for (netcode_client_t* c : clients_) netcode_client_update(c, time_);
      // The relay is pumped on both sides of the server's update. The first pump hands the
      // clients' datagrams to the server within the same step; the second carries its answers
      // back, and the clients read them in the next step. A full exchange therefore needs at least
      // two steps.
      if (relay) relay->pump();
      if (server) netcode_server_update(server_, time_);
      if (relay) relay->pump();
    }
  }

  // Empties the slot's receive queue into strings, in queue order. Each packet is copied before it
  // is given back to the server, so the strings stay valid. A second call returns only what has
  // arrived since, which lets tests check for "nothing new".
  std::vector<std::string> received_by_server(int slot) {
    std::vector<std::string> got;
    int bytes;
    std::uint64_t sequence;
    while (std::uint8_t* p = netcode_server_receive_packet(server_, slot, &bytes, &sequence)) {
      got.emplace_back(reinterpret_cast<char*>(p), static_cast<std::size_t>(bytes));
      netcode_server_free_packet(server_, p);
    }
    return got;
  }
  // The client's counterpart of received_by_server: packets go back to the client that returned
  // them.
  std::vector<std::string> received_by(netcode_client_t* c) {
    std::vector<std::string> got;
    int bytes;
    std::uint64_t sequence;
    while (std::uint8_t* p = netcode_client_receive_packet(c, &bytes, &sequence)) {
      got.emplace_back(reinterpret_cast<char*>(p), static_cast<std::size_t>(bytes));
      netcode_client_free_packet(c, p);
    }
    return got;
  }
  // The two overloads differ by sender: a client pointer sends up to the server, a slot number
  // sends down to that slot's client. A literal 0 picks the slot version, because an exact match
  // to int beats a conversion to a null pointer.
  static void send(netcode_client_t* c, const std::string& text) {
    netcode_client_send_packet(c, reinterpret_cast<const std::uint8_t*>(text.data()),
                               static_cast<int>(text.size()));
  }
  void send(int slot, const std::string& text) {
    netcode_server_send_packet(server_, slot, reinterpret_cast<const std::uint8_t*>(text.data()),
                               static_cast<int>(text.size()));
  }

  link_keys keys_;
  netcode_server_t* server_ = nullptr;
  std::string server_text_;
  std::vector<netcode_client_t*> clients_;
  // Simulated seconds since the test began, shared by the server and all clients. It only moves
  // forward, in run().
  double time_ = 0.0;
};

TEST_F(transport_live, ConnectPayloadsKeepAlivesAndDisconnect) {
  // Starts at a value the create call must overwrite, so the check for 0.0 proves that it was
  // written. The client's clock then agrees with time_, still 0.0 here, and run() can drive this
  // client like the others.
  double clock = -1;
  netcode_client_t* c = vcontroller_client_create(server_text_.c_str(), &clock, keys_);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(clock, 0.0);
  // Hands the client to the fixture, which from here on updates and destroys it.
  clients_.push_back(c);
  run(0.5);
  ASSERT_EQ(netcode_client_state(c), kNetcodeStateConnected);
  ASSERT_EQ(netcode_server_num_connected_clients(server_), 1);
  EXPECT_EQ(netcode_client_index(c), 0);
  EXPECT_EQ(netcode_client_max_clients(c), kLinkSlots);
  EXPECT_EQ(address_text(netcode_server_client_address(server_, 0)),
            "127.0.0.1:" + std::to_string(netcode_client_port(c)));
  EXPECT_EQ(address_text(netcode_server_client_address(server_, 1)), "NONE");

  send(c, "up one");
  send(c, "up two");
  send(0, "down");
  run(0.2);
  EXPECT_EQ(received_by_server(0), (std::vector<std::string>{"up one", "up two"}));
  EXPECT_EQ(received_by(c), std::vector<std::string>{"down"});

  // No payloads for longer than the 5 s time-out: keep-alives hold the connection.
  run(8.0);
  EXPECT_EQ(netcode_client_state(c), kNetcodeStateConnected);
  EXPECT_EQ(netcode_server_num_connected_clients(server_), 1);

  // A full-size payload passes; sends to a free slot do nothing.
  std::string full(kNetcodeMaxPayloadBytes, 'x');
  // Exactly the largest payload allowed; one byte more ends the process, as the last test shows.
  send(c, full);
  send(7, "nobody");
  run(0.2);
  EXPECT_EQ(received_by_server(0), std::vector<std::string>{full});

  // The client changes state inside this call, without an update. The server learns of it only
  // when it next reads its socket, hence the single step before its slot is checked.
  netcode_client_disconnect(c);
  EXPECT_EQ(netcode_client_state(c), kNetcodeStateDisconnected);
  run(0.1);
  EXPECT_EQ(netcode_server_num_connected_clients(server_), 0);
  EXPECT_EQ(address_text(netcode_server_client_address(server_, 0)), "NONE");
}

TEST_F(transport_live, ServerDisconnectReachesTheClient) {
  netcode_client_t* c = add_client();
  run(0.5);
  ASSERT_EQ(netcode_client_state(c), kNetcodeStateConnected);
  // Only 0.2 s follow, far below the 5 s time-out, so the client can end up disconnected only by
  // being told, not through silence.
  netcode_server_disconnect_client(server_, 0);
  run(0.2);
  EXPECT_EQ(netcode_client_state(c), kNetcodeStateDisconnected);
}

TEST_F(transport_live, SilenceEndsEachSide) {
  netcode_client_t* c = add_client();
  run(0.5);
  ASSERT_EQ(netcode_client_state(c), kNetcodeStateConnected);
  // The server stands still while the client's clock runs. After 4.0 s of silence the 5 s time-out
  // has not passed; after 5.5 s it has.
  run(4.0, /*server=*/false);
  EXPECT_EQ(netcode_client_state(c), kNetcodeStateConnected);
  run(1.5, /*server=*/false);
  EXPECT_EQ(netcode_client_state(c), kNetcodeStateConnectionTimedOut);

  netcode_client_t* d = add_client();
  run(0.5);
  ASSERT_EQ(netcode_client_state(d), kNetcodeStateConnected);
  // At least one, not exactly one: the test does not depend on whether the first client's slot has
  // been freed by now. The final check for zero covers both.
  ASSERT_GE(netcode_server_num_connected_clients(server_), 1);
  // Now the clients stand still, so no keep-alives reach the server and it has to free the slots
  // by its own time-out.
  run(5.5, /*server=*/true, /*clients=*/false);
  EXPECT_EQ(netcode_server_num_connected_clients(server_), 0);
}

TEST_F(transport_live, NoServerMeansRequestTimeOut) {
  // The fixture's server is neither dialled nor updated here. The token lives for 30 s, so the 5 s
  // time-out is what ends the request, and the two checks stand on either side of it.
  netcode_client_t* c = add_client(make_token("127.0.0.1:9", "127.0.0.1:9", keys_));
  run(5.0, false);
  EXPECT_EQ(netcode_client_state(c), kNetcodeStateSendingRequest);
  run(0.5, false);
  EXPECT_EQ(netcode_client_state(c), kNetcodeStateRequestTimedOut);
}

TEST_F(transport_live, FullServerDeniesTheNextClient) {
  // Restarts the server with two slots before any client exists, so that a third client finds it
  // full. That client gets an explicit denial well within 0.5 s, unlike the silence that meets a
  // bad token.
  netcode_server_start(server_, 2);
  netcode_client_t* a = add_client();
  netcode_client_t* b = add_client();
  run(0.5);
  ASSERT_EQ(netcode_server_num_connected_clients(server_), 2);
  netcode_client_t* c = add_client();
  run(0.5);
  EXPECT_EQ(netcode_client_state(c), kNetcodeStateDenied);
  EXPECT_EQ(netcode_client_state(a), kNetcodeStateConnected);
  EXPECT_EQ(netcode_client_state(b), kNetcodeStateConnected);
}

// Seconds added to the real time by shifted_wall_clock. It is a global because a plain function
// passed by address cannot carry state of its own.
std::uint64_t g_server_wall_offset = 0;
std::uint64_t shifted_wall_clock() {
  return static_cast<std::uint64_t>(std::time(nullptr)) + g_server_wall_offset;
}

TEST_F(transport_live, ExpiredTokenGetsSilence) {
  // The gateway's clock lags the server's by 30 s: its fresh tokens are already expired there.
  std::vector<std::uint8_t> token = make_token(server_text_, server_text_, keys_);
  g_server_wall_offset = 30;
  // Must come after make_token, which reads the same clock: a token minted now would be shifted
  // too and still be valid. Minted at T, this one expires at T + 30, which is the earliest time
  // the shifted clock can show, so an expiry equal to the present must already count as expired.
  netcode_set_wall_clock(&shifted_wall_clock);
  netcode_client_t* c = add_client(token);
  run(5.5);
  EXPECT_EQ(netcode_client_state(c), kNetcodeStateRequestTimedOut);
  EXPECT_EQ(netcode_server_num_connected_clients(server_), 0);
}

TEST_F(transport_live, TokenLifetimeEndsAHandshake) {
  // A lifetime shorter than the time-out, and a server that never answers.
  netcode_client_t* c = add_client(make_token("127.0.0.1:9", "127.0.0.1:9", keys_, 2, 5));
  // Just past the 2 s lifetime and well short of the 5 s time-out, so the two end states cannot be
  // confused. Hardly any real time passes, so the client must count the lifetime on the clock
  // given to its updates.
  run(2.1, false);
  EXPECT_EQ(netcode_client_state(c), kNetcodeStateTokenExpired);
}

// Each token is wrong in one respect: a single bit of the private key, the check address, or the
// protocol id. All three dial the real server, so their requests do arrive and the time-out comes
// from the server's silence. One run covers all three clients.
TEST_F(transport_live, TokenForAnotherServerOrKeyIsIgnored) {
  link_keys other = keys_;
  other.private_key[0] ^= 1;
  netcode_client_t* wrong_key = add_client(make_token(server_text_, server_text_, other));
  netcode_client_t* wrong_check = add_client(make_token(server_text_, "127.0.0.1:9", keys_));
  link_keys other_protocol = keys_;
  other_protocol.protocol_id += 1;
  netcode_client_t* wrong_protocol =
      add_client(make_token(server_text_, server_text_, other_protocol));
  run(5.5);
  EXPECT_EQ(netcode_client_state(wrong_key), kNetcodeStateRequestTimedOut);
  EXPECT_EQ(netcode_client_state(wrong_check), kNetcodeStateRequestTimedOut);
  EXPECT_EQ(netcode_client_state(wrong_protocol), kNetcodeStateRequestTimedOut);
  EXPECT_EQ(netcode_server_num_connected_clients(server_), 0);
}

TEST_F(transport_live, SilentFirstAddressGivesWayToTheNext) {
  netcode_address_t addresses[2];
  netcode_parse_address("127.0.0.1:9", &addresses[0]);
  netcode_parse_address(server_text_.c_str(), &addresses[1]);
  // The token is built by hand because make_token writes a single address. The inputs hold
  // pointers to these arrays, so the arrays must live until netcode_write_token has run.
  std::uint8_t nonce[24] = {}, c2s[32] = {1}, s2c[32] = {2}, user[256] = {};
  netcode_token_inputs in;
  in.protocol_id = keys_.protocol_id;
  in.creation = netcode_wall_clock();
  in.expiry = in.creation + 30;
  // The time-out applies to each address in turn. At 1.5 s the client is still asking the first;
  // at 2 s it moves on, which leaves about 1 s of the second run for the handshake with the real
  // server.
  in.timeout_s = 2;
  in.client_id = 77;
  in.nonce = nonce;
  in.c2s_key = c2s;
  in.s2c_key = s2c;
  in.private_key = keys_.private_key;
  in.user_data = user;
  in.num_addresses = 2;
  in.public_addresses = addresses;
  in.internal_addresses = addresses;
  std::vector<std::uint8_t> token(kNetcodeConnectTokenBytes);
  ASSERT_EQ(netcode_write_token(in, token.data()), kNetcodeOk);
  netcode_client_t* c = add_client(token);
  run(1.5);
  EXPECT_EQ(netcode_client_state(c), kNetcodeStateSendingRequest);
  run(1.5);
  EXPECT_EQ(netcode_client_state(c), kNetcodeStateConnected);
  EXPECT_EQ(address_text(netcode_client_server_address(c)), server_text_);
  EXPECT_EQ(netcode_server_client_id(server_, 0), 77u);
}

// Does not use the fixture, whose server is bound to IPv4, so it keeps its own clock and destroys
// both objects itself. Hosts without IPv6 loopback skip the test instead of failing it.
TEST(transport_ipv6, ConnectsOverIpv6Loopback) {
  ASSERT_EQ(netcode_init(), kNetcodeOk);
  link_keys keys = test_keys();
  netcode_server_t* server = vcontroller_server_create("[::1]:0", keys);
  if (!server) GTEST_SKIP() << "no IPv6 loopback here";
  std::string text = address_text(netcode_server_address(server));
  EXPECT_EQ(text.rfind("[::1]:", 0), 0u) << text;
  netcode_client_config_t config;
  netcode_default_client_config(&config);
  netcode_client_t* client = netcode_client_create("[::1]:0", &config, 0.0);
  ASSERT_NE(client, nullptr);
  std::vector<std::uint8_t> token = make_token(text, text, keys);
  netcode_client_connect(client, token.data());
  // Ten steps: the tenth value of t is 0.9999999999999999, just under the limit. As in run(), the
  // client goes first, so the server can answer within the same step.
  for (double t = 0.1; t < 1.0; t += 0.1) {
    netcode_client_update(client, t);
    netcode_server_update(server, t);
  }
  EXPECT_EQ(netcode_client_state(client), kNetcodeStateConnected);
  EXPECT_EQ(address_text(netcode_server_client_address(server, 0)),
            "[::1]:" + std::to_string(netcode_client_port(client)));
  netcode_client_destroy(client);
  netcode_server_destroy(server);
}

TEST_F(transport_live, FullReceiveQueueLosesTheNewcomers) {
  netcode_client_t* c = add_client();
  run(0.5);
  ASSERT_EQ(netcode_client_state(c), kNetcodeStateConnected);
  // Sends 44 more than the queue holds, all before the server's next update. With a queue of 256,
  // payloads "0" to "255" stay and "256" to "299" are lost; a queue that dropped its oldest
  // entries would instead end with "299".
  for (int i = 0; i < kNetcodePacketQueueSize + 44; ++i) send(c, std::to_string(i));
  run(0.1);
  std::vector<std::string> got = received_by_server(0);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kNetcodePacketQueueSize));
  EXPECT_EQ(got.front(), "0");
  EXPECT_EQ(got.back(), "255");
}

TEST_F(transport_live, BadTokenIsRefusedAtConnect) {
  std::vector<std::uint8_t> token = make_token(server_text_, server_text_, keys_);
  token[0] = 'X';  // not the version text
  // The refusal happens inside the connect call, so the state is checked without any run().
  netcode_client_t* c = add_client(token);
  EXPECT_EQ(netcode_client_state(c), kNetcodeStateInvalidToken);
}

// Puts a relay between client and server. The token's dial address is the relay's front while its
// check address stays the server's own, so the client talks to the relay and the server still
// accepts the token. Each later run() needs the relay passed in, or datagrams wait unread in its
// sockets.
class relayed : public transport_live {
 protected:
  netcode_client_t* connect_through(udp_relay& relay) {
    std::string front = "127.0.0.1:" + std::to_string(relay.front_port());
    netcode_client_t* c = add_client(make_token(front, server_text_, keys_));
    run(0.5, true, true, &relay);
    return c;
  }
};

TEST_F(relayed, ReplayedPayloadIsDropped) {
  udp_relay relay(netcode_server_address(server_)->port);
  netcode_client_t* c = connect_through(relay);
  ASSERT_EQ(netcode_client_state(c), kNetcodeStateConnected);
  send(c, "once");
  run(0.1, true, true, &relay);
  ASSERT_EQ(received_by_server(0), std::vector<std::string>{"once"});
  std::vector<std::uint8_t> payload = relay.sent_to_server.back();
  // Makes sure that the last datagram is the payload and not some other packet. The low four bits
  // of the first byte hold the packet type, and 5 is a payload.
  ASSERT_EQ(payload[0] & 0x0f, 5);
  relay.replay(payload);
  relay.replay(payload);
  run(0.1, true, true, &relay);
  EXPECT_TRUE(received_by_server(0).empty());
  EXPECT_EQ(netcode_client_state(c), kNetcodeStateConnected);
}

TEST_F(relayed, AlteredPacketIsDroppedAndChangesNothing) {
  udp_relay relay(netcode_server_address(server_)->port);
  netcode_client_t* c = connect_through(relay);
  ASSERT_EQ(netcode_client_state(c), kNetcodeStateConnected);
  std::vector<std::uint8_t> genuine;
  // Alters only the first payload: once genuine is filled, later ones pass untouched. The copy is
  // taken before the bit is flipped, so it can be sent again intact.
  relay.to_server = [&](std::vector<std::uint8_t>& d) {
    if ((d[0] & 0x0f) == 5 && genuine.empty()) {
      genuine = d;
      d.back() ^= 0x01;  // the tag no longer matches
    }
    return true;
  };
  send(c, "bad tag");
  run(0.1, true, true, &relay);
  EXPECT_TRUE(received_by_server(0).empty());
  // The sequence of the altered packet was not entered: the genuine one still passes.
  ASSERT_FALSE(genuine.empty());
  // Goes straight to the server without passing through to_server. It is sent before "good" is
  // even created, which is why "bad tag" is expected first.
  relay.replay(genuine);
  send(c, "good");
  run(0.1, true, true, &relay);
  EXPECT_EQ(received_by_server(0), (std::vector<std::string>{"bad tag", "good"}));
  EXPECT_EQ(netcode_client_state(c), kNetcodeStateConnected);
}

TEST_F(relayed, ReplayedRequestAfterTheConnectionIsRefused) {
  udp_relay relay(netcode_server_address(server_)->port);
  netcode_client_t* c = connect_through(relay);
  ASSERT_EQ(netcode_client_state(c), kNetcodeStateConnected);
  // The first datagram the relay saw is the client's connection request, and the size check
  // confirms its length.
  std::vector<std::uint8_t> request = relay.sent_to_server.front();
  ASSERT_EQ(request.size(), 1078u);
  netcode_client_disconnect(c);
  run(0.2, true, true, &relay);
  ASSERT_EQ(netcode_server_num_connected_clients(server_), 0);
  // Counted after the disconnect has settled and the slot is free. A later rise could then only be
  // an answer to the repeated request, and a full server cannot be the reason for the silence.
  int answers = relay.from_server;
  relay.replay(request);
  run(0.2, true, true, &relay);
  EXPECT_EQ(relay.from_server, answers);  // no challenge for a token that already won a slot
}

TEST_F(transport_live, BadDatagramsChangeNoState) {
  netcode_client_t* c = add_client();
  run(0.5);
  ASSERT_EQ(netcode_client_state(c), kNetcodeStateConnected);
  raw_udp junk;
  std::uint16_t server_port = netcode_server_address(server_)->port;
  std::uint16_t client_port = netcode_client_port(c);
  // The first byte holds the type in its low half and the number of sequence bytes, n, in its high
  // half: 0x15 is type 5 with n = 1, and 0x95 is type 5 with n = 9. The entries cover an empty
  // datagram, short and overlong ones, bad types and counts, and a block of zeros as long as a
  // request.
  std::vector<std::vector<std::uint8_t>> bad = {
      {},
      {0x00},
      {0x15, 0x01},
      std::vector<std::uint8_t>(17, 0x15),
      std::vector<std::uint8_t>(40, 0x95),  // n = 9
      std::vector<std::uint8_t>(40, 0x07),  // type 7
      std::vector<std::uint8_t>(40, 0x01),  // n = 0
      std::vector<std::uint8_t>(1078, 0x00),
      std::vector<std::uint8_t>(1300, 0x15),
      std::vector<std::uint8_t>(300, 0x15),
  };
  for (const auto& d : bad) {
    junk.send_to(server_port, d);
    junk.send_to(client_port, d);
  }
  run(0.3);
  EXPECT_EQ(netcode_client_state(c), kNetcodeStateConnected);
  EXPECT_EQ(netcode_server_num_connected_clients(server_), 1);
  EXPECT_TRUE(received_by_server(0).empty());
  EXPECT_TRUE(received_by(c).empty());
  // Shows that the connection still carries payloads, not merely that its state reads as
  // connected.
  send(c, "still here");
  run(0.1);
  EXPECT_EQ(received_by_server(0), std::vector<std::string>{"still here"});
}

TEST(transport_setup, ClientAndServerCreation) {
  ASSERT_EQ(netcode_init(), kNetcodeOk);
  log_capture logs;
  link_keys keys = test_keys();
  double clock = 1.0;

  // A loopback address: destroying a client that is still dialling sends it disconnects.
  netcode_client_t* c = vcontroller_client_create("127.20.30.40:5000", &clock, keys);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(clock, 0.0);
  EXPECT_EQ(address_text(netcode_client_server_address(c)), "127.20.30.40:5000");
  EXPECT_EQ(netcode_client_state(c), kNetcodeStateSendingRequest);
  netcode_client_destroy(c);

  EXPECT_EQ(vcontroller_client_create("Unavailable:4445", &clock, keys), nullptr);
  EXPECT_TRUE(logs.has("error: failed to generate connect token"));

  // The server binds exactly its address: one this host does not own cannot be served.
  EXPECT_EQ(vcontroller_server_create("192.0.2.123:4445", keys), nullptr);
  netcode_server_t* s = vcontroller_server_create("127.0.0.1:0", keys);
  ASSERT_NE(s, nullptr);
  // The create call already starts the server with all its slots, which is why the fixture never
  // starts it.
  EXPECT_EQ(netcode_server_running(s), 1);
  EXPECT_EQ(netcode_server_max_clients(s), kLinkSlots);
  for (int slot = 0; slot < kLinkSlots; ++slot)
    ASSERT_EQ(address_text(netcode_server_client_address(s, slot)), "NONE");
  netcode_server_destroy(s);
}

TEST(transport_setup, ReplayWindow) {
  // The steps share one window, so their order matters. Once 300 is entered, 45 is the oldest
  // number still accepted, and it passes once. The jump to 2^63 then leaves 300 far behind the
  // window, where it is refused.
  netcode_wire::replay_window window;
  window.reset();
  struct {
    std::uint64_t sequence;
    bool taken;
  } steps[] = {
      {0, true},  {0, false},  {5, true},   {3, true},          {5, false},
      {3, false}, {300, true}, {44, false},  // 300 - 256 and older are refused
      {45, true}, {299, true}, {45, false}, {1ull << 63, true}, {300, false},
  };
  for (const auto& step : steps) {
    bool taken = !window.already_received(step.sequence);
    EXPECT_EQ(taken, step.taken) << step.sequence;
    // Checking and entering are separate calls, so a packet can be checked without using up its
    // number. This is what lets the genuine packet pass after its altered copy in
    // AlteredPacketIsDroppedAndChangesNothing.
    if (taken) window.enter(step.sequence);
  }
}

TEST(transport_setup, ByteOrderSwitch) {
  netcode_address_t a;
  ASSERT_EQ(netcode_parse_address("10.20.30.40:5000", &a), kNetcodeOk);
  EXPECT_EQ(address_text(&a), "10.20.30.40:5000");
  netcode_set_reverse_address(1);
  ASSERT_EQ(netcode_parse_address("10.20.30.40:5000", &a), kNetcodeOk);
  // On this little-endian host the switch puts the octets in reverse order.
  EXPECT_EQ(address_text(&a), "40.30.20.10:5000");
  EXPECT_EQ(netcode_get_reverse_address(), 1);
  // The switch belongs to the process, not to an address, so leaving it on would reverse the
  // addresses parsed by later tests.
  netcode_set_reverse_address(0);
}

TEST(transport_setup, AddressTexts) {
  struct {
    const char* text;
    const char* printed;  // nullptr: refused
  } cases[] = {
      {"192.0.2.10:4445", "192.0.2.10:4445"},
      {"192.0.2.10", "192.0.2.10"},
      {"[2001:db8::a1b2:c3d4]:4446", "[2001:db8::a1b2:c3d4]:4446"},
      {"::1", "::1"},
      {"192.0.2.10:65536", nullptr},
      {"192.0.2.10:", nullptr},
      {"192.0.2.256:1", nullptr},
      {"1.2.3:4", nullptr},
      {"[::1", nullptr},
      {"[::1]x", nullptr},
      {"host.example:80", nullptr},
      {"", nullptr},
  };
  // Accepted texts must print back exactly as written: without a port none is added, and brackets
  // appear only together with a port. For a refused text only the result is checked, and the
  // address is not read.
  for (const auto& c : cases) {
    netcode_address_t a;
    int result = netcode_parse_address(c.text, &a);
    if (!c.printed) {
      EXPECT_EQ(result, kNetcodeError) << c.text;
      continue;
    }
    ASSERT_EQ(result, kNetcodeOk) << c.text;
    EXPECT_EQ(address_text(&a), c.printed);
  }
}

TEST(transport_setup, OversizedPayloadEndsTheProcessThroughTheLog) {
  ASSERT_EQ(netcode_init(), kNetcodeOk);
  // The statement runs in a child process, and the pattern is matched against what that child
  // writes to stderr. The sink must therefore print there, and it and the log hook must be in
  // place before the oversized send. Neither change reaches the parent process.
  EXPECT_DEATH(
      {
        set_log_sink([](int, const std::string& text) { std::fputs(text.c_str(), stderr); });
        install_transport_log_hook();
        double clock;
        link_keys keys = test_keys();
        netcode_client_t* c = vcontroller_client_create("127.0.0.1:9", &clock, keys);
        std::vector<std::uint8_t> big(kNetcodeMaxPayloadBytes + 1, 'x');
        netcode_client_send_packet(c, big.data(), static_cast<int>(big.size()));
      },
      "Vcontroller.Info: 0: assert failed: \\( bytes <= kNetcodeMaxPayloadBytes \\), function "
      "netcode_client_send_packet");
}

}  // namespace
