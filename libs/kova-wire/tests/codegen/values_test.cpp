// Messages as values: equality, hashing, copy-on-write storage, names tables
// and the redacting text rendering.
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "kova/test/v1/all_kinds.kova.hpp"
#include "test_support.hpp"

namespace {

using kova::test::v1::AllKinds;
using kova::test::v1::Color;
using kova::test::v1::Inner;
using kova::test::v1::Shared;
using kova::test::v1::TwinA;
using kova::test::v1::TwinB;
using kova_wire::Profile;
using kova_wire_test::unhex;

// Each function fills its own fresh message, and `equal` is the result expected in both
// directions.
struct EqualityCase {
  const char* name;
  std::function<void(AllKinds&)> a;
  std::function<void(AllKinds&)> b;
  bool equal;
};

TEST(Values, EqualityAndHashing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const EqualityCase cases[] = {
      {"fresh equals fields set to their defaults", [](AllKinds&) {},
       [](AllKinds& m) {
         m.set_flag(false);
         m.set_i32(0);
         m.set_str("");
         m.set_color(Color::COLOR_UNSPECIFIED);
       },
       true},
      {"absent message differs from present default", [](AllKinds&) {}, [](AllKinds& m) { m.mutable_inner(); }, false},
      {"present defaults on both sides", [](AllKinds& m) { m.set_inner(Inner{}); }, [](AllKinds& m) { m.mutable_inner(); },
       true},
      {"nested content compared", [](AllKinds& m) { m.mutable_inner()->set_a(1); },
       [](AllKinds& m) { m.mutable_inner()->set_a(2); }, false},
      {"oneof member set to 0 differs from no member", [](AllKinds& m) { m.set_choice_flag(false); }, [](AllKinds&) {},
       false},
      {"oneof member set to 0 on both sides", [](AllKinds& m) { m.set_choice_flag(false); },
       [](AllKinds& m) { m.set_choice_flag(false); }, true},
      {"different oneof members with equal values", [](AllKinds& m) { m.set_choice_u32(0); },
       [](AllKinds& m) { m.set_choice_color(Color::COLOR_UNSPECIFIED); }, false},
      {"oneof message held in an empty box reads as default",
       [](AllKinds& m) { m.set_choice(AllKinds::Choice(std::in_place_index<4>)); },
       [](AllKinds& m) { m.set_choice_inner(Inner{}); }, true},
      {"-0.0 equals +0.0", [](AllKinds& m) { m.set_fl(-0.0f); }, [](AllKinds& m) { m.set_fl(0.0f); }, true},
      {"-0.0 equals +0.0 in a list", [](AllKinds& m) { m.set_packed_db({-0.0}); },
       [](AllKinds& m) { m.set_packed_db({0.0}); }, true},
      {"-0.0 equals +0.0 in a oneof", [](AllKinds& m) { m.set_choice_db(-0.0); },
       [](AllKinds& m) { m.set_choice_db(0.0); }, true},
      {"NaN equals nothing", [nan](AllKinds& m) { m.set_fl(nan); }, [nan](AllKinds& m) { m.set_fl(nan); }, false},
      {"map order plays no part",
       [](AllKinds& m) {
         (*m.mutable_labels())["a"] = "1";
         (*m.mutable_labels())["b"] = "2";
       },
       [](AllKinds& m) {
         (*m.mutable_labels())["b"] = "2";
         (*m.mutable_labels())["a"] = "1";
       },
       true},
      {"map values compared", [](AllKinds& m) { m.set_labels({{"a", "1"}}); }, [](AllKinds& m) { m.set_labels({{"a", "2"}}); },
       false},
      {"list order matters", [](AllKinds& m) { m.set_packed_i32({1, 2}); }, [](AllKinds& m) { m.set_packed_i32({2, 1}); },
       false},
      {"unlisted enum number equals itself", [](AllKinds& m) { m.set_color(static_cast<Color>(77)); },
       [](AllKinds& m) { m.set_color(static_cast<Color>(77)); }, true},
      {"unlisted enum number differs from listed ones", [](AllKinds& m) { m.set_color(static_cast<Color>(77)); },
       [](AllKinds& m) { m.set_color(Color::COLOR_RED); }, false},
      {"unknown bytes differ", [](AllKinds& m) { m.set_unknown_fields(unhex("a0 06 01")); }, [](AllKinds&) {}, false},
      {"unknown bytes in another order", [](AllKinds& m) { m.set_unknown_fields(unhex("a0 06 01 a8 06 02")); },
       [](AllKinds& m) { m.set_unknown_fields(unhex("a8 06 02 a0 06 01")); }, false},
      {"bytes compared by length and content", [](AllKinds& m) { m.set_blob(std::string("a\0", 2)); },
       [](AllKinds& m) { m.set_blob("a"); }, false},
  };
  for (const EqualityCase& c : cases) {
    AllKinds a;
    AllKinds b;
    c.a(a);
    c.b(b);
    EXPECT_EQ(a == b, c.equal) << c.name;
    EXPECT_EQ(b == a, c.equal) << c.name;
    EXPECT_EQ(kova_wire::equal(a, b), c.equal) << c.name;
    // Only equal values are bound to share a hash. Unequal ones may collide, so nothing is checked
    // for them.
    if (c.equal) {
      EXPECT_EQ(a.hash(), b.hash()) << c.name;
      EXPECT_EQ(std::hash<AllKinds>{}(a), std::hash<AllKinds>{}(b)) << c.name;
    }
  }
}

TEST(Values, ValueHoldingNaNIsUnequalToItsCopy) {
  AllKinds m;
  m.set_db(std::numeric_limits<double>::quiet_NaN());
  const AllKinds copy = m;
  EXPECT_FALSE(m == copy);
  // Even a comparison with itself is false, so AllKinds must not take a shortcut on identical
  // addresses. Shared differs here, as SharedStorageCopiesAreIndependent shows.
  EXPECT_FALSE(m == m);
}

TEST(Values, ExtraFieldMakesDecodedValuesUnequal) {
  auto plain = AllKinds::decode(unhex("58 01"), Profile::Preserving);
  // The added bytes a0 06 01 are field 100 as a varint. The preserving profile keeps them as
  // unknown bytes and writes them back after field 11 (58 01).
  auto extra = AllKinds::decode(unhex("58 01 a0 06 01"), Profile::Preserving);
  ASSERT_TRUE(plain && extra);
  EXPECT_FALSE(*plain == *extra);
  EXPECT_EQ(kova_wire_test::hex(extra->encode(Profile::Preserving)), "58 01 a0 06 01");
}

TEST(Values, TypesWithIdenticalFieldsNeverCompareEqual) {
  TwinA a;
  a.set_id(1);
  a.set_text("x");
  TwinB b;
  b.set_id(1);
  b.set_text("x");
  // The encodings match byte for byte, so only the message type can make the two unequal.
  EXPECT_EQ(a.encode(Profile::Preserving), b.encode(Profile::Preserving));
  EXPECT_FALSE(kova_wire::equal(a, b));
  EXPECT_TRUE(kova_wire::equal(a, TwinA(a)));
}

TEST(Values, SharedStorageCopiesAreIndependent) {
  Shared source;
  source.set_name("display");
  // The NaN serves as a probe: as soon as equality compares fields, the result is false.
  source.set_ratio(std::numeric_limits<double>::quiet_NaN());
  source.mutable_inner()->set_a(1);

  // An unchanged copy shares the storage: equal without comparing fields,
  // which shows because a NaN field would otherwise make them unequal.
  Shared copy = source;
  EXPECT_TRUE(copy == source);
  EXPECT_EQ(copy.hash(), source.hash());

  Shared built;
  built.set_name("display");
  built.set_ratio(std::numeric_limits<double>::quiet_NaN());
  built.mutable_inner()->set_a(1);
  // The same values set separately live in storage of their own, so the fields are compared and
  // the NaN decides.
  EXPECT_FALSE(built == source);

  // Changing the copy leaves the source alone, through any kind of change.
  copy.set_name("other");
  EXPECT_EQ(source.name(), "display");
  Shared c2 = source;
  // Writing through a mutable pointer must first give the copy storage of its own, or the source
  // would change with it.
  c2.mutable_inner()->set_a(5);
  c2.add_ids(3);
  EXPECT_EQ(source.inner().a(), 1);
  EXPECT_TRUE(source.ids().empty());
  Shared c3 = source;
  // 0a 01 78 is field 1 with the one-byte text "x". A merge from the wire has to detach the copy
  // just as a setter does.
  ASSERT_TRUE(c3.merge(unhex("0a 01 78"), Profile::Strict));
  EXPECT_EQ(c3.name(), "x");
  EXPECT_EQ(source.name(), "display");
  Shared c4 = source;
  c4.set_label("l");
  c4.clear_inner();
  EXPECT_TRUE(source.has_inner());
  // The label was set on c4 alone, so the source still has no oneof member chosen.
  EXPECT_EQ(source.pick_case(), Shared::PickCase::kNotSet);

  // Unknown bytes lie beside the storage and count in equality.
  Shared c5 = source;
  c5.set_unknown_fields(unhex("a0 06 01"));
  // Shared storage alone is therefore not enough for equality: the unknown bytes have to be
  // compared even when the storage is the same.
  EXPECT_FALSE(c5 == source);

  // Fresh values share the default storage and are equal.
  EXPECT_TRUE(Shared{} == Shared{});
  EXPECT_TRUE(Shared{} == Shared::default_instance());
}

// Random messages built through the accessors; `equal_twin` builds a value
// equal to it in another way (via the wire, map filled in reverse, signs of
// zeros flipped).
class RandomMessages {
 public:
  explicit RandomMessages(std::uint64_t seed) : rng_(seed) {}

