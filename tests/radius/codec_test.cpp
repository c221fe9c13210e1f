// Packets, attributes, password hiding and the digests.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "radius/radius.h"
#include "radius/radius_internal.h"
#include "radius_peer.h"

namespace {

using namespace radius_test;

// Checks how packets are built, read back and hashed, without sending any. The fixture opens a
// client on a loopback port and starts an Access-Request in p, so a test either appends to a bare
// header or starts the packet again with radius_default_pack. Attributes written by
// radius_add_attr are read back through the finders, while malformed packets are put together from
// byte lists, because the writer would refuse them. The pwencode and digests tests need no client
// and call their functions directly.
struct codec : ::testing::Test {
  radius_client* client = nullptr;
  radius_packet p{};
  void SetUp() override {
    ASSERT_EQ(radius_create(&client, addr("127.0.0.1"), 0), 0);
    radius_configure(client, addr("127.0.0.1"), 0, 0, 0, "s3cret");
    ASSERT_EQ(radius_default_pack(client, p, kRadiusAccessRequest), 0);
  }
  void TearDown() override { radius_destroy(client); }
  // Passes no data, so a test can probe a length limit without a buffer of that size. The vendor
  // type is fixed at 1 and matters only for vendor attributes.
  int add_len(std::uint8_t type, std::uint16_t len, std::uint32_t vendor = 0) {
    return radius_add_attr(client, p, type, vendor, 1, 0, nullptr, len);
  }
};

TEST_F(codec, StartedPacketIsHeaderWithRandomAuthenticator) {
  // A stray byte behind the header shows that starting a packet clears the old contents too.
  p[100] = 7;
  ASSERT_EQ(radius_default_pack(client, p, kRadiusAccountingRequest), 0);
  EXPECT_EQ(p[0], kRadiusAccountingRequest);
  EXPECT_EQ(p[1], 0);
  EXPECT_EQ(radius_packet_length(p), 20);
  EXPECT_EQ(p[100], 0);
  // Two packets started the same way must differ in their 16 authenticator bytes.
  radius_packet q{};
  ASSERT_EQ(radius_default_pack(client, q, kRadiusAccountingRequest), 0);
  EXPECT_NE(std::memcmp(p.data() + 4, q.data() + 4, 16), 0);
}

TEST_F(codec, AttributeSizes) {
  radius_add_attr(client, p, kAttrSessionTimeout, 0, 0, 3600, nullptr, 0);
  // 20 header bytes, 2 for type and length, 4 for the integer.
  EXPECT_EQ(radius_packet_length(p), 26);
  EXPECT_EQ(as_u32(*value_of(from_packet(p), kAttrSessionTimeout)), 3600u);
  radius_add_attr(client, p, kAttrMessageAuthenticator, 0, 0, 0, nullptr, 16);
  EXPECT_EQ(radius_packet_length(p), 26 + 18);
  radius_add_attr(client, p, kAttrVendorSpecific, kVendorMikrotik, kMikrotikHostIp, 0x0ac80005,
                  nullptr, 0);
  // A vendor attribute costs 8 bytes before its value: type, length, a 4-byte vendor id, vendor
  // type and vendor length. With the integer that makes 12.
  EXPECT_EQ(radius_packet_length(p), 26 + 18 + 12);
  const auto vendor = *value_of(from_packet(p), kAttrVendorSpecific);
  // The inner length of 6 counts the vendor type and length bytes as well as the 4-byte value.
  EXPECT_EQ(vendor, cat({u32(kVendorMikrotik), bytes{kMikrotikHostIp, 6}, u32(0x0ac80005)}));
}

TEST_F(codec, ValueLengthLimits) {
  log_capture log;
  struct row {
    std::uint8_t type;
    std::uint16_t len;
    int result;
  };
  // The length byte covers the whole attribute and ends at 255, which leaves 255 - 2 = 253 bytes
  // for a plain value and 255 - 8 = 247 for a vendor value.
  const row rows[] = {{kAttrUserName, 253, 0},
                      {kAttrUserName, 254, -1},
                      {kAttrUserName, 300, -1},
                      {kAttrVendorSpecific, 247, 0},
                      {kAttrVendorSpecific, 248, -1}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.len);
    ASSERT_EQ(radius_default_pack(client, p, kRadiusAccessRequest), 0);
    EXPECT_EQ(add_len(r.type, r.len, kVendorMikrotik), r.result);
    // A refused attribute must leave the packet length untouched.
    EXPECT_EQ(radius_packet_length(p), r.result == 0 ? 20 + 255 : 20);
  }
  EXPECT_TRUE(log.has("Data too long!"));
}

