// Every worked example of the transport's wire format, built and read back byte for byte.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cluster/transport/internal.h"
#include "cluster/transport/wire.h"

using namespace netcode_wire;

namespace {

using bytes = std::vector<std::uint8_t>;

class vectors {
 public:
  vectors() {
    std::ifstream in(VECTORS_PATH);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      auto eq = line.find(" = ");
      if (eq == std::string::npos) {
        if (line.ends_with(" =")) values_[line.substr(0, line.size() - 2)] = "";
        continue;
      }
      values_[line.substr(0, eq)] = line.substr(eq + 3);
    }
  }
  std::uint64_t number(const std::string& name) const {
    return std::stoull(values_.at(name).substr(2), nullptr, 16);
  }
  bytes data(const std::string& name) const {
    const std::string& hex = values_.at(name);
    bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
  }
  std::size_t size() const { return values_.size(); }

 private:
  std::map<std::string, std::string> values_;
};

const vectors& v() {
  static vectors loaded;
  return loaded;
}

netcode_address_t parse(const char* text) {
  netcode_address_t address;
  EXPECT_EQ(netcode_parse_address(text, &address), kNetcodeOk) << text;
  return address;
}

bytes make_token(int addresses) {
  netcode_address_t list[2] = {parse("192.0.2.10:4445"), parse("[2001:db8::a1b2:c3d4]:4446")};
  bytes nonce = v().data("token.nonce"), c2s = v().data("token.c2s_key"),
        s2c = v().data("token.s2c_key"), key = v().data("private_key"),
        user = v().data("token.user_data");
  netcode_token_inputs in;
  in.protocol_id = v().number("protocol_id");
  in.creation = v().number("token.creation");
  in.expiry = v().number("token.expiry");
  in.timeout_s = static_cast<std::int32_t>(v().number("token.timeout"));
  in.client_id = v().number("token.client_id");
  in.nonce = nonce.data();
  in.c2s_key = c2s.data();
  in.s2c_key = s2c.data();
  in.private_key = key.data();
  in.user_data = user.data();
  in.num_addresses = addresses;
  in.public_addresses = list;
  in.internal_addresses = list;
  bytes token(kNetcodeConnectTokenBytes);
  EXPECT_EQ(netcode_write_token(in, token.data()), kNetcodeOk);
  return token;
}

TEST(transport_vectors, FileIsComplete) {
  ASSERT_GE(v().size(), 50u);
  ASSERT_EQ(sodium_init() >= 0, true);
}

TEST(transport_vectors, AddressesOnTheWire) {
  std::uint8_t out[19];
  EXPECT_EQ(write_address(out, parse("192.0.2.10:4445")), 7u);
  EXPECT_EQ(bytes(out, out + 7), v().data("token.address_0"));
  EXPECT_EQ(write_address(out, parse("[2001:db8::a1b2:c3d4]:4446")), 19u);
  EXPECT_EQ(bytes(out, out + 19), v().data("token.address_1"));
  EXPECT_EQ(v().number("token.address_count"), 2u);
}

TEST(transport_vectors, PrivatePartAndWholeToken) {
  private_part part;
  part.client_id = v().number("token.client_id");
  part.timeout_s = static_cast<std::int32_t>(v().number("token.timeout"));
  part.servers.count = 2;
  part.servers.addresses[0] = parse("192.0.2.10:4445");
  part.servers.addresses[1] = parse("[2001:db8::a1b2:c3d4]:4446");
  std::memcpy(part.c2s_key, v().data("token.c2s_key").data(), 32);
  std::memcpy(part.s2c_key, v().data("token.s2c_key").data(), 32);
  std::memcpy(part.user_data, v().data("token.user_data").data(), 256);
  bytes plain(kPrivatePlainBytes);
  write_private_part(part, plain.data());
  EXPECT_EQ(plain, v().data("token.private_plain"));

  bytes token = make_token(2);
  EXPECT_EQ(token, v().data("token.bytes"));

  // Decoding gives back every input, and the private part opens to the same plain bytes.
  auto read = read_connect_token(token);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->protocol_id, v().number("protocol_id"));
  EXPECT_EQ(read->creation, v().number("token.creation"));
  EXPECT_EQ(read->expiry, v().number("token.expiry"));
  EXPECT_EQ(read->timeout_s, 5);
  EXPECT_EQ(bytes(read->nonce, read->nonce + 24), v().data("token.nonce"));
  EXPECT_EQ(bytes(read->c2s_key, read->c2s_key + 32), v().data("token.c2s_key"));
  EXPECT_EQ(bytes(read->s2c_key, read->s2c_key + 32), v().data("token.s2c_key"));
  ASSERT_EQ(read->servers.count, 2);
  char text[kNetcodeMaxAddressStringLength];
  EXPECT_STREQ(netcode_address_to_string(&read->servers.addresses[0], text), "192.0.2.10:4445");
  EXPECT_STREQ(netcode_address_to_string(&read->servers.addresses[1], text),
               "[2001:db8::a1b2:c3d4]:4446");
  ASSERT_TRUE(open_private_part(read->sealed_private, read->protocol_id, read->expiry, read->nonce,
                                v().data("private_key").data()));
  EXPECT_EQ(bytes(read->sealed_private, read->sealed_private + kPrivatePlainBytes),
            v().data("token.private_plain"));
  auto opened =
      read_private_part(std::span<const std::uint8_t>(read->sealed_private, kPrivatePlainBytes));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->client_id, v().number("token.client_id"));
  EXPECT_EQ(bytes(opened->user_data, opened->user_data + 256), v().data("token.user_data"));
}

