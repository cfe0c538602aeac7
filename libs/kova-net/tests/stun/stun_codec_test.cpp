// The STUN codec against the published sample messages, a table of malformed
// messages, and the encoder's rules.
#include "kova_net/stun/stun_codec.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kova_net/random.hpp"
#include "stun/stun_test_support.hpp"

namespace kova_net {
namespace {

using testing::hex;
using testing::RawStun;
using testing::unhex;
using Bytes = std::vector<std::uint8_t>;

// Checks the STUN codec from three sides: sample messages read from a JSON file, hand-built
// messages that the decoder must accept or refuse with a given error, and messages from the
// encoder that are decoded again. load_samples supplies the first kind, and RawStun builds
// messages that the encoder would not produce. Decoding and integrity checking are separate steps:
// verify_integrity takes the raw bytes together with the decoded message and the key. The last
// tests cover the encoder's limits, the cut of long error reasons and the order in which
// transaction IDs are drawn.
nlohmann::json load_samples() {
  const auto path = std::filesystem::path(KOVA_TEST_DATA) / "stun-rfc5769.json";
  std::ifstream in(path);
  if (!in) ADD_FAILURE() << "missing vector file " << path;
  // ADD_FAILURE records the failure but does not return. The empty object then stops the callers
  // at their check for "messages".
  if (!in) return nlohmann::json::object();
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value, which
  // contains no "messages" either.
  auto doc = nlohmann::json::parse(in, nullptr, false);
  if (doc.is_discarded()) ADD_FAILURE() << "unreadable vector file " << path;
  return doc;
}

TEST(StunCodec, SampleMessagesDecodeAndVerify) {
  const auto doc = load_samples();
  ASSERT_TRUE(doc.contains("messages"));
  ASSERT_FALSE(doc.at("messages").empty()) << "no sample messages";
  int seen = 0;
  for (const auto& m : doc.at("messages")) {
    SCOPED_TRACE(m.at("name").get<std::string>());
    const Bytes wire = unhex(m.at("message").get<std::string>());
    auto msg = decode_stun(wire);
    ASSERT_TRUE(msg) << to_string(msg.error());
    const std::string cls = m.at("class");
    // Every class text other than "request" is taken to mean a success response.
    EXPECT_EQ(msg->cls, cls == "request" ? StunClass::Request : StunClass::Success);
    EXPECT_EQ(msg->id.to_hex(), m.at("transaction_id").get<std::string>());
    EXPECT_EQ(msg->fingerprint, m.at("has_fingerprint").get<bool>());

    if (m.contains("username")) {
      ASSERT_NE(msg->find<stun::Username>(), nullptr);
      std::string want = m.at("username");
      // Where the file gives the raw bytes, they replace the text form.
      if (m.contains("username_hex")) {
        const Bytes raw = unhex(m.at("username_hex").get<std::string>());
        want.assign(raw.begin(), raw.end());
      }
      // The samples pad USERNAME with spaces, which are padding, not value.
      EXPECT_EQ(msg->find<stun::Username>()->value, want);
    }
    if (m.contains("mapped_address")) {
      ASSERT_NE(msg->find<stun::XorMappedAddress>(), nullptr);
      const SocketAddr& a = msg->find<stun::XorMappedAddress>()->addr;
      EXPECT_EQ(a.ip.to_string(), m.at("mapped_address").get<std::string>());
      EXPECT_EQ(a.port, m.at("mapped_port").get<int>());
    }

    const std::string pwd = m.at("password");
    // The long-term key is read from the file ready-made; a short-term key is simply the bytes of
    // the password.
    const Bytes key = m.at("credential") == "long-term" ? unhex(m.at("long_term_key").get<std::string>())
                                                        : Bytes(pwd.begin(), pwd.end());
    EXPECT_TRUE(verify_integrity(wire, *msg, key));
    // One changed bit in the key must be enough to fail, which shows that the key really enters
    // the check.
    Bytes wrong = key;
    wrong[0] ^= 1;
    EXPECT_FALSE(verify_integrity(wire, *msg, wrong));
    ++seen;
  }
  // Guards against a shortened file, with which the loop would pass after fewer messages.
  EXPECT_GE(seen, 3);
}

TEST(StunCodec, SampleRequestAttributesAndOurEncodingOfThem) {
  const auto doc = load_samples();
  ASSERT_TRUE(doc.contains("messages"));
  const auto& req = doc.at("messages").at(0);
  const auto& resp = doc.at("messages").at(1);
  // The messages are picked by position, so a reordered file must fail here and not in the value
  // checks below.
  ASSERT_EQ(req.at("rfc_section"), "2.1");
  ASSERT_EQ(resp.at("rfc_section"), "2.2");

  auto msg = decode_stun(unhex(req.at("message").get<std::string>()));
  ASSERT_TRUE(msg);
  ASSERT_NE(msg->find<stun::Priority>(), nullptr);
  EXPECT_EQ(msg->find<stun::Priority>()->value, 0x6e0001ffu);
  ASSERT_NE(msg->find<stun::IceControlled>(), nullptr);
  EXPECT_EQ(msg->find<stun::IceControlled>()->tie_breaker, 0x932ff9b151263b36ull);
  // SOFTWARE is not ours and is skipped.
  EXPECT_EQ(msg->attrs.size(), 3u);

  // Our encoding of the same attributes decodes to them and verifies.
  const std::string pwd = req.at("password");
  // Compared by decoding and not byte for byte, since the skipped SOFTWARE attribute is missing
  // from our encoding.
  auto ours = encode_stun(StunClass::Request, msg->id, msg->attrs, {.integrity_key = stun_key(pwd), .fingerprint = true});
  ASSERT_TRUE(ours);
  auto back = decode_stun(*ours);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->attrs, msg->attrs);
  EXPECT_TRUE(back->fingerprint);
  EXPECT_TRUE(verify_integrity(*ours, *back, stun_key(pwd)));