  // Sets most fields on a coin toss, so that unset and set states mix. The messages depend on the
  // order of the generator calls, so adding or moving a line changes what a seed produces. No NaN
  // may be added here: the message would no longer equal its twin.
  AllKinds make() {
    AllKinds m;
    if (coin()) m.set_i32(static_cast<std::int32_t>(rng_()));
    if (coin()) m.set_u64(rng_());
    if (coin()) m.set_s32(static_cast<std::int32_t>(rng_() % 100) - 50);
    if (coin()) m.set_flag(true);
    // Half of the values set are -0.0, which gives equal_twin a sign to flip.
    if (coin()) m.set_fl(coin() ? -0.0f : static_cast<float>(rng_() % 1000) / 7.0f);
    if (coin()) m.set_db(coin() ? -0.0 : static_cast<double>(rng_() % 1000) / 3.0);
    if (coin()) m.set_str(std::string(rng_() % 5, 'a' + static_cast<char>(rng_() % 26)));
    // Numbers from -1 to 4, six in all against four listed values, so that unlisted ones occur
    // too.
    if (coin()) m.set_color(static_cast<Color>(static_cast<std::int32_t>(rng_() % 6) - 1));
    if (coin()) m.mutable_inner()->set_a(static_cast<std::int32_t>(rng_() % 3));
    // The count is drawn once, in the loop's initializer, and gives 0 to 2 entries.
    for (int i = 0, n = static_cast<int>(rng_() % 3); i < n; ++i) m.add_packed_db(coin() ? -0.0 : 1.5);
    for (int i = 0, n = static_cast<int>(rng_() % 3); i < n; ++i) m.add_names(std::string(1, 'x'));
    for (int i = 0, n = static_cast<int>(rng_() % 3); i < n; ++i) m.add_inners(Inner{});
    // Up to four keys would not fit the draw: it makes at most three insertions from five keys,
    // and a repeated key overwrites its earlier value.
    for (int i = 0, n = static_cast<int>(rng_() % 4); i < n; ++i) {
      (*m.mutable_labels())[std::string(1, static_cast<char>('a' + rng_() % 5))] = std::to_string(rng_() % 3);
    }
    // One case in five leaves the oneof unset. The others often choose a member holding its
    // default value, which must still count as chosen.
    switch (rng_() % 5) {
      case 0: m.set_choice_u32(static_cast<std::uint32_t>(rng_() % 2)); break;
      case 1: m.set_choice_db(coin() ? -0.0 : 0.0); break;
      case 2: m.mutable_choice_inner()->set_s(coin() ? "" : "s"); break;
      case 3: m.set_choice_str(""); break;
      default: break;
    }
    if (coin()) m.set_unknown_fields(unhex("a0 06 01"));
    return m;
  }