TEST(transport_vectors, OneAddressTokenDigest) {
  bytes token = make_token(1);
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, token.data(), token.size());
  EXPECT_EQ(bytes(digest, digest + sizeof digest), v().data("token.one_address_sha256"));
}

TEST(transport_vectors, ChallengeToken) {
  bytes plain(kChallengeSealedBytes);
  write_challenge_token(v().number("token.client_id"), v().data("token.user_data").data(),
                        plain.data());
  EXPECT_EQ(bytes(plain.begin(), plain.begin() + kChallengePlainBytes),
            v().data("challenge_token.plain"));
  bytes key = v().data("challenge_token.key");
  ASSERT_TRUE(seal_challenge_token(plain.data(), v().number("challenge_token.number"), key.data()));
  EXPECT_EQ(plain, v().data("challenge_token.sealed"));
  ASSERT_TRUE(open_challenge_token(plain.data(), v().number("challenge_token.number"), key.data()));
  EXPECT_EQ(bytes(plain.begin(), plain.begin() + kChallengePlainBytes),
            v().data("challenge_token.plain"));
  EXPECT_FALSE(
      open_challenge_token(plain.data(), v().number("challenge_token.number") + 1, key.data()));
}

TEST(transport_vectors, RequestDatagram) {
  auto token = read_connect_token(make_token(2));
  ASSERT_TRUE(token);
  bytes request(kRequestBytes);
  write_request(*token, request.data());
  EXPECT_EQ(request, v().data("request.datagram"));
  EXPECT_EQ(v().number("request.type"), 0u);
  auto view = read_request(request, v().number("protocol_id"));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->expiry, v().number("token.expiry"));
  EXPECT_FALSE(read_request(request, v().number("protocol_id") + 1));
}

TEST(transport_vectors, SealedPackets) {
  const std::uint64_t protocol = v().number("protocol_id");
  for (const char* name :
       {"denied", "challenge", "response", "keep_alive", "payload", "disconnect"}) {
    SCOPED_TRACE(name);
    std::string n(name);
    auto type = static_cast<packet_type>(v().number(n + ".type"));
    std::uint64_t sequence = v().number(n + ".sequence");
    bytes key = v().data(n + ".key"), body = v().data(n + ".body");
    bytes out(kNetcodeMaxPacketBytes);
    std::size_t size = write_packet(type, sequence, body, protocol, key.data(), out.data());
    out.resize(size);
    EXPECT_EQ(out, v().data(n + ".datagram"));

    replay_window window;
    window.reset();
    auto read = read_packet(out, 0x7e, protocol, key.data(), &window);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->type, type);
    EXPECT_EQ(read->sequence, sequence);
    EXPECT_EQ(bytes(read->body.begin(), read->body.end()), body);
  }
}

// A receiver also takes a sequence written longer than needed.
TEST(transport_vectors, LongerSequenceFormIsRead) {
  bytes key = v().data("payload.key"), body = v().data("payload.body");
  bytes out(kNetcodeMaxPacketBytes);
  std::size_t size =
      write_packet(kPayload, 5, body, v().number("protocol_id"), key.data(), out.data());
  out.resize(size);
  ASSERT_EQ(out[0], 0x15);
  // Rewrite as an eight-byte sequence: prefix 0x85 and a new seal over the new prefix.
  bytes wide{0x85, 5, 0, 0, 0, 0, 0, 0, 0};
  std::uint8_t ad[22];
  std::memcpy(ad, kVersion, 13);
  put_u64(ad + 13, v().number("protocol_id"));
  ad[21] = 0x85;
  std::uint8_t nonce[12] = {0, 0, 0, 0, 5};
  bytes sealed(body.size() + 16);
  unsigned long long sealed_size = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &sealed_size, body.data(), body.size(),
                                            ad, sizeof ad, nullptr, nonce, key.data());
  wide.insert(wide.end(), sealed.begin(), sealed.end());
  auto read = read_packet(wide, 1u << kPayload, v().number("protocol_id"), key.data(), nullptr);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->sequence, 5u);
}

}  // namespace