  // XOR-MAPPED-ADDRESS of the sample response, encoded by us, is the
  // sample's attribute byte for byte.
  auto r = decode_stun(unhex(resp.at("message").get<std::string>()));
  ASSERT_TRUE(r);
  StunAttr mapped = *r->find<stun::XorMappedAddress>();
  auto enc = encode_stun(StunClass::Success, r->id, std::span(&mapped, 1));
  ASSERT_TRUE(enc);
  // The header takes 20 bytes and the message has just one attribute, so the rest is that
  // attribute; its hex text must occur within the sample's.
  EXPECT_NE(resp.at("message").get<std::string>().find(hex(Bytes(enc->begin() + 20, enc->end()))), std::string::npos);
}

TEST(StunCodec, MalformedMessages) {
  // The sound message that many of the rows below start from, changing one thing each.
  auto valid = [] {
    return RawStun{}.attr(0x0006, Bytes(8, 'u')).attr(0x0024, {0, 0, 0, 1});
  };
  // 36 bytes: 20 of header, 8 of PRIORITY and 8 of FINGERPRINT.
  auto with_fp = [] {
    const std::array<StunAttr, 1> attrs{stun::Priority{7}};
    return *encode_stun(StunClass::Request, TransactionId::from_parts(1, 2), attrs, {.integrity_key = {}, .fingerprint = true});
  };
  // Header and attribute header take 24 bytes, so a total of 1500 leaves a value of 1476. The
  // total must be a multiple of 4 to need no padding.
  auto big = [](std::size_t total) {
    RawStun m;
    m.attr(0x0026, Bytes(total - 24, 0));
    return m.bytes();
  };
  // Each attribute takes 8 bytes, so 33 of them make 284 bytes, far below the size limit: only
  // their number can be the reason for the refusal. Attributes that the decoder skips count as
  // well.
  auto unknown_attrs = [](int n) {
    RawStun m;
    for (int i = 0; i < n; ++i) m.attr(0x8022, {'s', 'w', '0', '0'});
    return m.bytes();
  };
  // Takes its own copy, so the caller's message stays as it was.
  auto flipped = [](Bytes b, std::size_t at) {
    b[at] ^= 0x01;
    return b;
  };

  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<StunDecodeError> error;  // nullopt: decodes
  };
  // Most limits appear as a pair, the last value accepted and the first refused. In the 1501-byte
  // row the length field is raised along with the body, so the two still agree and the size itself
  // is tested. Setting body[3] to 8 makes the attribute claim 8 bytes where 4 are left. Offset 27
  // is the last byte of the PRIORITY value, after 20 bytes of header and 4 of attribute header, so
  // the attribute stays well formed and only the fingerprint can notice.
  const std::vector<Case> cases = {
      {"valid base message", valid().bytes(), std::nullopt},
      {"19 bytes", [&] { Bytes b = valid().bytes(); b.resize(19); return b; }(), StunDecodeError::NotStun},
      {"wrong magic", [&] { RawStun m = valid(); m.cookie = 0x2112A443; return m.bytes(); }(), StunDecodeError::NotStun},
      {"first byte 0x40", [&] { RawStun m = valid(); m.type = 0x4001; return m.bytes(); }(), StunDecodeError::NotStun},
      {"1500 bytes", big(1500), std::nullopt},
      {"1501 bytes", [&] { Bytes b = big(1500); b.push_back(0); b[3] += 1; return b; }(), StunDecodeError::NotStun},
      {"length field too long", [&] { RawStun m = valid(); m.length = static_cast<int>(m.body.size()) + 4; return m.bytes(); }(), StunDecodeError::BadLength},
      {"length field too short", [&] { RawStun m = valid(); m.length = static_cast<int>(m.body.size()) - 4; return m.bytes(); }(), StunDecodeError::BadLength},
      {"trailing bytes past the last attribute", [&] { RawStun m = valid(); m.body.push_back(0); m.body.push_back(0); return m.bytes(); }(), StunDecodeError::BadAttribute},
      {"attribute longer than the message", [&] { RawStun m; m.attr(0x0024, {0, 0, 0, 1}); m.body[3] = 8; return m.bytes(); }(), StunDecodeError::BadAttribute},
      {"unpadded attribute at the end", RawStun{}.attr(0x0006, Bytes(5, 'u'), false).bytes(), StunDecodeError::BadAttribute},
      {"unknown method", [&] { RawStun m = valid(); m.type = 0x0003; return m.bytes(); }(), StunDecodeError::BadType},
      {"32 attributes", unknown_attrs(32), std::nullopt},
      {"33 attributes", unknown_attrs(33), StunDecodeError::TooManyAttributes},
      {"USERNAME of 513 bytes", RawStun{}.attr(0x0006, Bytes(513, 'u')).bytes(), std::nullopt},
      {"USERNAME of 514 bytes", RawStun{}.attr(0x0006, Bytes(514, 'u')).bytes(), StunDecodeError::UsernameTooLong},
      {"PRIORITY of 5 bytes", RawStun{}.attr(0x0024, Bytes(5, 1)).bytes(), StunDecodeError::BadAttribute},
      {"USE-CANDIDATE with a value", RawStun{}.attr(0x0025, Bytes(4, 1)).bytes(), StunDecodeError::BadAttribute},
      {"ICE-CONTROLLING of 4 bytes", RawStun{}.attr(0x802A, Bytes(4, 1)).bytes(), StunDecodeError::BadAttribute},
      {"XOR-MAPPED-ADDRESS family 3", RawStun{}.attr(0x0020, {0, 3, 0, 1, 1, 2, 3, 4}).bytes(), StunDecodeError::BadAttribute},
      {"XOR-MAPPED-ADDRESS IPv6 too short", RawStun{}.attr(0x0020, {0, 2, 0, 1, 1, 2, 3, 4}).bytes(), StunDecodeError::BadAttribute},
      {"ERROR-CODE class 2", RawStun{}.attr(0x0009, {0, 0, 2, 0}).bytes(), StunDecodeError::BadAttribute},
      {"MESSAGE-INTEGRITY of 16 bytes", RawStun{}.attr(0x0008, Bytes(16, 0)).bytes(), StunDecodeError::BadAttribute},
      {"fingerprint value altered", flipped(with_fp(), with_fp().size() - 1), StunDecodeError::BadFingerprint},
      {"body altered under a fingerprint", flipped(with_fp(), 27), StunDecodeError::BadFingerprint},
      {"FINGERPRINT not last", RawStun{}.attr(0x8028, Bytes(4, 0)).attr(0x0024, {0, 0, 0, 1}).bytes(), StunDecodeError::BadAttribute},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_stun(c.bytes);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error) << to_string(r.error());
    } else {
      EXPECT_TRUE(r) << to_string(r.error());
    }
    // The cheap pre-check never passes what the decoder calls not STUN or
    // of the wrong length.
    if (c.error == StunDecodeError::NotStun || c.error == StunDecodeError::BadLength) {
      EXPECT_FALSE(looks_like_stun(c.bytes));
    }
  }
}