TEST_F(codec, PacketNeverPassesItsBuffer) {
  log_capture log;
  // From 4090, a 5-byte text needs 7 bytes and would end at 4097, while an integer needs 6 and
  // ends exactly at 4096.
  set_packet_length(p, 4090);
  EXPECT_EQ(add_len(kAttrUserName, 5), -1);
  EXPECT_TRUE(log.has("No more space!"));
  EXPECT_EQ(radius_add_attr(client, p, kAttrSessionTimeout, 0, 0, 1, nullptr, 0), 0);
  EXPECT_EQ(radius_packet_length(p), 4096);
  // With the 8 bytes of vendor overhead, 3 value bytes would reach 4097 and 2 bytes reach 4096.
  set_packet_length(p, 4086);
  EXPECT_EQ(add_len(kAttrVendorSpecific, 3, kVendorMikrotik), -1);
  EXPECT_EQ(add_len(kAttrVendorSpecific, 2, kVendorMikrotik), 0);
  EXPECT_EQ(radius_packet_length(p), 4096);
}

// RFC 2865 5.2, decoded here independently of the code under test.
bytes unhide(const bytes& hidden, const bytes& authenticator, const std::string& secret) {
  bytes out(hidden.size());
  bytes chain = authenticator;
  // Works in whole blocks, so the hidden value must be a multiple of 16 bytes long.
  for (std::size_t o = 0; o < hidden.size(); o += 16) {
    const bytes b = md5(cat({text_bytes(secret), chain}));
    for (int i = 0; i < 16; ++i) out[o + i] = hidden[o + i] ^ b[i];
    // The next block's key stream depends on the hidden bytes of this one, not on the clear text;
    // only the first block uses the authenticator.
    chain.assign(hidden.begin() + o, hidden.begin() + o + 16);
  }
  return out;
}

TEST_F(codec, PasswordsHideToWholeBlocksUpTo128Bytes) {
  struct row {
    std::size_t len;
    int result;
    std::size_t hidden;
  };
  // Lengths round up to whole blocks, and an empty password still takes one: 17 gives 32 and 113
  // gives 128. Beyond 128 the password is refused, not cut.
  const row rows[] = {{0, 0, 16},    {16, 0, 16},   {17, 0, 32},  {112, 0, 112},
                      {113, 0, 128}, {128, 0, 128}, {129, -1, 0}, {200, -1, 0}};
  std::string memory(300, 'x');  // bytes behind the password must not leak into its block
  for (const auto& r : rows) {
    SCOPED_TRACE(r.len);
    ASSERT_EQ(radius_default_pack(client, p, kRadiusAccessRequest), 0);
    ASSERT_EQ(radius_add_attr(client, p, kAttrUserPassword, 0, 0, 0, memory.data(),
                              static_cast<std::uint16_t>(r.len)),
              r.result);
    const auto value = value_of(from_packet(p), kAttrUserPassword);
    if (r.result != 0) {
      EXPECT_FALSE(value);
      continue;
    }
    ASSERT_TRUE(value);
    ASSERT_EQ(value->size(), r.hidden);
    bytes expected(r.hidden, 0);
    // Behind the password the block must be zero.
    std::fill(expected.begin(), expected.begin() + r.len, 'x');
    EXPECT_EQ(unhide(*value, bytes(p.begin() + 4, p.begin() + 20), "s3cret"), expected);
  }
}

TEST(pwencode, LengthsNearSizeMaxAreRefusedNotWrapped) {
  // (len + 15) / 16 * 16 wraps to 0 for these: the length itself must be checked first.
  std::array<std::uint8_t, 128> work{};
  const std::uint8_t authenticator[16] = {};
  const std::uint8_t secret[] = {'s'};
  // SIZE_MAX - 15 is itself a multiple of 16, so rounding leaves it as it is and only its size can
  // get it refused.
  for (std::size_t len : {SIZE_MAX, SIZE_MAX - 14, SIZE_MAX - 15}) {
    // Starts at a non-zero value to prove that a refusal sets the output length to 0.
    std::size_t out = 7;
    EXPECT_EQ(radius_pwencode(work.data(), work.size(), out, secret, len, authenticator, secret, 1),
              -1)
        << len;
    EXPECT_EQ(out, 0u);
  }
}