  // Requires a message whose own encoding decodes again, and one without NaN. The preserving
  // profile on both sides carries the unknown bytes over; a strict one could not be relied on for
  // that.
  static AllKinds equal_twin(const AllKinds& m) {
    AllKinds t = *AllKinds::decode(m.encode(Profile::Preserving), Profile::Preserving);
    // The comparison with 0.0f holds for both zeros, so signbit tells which one it is and the
    // other is stored. Other values are set again unchanged.
    t.set_fl(m.fl() == 0.0f ? (std::signbit(m.fl()) ? 0.0f : -0.0f) : m.fl());
    t.set_db(m.db() == 0.0 ? (std::signbit(m.db()) ? 0.0 : -0.0) : m.db());
    for (double& d : *t.mutable_packed_db()) {
      if (d == 0.0) d = std::signbit(d) ? 0.0 : -0.0;
    }
    // std::map sorts by key, so filling it backwards must give the same entries in the same order.
    std::map<std::string, std::string> reversed;
    for (auto it = m.labels().rbegin(); it != m.labels().rend(); ++it) reversed.emplace(it->first, it->second);
    t.set_labels(std::move(reversed));
    return t;
  }

 private:
  bool coin() { return rng_() & 1; }
  std::mt19937_64 rng_;
};

TEST(Values, EqualMessagesHashAlike) {
  RandomMessages gen(4711);
  std::unordered_set<AllKinds> seen;
  int distinct_hashes = 0;
  std::size_t last = 0;
  for (int i = 0; i < 3000; ++i) {
    const AllKinds m = gen.make();
    const AllKinds twin = RandomMessages::equal_twin(m);
    ASSERT_TRUE(m == twin) << m.to_text() << "---\n" << twin.to_text();
    ASSERT_EQ(m.hash(), twin.hash()) << m.to_text();
    // Counts how often the hash differs from that of the message before, not how many different
    // hashes there are.
    distinct_hashes += m.hash() != last;
    last = m.hash();
    seen.insert(m);
    // Finding the twin needs both its hash and its equality to agree with the stored message. The
    // count stays 1 even if an equal message was inserted earlier.
    EXPECT_EQ(seen.count(twin), 1u);
  }
  EXPECT_GT(distinct_hashes, 2000);  // the hash is not a constant
}

TEST(Values, TextRenderingNeverShowsSecrets) {
  // The test below searches for each character by itself, so even a partly shown secret fails it.
  // The characters must therefore not occur in the names, punctuation or visible values of the
  // rendering.
  const std::string password = "#%&@!?$^~";
  const std::string proof = "|`";
  AllKinds m;
  m.set_str("visible");
  m.set_password(password);
  m.set_proof(proof);
  m.set_u32(7);
  Shared s;
  s.set_token(password);
  s.set_name("shown");

  for (const std::string& text : {m.to_text(), s.to_text()}) {
    for (char c : password + proof) EXPECT_EQ(text.find(c), std::string::npos) << "byte '" << c << "' in\n" << text;
  }
  EXPECT_NE(m.to_text().find("password: <redacted>"), std::string::npos);
  EXPECT_NE(m.to_text().find("proof: <redacted>"), std::string::npos);
  EXPECT_NE(m.to_text().find("str: \"visible\""), std::string::npos);
  EXPECT_NE(s.to_text().find("token: <redacted>"), std::string::npos);
  EXPECT_EQ(AllKinds::names_table().find("password")->redacted, true);

  // A secret that arrives in a field this build does not know (or with
  // another wire type) is not shown either: unknown fields show their size.
  auto odd = AllKinds::decode("\xe3\x03\x0a\x09" + password + "\xe4\x03", Profile::Preserving);
  // The input is a group numbered 60: start tag e3 03, field 1 with a length of 9, the nine
  // password bytes, and end tag e4 03.
  ASSERT_TRUE(odd);
  // 2 + 2 + 9 + 2 = 15 bytes, tags included.
  EXPECT_EQ(odd->to_text(), "unknown_fields: <15 bytes>\n");
}

TEST(Values, TextRenderingShowsStructure) {
  AllKinds m;
  m.set_color(Color::COLOR_BLUE);
  m.add_colors(static_cast<Color>(99));
  m.mutable_inner()->set_s("a\"b");
  m.set_labels({{"k", "v"}});
  m.set_choice_flag(false);
  // Fields left unset do not appear. The unlisted color shows as its number, the quote is escaped,
  // a map entry reads like a nested message, and choice_flag appears although false because a
  // chosen oneof member has presence.
  EXPECT_EQ(m.to_text(),
            "color: COLOR_BLUE\n"
            "inner {\n  s: \"a\\\"b\"\n}\n"
            "colors: 99\n"
            "labels {\n  key: \"k\"\n  value: \"v\"\n}\n"
            "choice_flag: false\n");
}

TEST(Values, NamesTables) {
  const kova_wire::MessageNames& n = AllKinds::names_table();
  EXPECT_EQ(n.full_name, "kova.test.v1.AllKinds");
  EXPECT_EQ(n.find(24)->name, "names");
  // The JSON name is the lowerCamelCase form of the field name, while a name without underscores
  // such as str stays as it is.
  EXPECT_EQ(n.find(18)->json_name, "packedI32");
  EXPECT_EQ(n.find(14)->json_name, "str");
  EXPECT_EQ(n.find("choice_str")->number, 32);
  // A reserved number has no entry, so find() returns null and is_reserved() tells it apart. 41
  // shows that the reserved numbers tested, 40 and 43, do not form one closed range.
  EXPECT_EQ(n.find(40), nullptr);
  EXPECT_TRUE(n.is_reserved(40));
  EXPECT_TRUE(n.is_reserved(43));
  EXPECT_FALSE(n.is_reserved(41));
  EXPECT_TRUE(n.is_reserved("older_name"));
  EXPECT_FALSE(n.is_reserved("str"));
  EXPECT_EQ(AllKinds{}.message_names().full_name, AllKinds::kFullName);

  const kova_wire::EnumNames& e = kova_wire::enum_names<Color>();
  EXPECT_EQ(e.full_name, "kova.test.v1.Color");
  EXPECT_EQ(e.name_of(2), "COLOR_GREEN");
  EXPECT_EQ(kova_wire::enum_name(Color::COLOR_BLUE), "COLOR_BLUE");
  // A number without a listed value gives an empty name and no error.
  EXPECT_EQ(kova_wire::enum_name(kova_wire::enum_from_number<Color>(-1)), "");
  EXPECT_EQ(e.values.size(), 4u);
}

}  // namespace