TEST(StunCodec, IntegrityFailuresAndWhatFollowsIt) {
  const std::array<StunAttr, 2> attrs{stun::Username{"abcd:efgh"}, stun::Priority{99}};
  const auto key = stun_key("password-of-24-chars-xyz");
  const auto id = TransactionId::from_parts(0x1122334455667788ull, 0x99aabbcc);
  // No fingerprint is asked for, so the message ends with the integrity value: 20 + 16 + 8 + 24 =
  // 68 bytes.
  auto good = *encode_stun(StunClass::Success, id, attrs, {.integrity_key = key});
  auto msg = *decode_stun(good);
  EXPECT_TRUE(verify_integrity(good, msg, key));

  // A flipped bit anywhere before the value, or in the value, fails.
  for (std::size_t at : {std::size_t{9}, std::size_t{25}, good.size() - 1}) {
    Bytes bad = good;
    bad[at] ^= 0x80;
    auto m = decode_stun(bad);
    // The altered message still decodes: the decoder does not check integrity, so a caller has to
    // do that itself.
    ASSERT_TRUE(m);
    EXPECT_FALSE(verify_integrity(bad, *m, key)) << at;
  }
  // No MESSAGE-INTEGRITY at all never verifies.
  auto plain = *encode_stun(StunClass::Success, id, attrs);
  EXPECT_FALSE(verify_integrity(plain, *decode_stun(plain), key));

  // Attributes after MESSAGE-INTEGRITY are ignored, FINGERPRINT still counts,
  // and the integrity still verifies with the header length it covered.
  RawStun tail;
  tail.type = 0x0101;
  // Takes over everything after the header, including the integrity attribute.
  tail.body.assign(good.begin() + 20, good.end());
  // A second PRIORITY after the integrity, with a value that would show if it were wrongly
  // accepted.
  tail.attr(0x0024, {0, 0, 0, 5});
  Bytes extended = tail.bytes();
  // Copies the transaction ID, bytes 8 to 19, because the integrity value covers it. The length
  // field stays 8 larger than it was when that value was computed, so the check has to work with
  // the earlier length.
  std::copy(good.begin() + 8, good.begin() + 20, extended.begin() + 8);
  auto ext = decode_stun(extended);
  ASSERT_TRUE(ext);
  // USERNAME and the first PRIORITY; the one added at the end is left out.
  ASSERT_EQ(ext->attrs.size(), 2u);
  EXPECT_EQ(ext->find<stun::Priority>()->value, 99u);
  EXPECT_TRUE(verify_integrity(extended, *ext, key));
}