TEST_F(codec, FindCountsMatchesAndStopsAtBadLengths) {
  const std::uint8_t* out = nullptr;
  EXPECT_EQ(radius_find_attr(p, &out, kAttrUserName, 0, 0, 0), -1);
  radius_add_attr(client, p, kAttrUserName, 0, 0, 0, "ann", 3);
  radius_add_attr(client, p, kAttrUserName, 0, 0, 0, "bob", 3);
  // The last argument is a zero-based index among the matches, so 1 finds the second name and 2
  // finds nothing.
  ASSERT_EQ(radius_find_attr(p, &out, kAttrUserName, 0, 0, 1), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out + 2), out[1] - 2u), "bob");
  EXPECT_EQ(radius_find_attr(p, &out, kAttrUserName, 0, 0, 2), -1);

  struct row {
    const char* name;
    bytes attrs;
  };
  // The first two rows hide a good User-Name behind a bad length, which the search must not step
  // over; a length of 0 would never move it forward. The third claims 9 bytes where 3 exist, and
  // the last has a type without a length byte.
  const row bad[] = {
      {"zero length", cat({bytes{kAttrNasIdentifier, 0}, attr(kAttrUserName, {'a'})})},
      {"length one", cat({bytes{kAttrNasIdentifier, 1}, attr(kAttrUserName, {'a'})})},
      {"past the end", bytes{kAttrUserName, 9, 'a'}},
      {"one byte left", cat({attr(kAttrNasIdentifier, {'x'}), bytes{kAttrUserName}})},
  };
  for (const auto& r : bad) {
    SCOPED_TRACE(r.name);
    radius_packet q = to_packet(packet(kRadiusAccessAccept, 0, bytes(16, 0), r.attrs));
    EXPECT_EQ(radius_find_attr(q, &out, kAttrUserName, 0, 0, 0), -1);
    EXPECT_FALSE(radius_attributes_well_formed(q));
  }
}

TEST_F(codec, VendorAttributesMatchOnIdAndTypeAndStayInside) {
  // The same vendor type under another vendor id and the two damaged entries come first, so the
  // rate limit is found only if all of them are passed over.
  const bytes attrs = cat(
      {vsa(kVendorWispr, kMikrotikRateLimit, text_bytes("9M")),
       vsa(kVendorMikrotik, kMikrotikQuotaLow, u32(1)),
       // vendor length claims more than the attribute holds
       attr(kAttrVendorSpecific, cat({u32(kVendorMikrotik), bytes{kMikrotikRateLimit, 40, '1'}})),
       // too short to hold a vendor header
       attr(kAttrVendorSpecific, u32(kVendorMikrotik)),
       vsa(kVendorMikrotik, kMikrotikRateLimit, text_bytes("1M/2M"))});
  radius_packet q = to_packet(packet(kRadiusAccessAccept, 0, bytes(16, 0), attrs));
  // Only the outer lengths decide this; damage inside a vendor attribute does not make the packet
  // malformed.
  EXPECT_TRUE(radius_attributes_well_formed(q));
  std::string text;
  ASSERT_EQ(radius_get_text(q, kAttrVendorSpecific, kVendorMikrotik, kMikrotikRateLimit, text), 0);
  EXPECT_EQ(text, "1M/2M");
  std::uint32_t v = 0;
  EXPECT_EQ(radius_get_u32(q, kAttrVendorSpecific, kVendorMikrotik, kMikrotikQuotaLow, v), 0);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(radius_get_u32(q, kAttrVendorSpecific, kVendorMikrotik, kMikrotikRateLimit, v), -1)
      << "a 5-byte text is no integer";
}

TEST(digests, HmacMd5MatchesRfc2202) {
  const bytes key(16, 0x0b);
  const bytes data = text_bytes("Hi There");
  const radius_digest d = ::hmac_md5(key, data);
  EXPECT_EQ(bytes(d.begin(), d.end()), (bytes{0x92, 0x94, 0x72, 0x7a, 0x36, 0x38, 0xbb, 0x1c, 0x13,
                                              0xf4, 0x8e, 0xf8, 0x15, 0x8b, 0xfc, 0x9d}));
  // A key over 64 bytes is first replaced by its MD5 (RFC 2202 case 6).
  const radius_digest long_key = ::hmac_md5(
      bytes(80, 0xaa), text_bytes("Test Using Larger Than Block-Size Key - Hash Key First"));
  EXPECT_EQ(bytes(long_key.begin(), long_key.end()),
            (bytes{0x6b, 0x1a, 0xb7, 0xfe, 0x4b, 0xd7, 0xbf, 0x8f, 0x0b, 0x62, 0xe6, 0xce, 0x61,
                   0xb9, 0xd0, 0xcd}));
}

}  // namespace