TEST(StunCodec, EveryAttributeRoundTrips) {
  const auto id = TransactionId::from_parts(42, 7);
  // Both address families are present, since an IPv6 address is also XORed with the transaction
  // ID. The 5-byte username, the 13-byte reason and the 13-byte padding are not multiples of 4, so
  // they need fill bytes on the wire.
  const std::vector<StunAttr> attrs{
      stun::XorMappedAddress{*SocketAddr::parse("203.0.113.5:40000")},
      stun::XorMappedAddress{*SocketAddr::parse("[2001:db8::1234]:1")},
      stun::Username{"ab:cd"},
      stun::Priority{0x7E7FFFFF},
      stun::UseCandidate{},
      stun::IceControlled{0x0102030405060708ull},
      stun::IceControlling{0xF0E0D0C0B0A09080ull},
      stun::ErrorCode{487, "Role Conflict"},
      stun::Padding{13},
  };
  auto bytes = encode_stun(StunClass::Error, id, attrs, {.integrity_key = stun_key("k"), .fingerprint = true});
  ASSERT_TRUE(bytes) << to_string(bytes.error());
  EXPECT_EQ(bytes->size() % 4, 0u);
  auto back = decode_stun(*bytes);
  ASSERT_TRUE(back) << to_string(back.error());
  EXPECT_EQ(back->cls, StunClass::Error);
  EXPECT_EQ(back->id, id);
  // Order, repeated types and exact lengths survive, with no fill bytes in the values. Integrity
  // and fingerprint do not appear in the list.
  EXPECT_EQ(back->attrs, attrs);
  EXPECT_TRUE(back->fingerprint);
  EXPECT_TRUE(verify_integrity(*bytes, *back, stun_key("k")));
}

TEST(StunCodec, EncoderRules) {
  const auto id = TransactionId::from_parts(1, 1);
  auto enc = [&](StunAttr a) { return encode_stun(StunClass::Request, id, std::span(&a, 1)); };

  // The encoder is stricter than the decoder, which accepts a USERNAME of up to 513 bytes.
  EXPECT_TRUE(enc(stun::Username{std::string(508, 'a')}));
  EXPECT_EQ(enc(stun::Username{std::string(509, 'a')}).error(), StunEncodeError::UsernameTooLong);
  // Refused in turn: an empty name, an ASCII control character, a non-ASCII control character and
  // bytes that are not UTF-8.
  EXPECT_EQ(enc(stun::Username{""}).error(), StunEncodeError::BadUsername);
  EXPECT_EQ(enc(stun::Username{"a\tb"}).error(), StunEncodeError::BadUsername);
  EXPECT_EQ(enc(stun::Username{"a\xC2\x85"}).error(), StunEncodeError::BadUsername);  // U+0085
  EXPECT_EQ(enc(stun::Username{"\xFF\xFE"}).error(), StunEncodeError::BadUsername);
  // A non-ASCII space becomes a plain one; the limit counts prepared bytes.
  auto spaced = enc(stun::Username{"a\xE3\x80\x80" "b"});
  ASSERT_TRUE(spaced);
  EXPECT_EQ(decode_stun(*spaced)->find<stun::Username>()->value, "a b");
  // 506 + 3 = 509 bytes as given, but the wide space shrinks to one byte, so 507 are counted.
  EXPECT_TRUE(enc(stun::Username{std::string(506, 'a') + "\xE3\x80\x80"}));

  for (int code : {299, 700, 0}) EXPECT_EQ(enc(stun::ErrorCode{static_cast<std::uint16_t>(code), "x"}).error(), StunEncodeError::BadErrorCode) << code;
  // The two ends of the accepted range.
  for (int code : {300, 699}) {
    auto b = enc(stun::ErrorCode{static_cast<std::uint16_t>(code), "x"});
    ASSERT_TRUE(b);
    EXPECT_EQ(decode_stun(*b)->find<stun::ErrorCode>()->code, code);
  }
  EXPECT_EQ(enc(stun::Padding{1500}).error(), StunEncodeError::TooLarge);
  // 20 + 4 + 1476 is exactly 1500. One byte more is padded to 1480 and gives 1504.
  EXPECT_TRUE(enc(stun::Padding{1476}));
  EXPECT_EQ(enc(stun::Padding{1477}).error(), StunEncodeError::TooLarge);
}

TEST(StunCodec, ErrorReasonIsKeptToItsFirst128Characters) {
  // 130 characters of two bytes each: the cut falls on a character boundary.
  std::string reason;
  // U+00E9 takes two bytes in UTF-8, so the reason is 260 bytes long.
  for (int i = 0; i < 130; ++i) reason += "\xC3\xA9";
  // Two zero bytes, then class 4 and number 0, which together make 400.
  Bytes value{0, 0, 4, 0};
  value.insert(value.end(), reason.begin(), reason.end());
  auto m = decode_stun(RawStun{}.attr(0x0009, value).bytes());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->find<stun::ErrorCode>()->code, 400);
  // 128 characters of two bytes are 256 bytes, so the limit counts characters, not bytes.
  EXPECT_EQ(m->find<stun::ErrorCode>()->reason, reason.substr(0, 256));
}

TEST(StunCodec, TransactionIdsFollowTheSplitMixStream) {
  for (std::uint64_t seed : {0ull, 1ull, 0xDEADBEEFull}) {
    TransactionIdGen gen(seed);
    SplitMix64 ref(seed);
    // Several IDs in a row, to show that each one moves the stream on by exactly two draws.
    for (int i = 0; i < 3; ++i) {
      // The order of the two draws matters: the first gives the upper 64 bits of the ID, and the
      // low half of the second gives the remaining 32.
      const std::uint64_t high = ref.next();
      const auto low = static_cast<std::uint32_t>(ref.next());
      EXPECT_EQ(gen.next(), TransactionId::from_parts(high, low)) << seed << " " << i;
    }
  }
  // The hex form has the high part first, 16 digits and then 8, with leading zeros kept.
  EXPECT_EQ(TransactionId::from_parts(0x0102030405060708ull, 0x090a0b0c).to_hex(), "0102030405060708090a0b0c");
}

}  // namespace
}  // namespace kova_net
