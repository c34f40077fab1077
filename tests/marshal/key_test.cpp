#include "marshal/key.h"

#include <gtest/gtest.h>

#include <cmath>

#include "marshal/plan.h"
#include "marshal_test_support.h"

namespace tulo::marshal {
namespace {

using namespace testing;
using key::object_key;

bool same_key(const ConstantValue& a, const ConstantValue& b) {
  return key::object_key_eq(object_key(a), object_key(b));
}

TEST(ObjectKeyTest, KindsAndSignedZerosStayApart) {
  EXPECT_FALSE(same_key(CV::from_u64(1), CV::boolean(true)));
  EXPECT_FALSE(same_key(CV::float_value(0.0), CV::float_value(-0.0)));
  EXPECT_FALSE(same_key(CV::from_u64(1), CV::float_value(1.0)));
  EXPECT_FALSE(same_key(str(""), CV::bytes("")));
  EXPECT_TRUE(same_key(CV::float_value(1.5), CV::float_value(1.5)));
  EXPECT_EQ(object_key(tuple({})).tag, KeyTag::EmptyTuple);
  EXPECT_EQ(object_key(tuple({str("a")})).tag, KeyTag::StrTuple);
  EXPECT_EQ(object_key(tuple({CV::from_u64(1)})).tag, KeyTag::Tuple);
  EXPECT_EQ(object_key(tuple({str("a"), CV::from_u64(1)})).tag, KeyTag::Tuple);
}

TEST(ObjectKeyTest, NanObjectsAreTheirIdentity) {
  double nan = std::nan("");
  CV a = CV::make_nan_distinct(CV::float_value(nan), 1);
  CV b = CV::make_nan_distinct(CV::float_value(nan), 2);
  EXPECT_FALSE(same_key(a, b));
  EXPECT_TRUE(same_key(a, CV(a)));  // the same object referred to twice
}

TEST(ObjectKeyTest, FrozensetsIgnoreStoredOrder) {
  CV a = frozenset({CV::from_u64(1), CV::from_u64(2)});
  CV b = frozenset({CV::from_u64(2), CV::from_u64(1)});
  EXPECT_TRUE(same_key(a, b));
  EXPECT_EQ(key::hash_key(object_key(a)), key::hash_key(object_key(b)));
  // Sets holding sets: canonical forms.
  CV c = frozenset({frozenset({CV::from_u64(1)}), CV::from_u64(2)});
  CV d = frozenset({CV::from_u64(2), frozenset({CV::from_u64(1)})});
  EXPECT_TRUE(same_key(c, d));
  EXPECT_EQ(key::hash_key(object_key(c)), key::hash_key(object_key(d)));
  EXPECT_FALSE(same_key(c, frozenset({frozenset({CV::from_u64(3)}), CV::from_u64(2)})));
}

TEST(ObjectKeyTest, ConstantTupleAndNameTupleAreOneObject) {
  CV constant = tuple({str("a"), str("b")});
  std::vector<code_object::NameRef> names = {"a", "b"};
  ObjectKey name_key = ObjectKey::of_names(names, StrTupleRepresentation::Names);
  EXPECT_TRUE(key::object_key_eq(object_key(constant), name_key));
  EXPECT_EQ(key::hash_key(object_key(constant)), key::hash_name_tuple(names));
  // A string list of the module's record (texts it owns) is that object as well.
  const std::vector<std::string> owned = {"a", "b"};
  ObjectKey owned_key = ObjectKey::of_owned_texts(owned);
  EXPECT_TRUE(key::object_key_eq(owned_key, name_key));
  EXPECT_TRUE(key::object_key_eq(object_key(constant), owned_key));
  EXPECT_EQ(key::hash_key(owned_key), key::hash_name_tuple(names));
  EXPECT_FALSE(key::object_key_eq(ObjectKey::of_owned_texts(std::vector<std::string>{"a", "c"}), name_key));
  EXPECT_EQ(key::hash_name_tuple({}), key::hash_key(ObjectKey::of_tag(KeyTag::EmptyTuple)));
  // The plan hashes a name tuple from the text hashes of its names, and a tuple held inside a
  // tuple constant is hashed as part of it: all agree.
  const uint64_t text_hashes[] = {key::text_hash("a"), key::text_hash("b")};
  EXPECT_EQ(key::hash_str_tuple(text_hashes), key::hash_name_tuple(names));
  CV outer = tuple({tuple({str("a"), str("b")}), CV::none()});
  CV same_outer = tuple({tuple({str("a"), str("b")}), CV::none()});
  EXPECT_EQ(key::hash_key(object_key(outer)), key::hash_key(object_key(same_outer)));
  EXPECT_NE(key::hash_name_tuple(names), key::hash_name_tuple(std::vector<code_object::NameRef>{"b", "a"}));
}

// The planner hashes each element of a tuple constant once and keys the tuple from those
// hashes: a tuple's key hash is the one its elements' hashes make, and a text key's hash the one
// its text hash makes, or equal tuples and strings would be written twice.
TEST(ObjectKeyTest, TupleHashesComeFromElementHashes) {
  const CV elements[] = {str("a b"), CV::from_u64(1), CV::bytes("xy"), tuple({str("c"), CV::none()}),
                         frozenset({CV::from_u64(2), CV::from_u64(1)}), CV::float_value(1.5)};
  std::vector<uint64_t> hashes;
  for (const CV& e : elements) {
    hashes.push_back(key::hash_constant_key(e));
    EXPECT_EQ(hashes.back(), key::hash_key(object_key(e))) << hex(key::provisional_sort_key(e));
  }
  const CV whole = tuple(ConstantVector(std::begin(elements), std::end(elements)));
  EXPECT_EQ(key::hash_tuple(hashes), key::hash_key(object_key(whole)));
  for (KeyTag tag : {KeyTag::Text, KeyTag::Str, KeyTag::Bytes}) {
    EXPECT_EQ(key::hash_text_key(tag, key::text_hash("a b")), key::hash_key(ObjectKey::of_text(tag, "a b")));
  }
  EXPECT_EQ(key::hash_text_key(KeyTag::Str, key::text_hash("a b")), hashes[0]);
}

// Tuple and slice keys hash their members without making their keys: the same hash as the
// members' keys give, for every kind of member.
TEST(ObjectKeyTest, MembersHashAsTheirKeys) {
  const CV members[] = {CV::none(),
                        CV::boolean(true),
                        CV::from_u64(7),
                        CV::from_i64(-3),
                        CV::integer(constant::BigInt::from_digits({1, 0, 0, 0, 0, 16}, false)),
                        CV::float_value(-0.0),
                        str("a b"),
                        CV::bytes("ab"),
                        tuple({}),
                        tuple({str("a"), str("b")}),
                        tuple({str("a"), CV::from_u64(1), tuple({CV::none()})}),
                        frozenset({CV::from_u64(2), CV::from_u64(1)}),
                        CV::slice(CV::from_u64(1), CV::none(), CV::from_i64(-1))};
  for (const CV& m : members) {
    FxHasher by_key;
    plan::hash_value(object_key(m), by_key);
    FxHasher by_constant;
    plan::hash_constant(m, by_constant);
    EXPECT_EQ(by_key.finish(), by_constant.finish()) << hex(key::provisional_sort_key(m));
  }
}

TEST(ObjectKeyTest, OrderIsStructural) {
  // 2**64 + 1 (digits 1, 0, 0, 0, 0, 16) orders after 2**65 (digits 0, 0, 0, 0, 0, 32).
  CV a = CV::integer(constant::BigInt::from_digits({1, 0, 0, 0, 0, 16}, false));
  CV b = CV::integer(constant::BigInt::from_digits({0, 0, 0, 0, 0, 32}, false));
  EXPECT_TRUE(key::object_key_cmp(object_key(a), object_key(b)) > 0);
  EXPECT_TRUE(key::object_key_cmp(object_key(CV::float_value(1.0)), object_key(CV::float_value(-1.0))) < 0);
  EXPECT_TRUE(key::object_key_cmp(object_key(str("ab")), object_key(str("abc"))) < 0);
  EXPECT_TRUE(key::object_key_cmp(object_key(frozenset({CV::from_u64(1), CV::from_u64(2)})),
                                  object_key(frozenset({CV::from_u64(2), CV::from_u64(1)}))) == 0);
}

std::string order_of(const ConstantVector& members) {
  std::string out;
  for (const ConstantValue* m : key::order_frozenset_members(members)) {
    out += constant::describe_constant(*m) + "; ";
  }
  return out;
}

// The word-at-a-time test against a byte-at-a-time one: every byte value at the first, a
// middle and the last position of texts of 1 to 20 bytes (short tails, whole words and the
// overlapping last word), in a text of letters otherwise.
TEST(NameCharsTest, EveryByteAtEveryKindOfPosition) {
  auto reference = [](std::string_view text) {
    for (char c : text) {
      bool name_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!name_char) return false;
    }
    return true;
  };
  EXPECT_TRUE(key::all_name_chars(""));
  for (size_t length = 1; length <= 20; ++length) {
    for (size_t position : {size_t{0}, length / 2, length - 1}) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string text(length, 'q');
        text[position] = static_cast<char>(byte);
        ASSERT_EQ(key::all_name_chars(text), reference(text)) << length << " " << position << " " << byte;
      }
    }
  }
  EXPECT_TRUE(key::is_identifier_like("\xc3\xa9"));  // one code point up to U+00FF
  EXPECT_FALSE(key::is_identifier_like("\xc4\x80"));
  EXPECT_TRUE(key::is_identifier_like("."));
  EXPECT_FALSE(key::is_identifier_like("<lambda>"));
  EXPECT_TRUE(key::is_identifier_like("__init_subclass__"));
}

// The hash of a text tells whether the text is ASCII, whichever byte (if any) is not, and is
// never 0.
TEST(TextHashTest, CarriesWhetherEveryByteIsAscii) {
  EXPECT_TRUE(key::text_hash_ascii(key::text_hash("")));
  for (size_t length = 1; length <= 40; ++length) {
    const std::string plain(length, 'q');
    EXPECT_TRUE(key::text_hash_ascii(key::text_hash(plain))) << length;
    EXPECT_EQ(key::text_hash(plain) & 1, 1u);
    for (size_t position = 0; position < length; ++position) {
      for (int byte : {0x7f, 0x80, 0xc3, 0xff}) {
        std::string text = plain;
        text[position] = static_cast<char>(byte);
        ASSERT_EQ(key::text_hash_ascii(key::text_hash(text)), byte < 0x80) << length << " " << position << " " << byte;
      }
    }
  }
}

TEST(FrozensetOrderTest, ProvisionalSortKeys) {
  EXPECT_EQ(hex(key::provisional_sort_key(CV::from_u64(1))), "e9 01 00 00 00 ");
  EXPECT_EQ(hex(key::provisional_sort_key(str("b"))), "da 01 62 ");
  EXPECT_EQ(hex(key::provisional_sort_key(str("a b"))), "fa 03 61 20 62 ");
  EXPECT_EQ(hex(key::provisional_sort_key(CV::none())), "4e ");
  EXPECT_EQ(hex(key::provisional_sort_key(tuple({CV::from_u64(1), CV::from_u64(1)}))),
            "a9 02 e9 01 00 00 00 72 01 00 00 00 ");
  EXPECT_EQ(hex(key::provisional_sort_key(frozenset({CV::from_u64(2), CV::from_u64(1)}))),
            "be 02 00 00 00 e9 01 00 00 00 e9 02 00 00 00 ");
}

TEST(FrozensetOrderTest, ProvisionalOrder) {
  EXPECT_EQ(order_of({CV::from_u64(1), CV::from_u64(256)}), "int 256; int 1; ");
  EXPECT_EQ(order_of({CV::from_i64(-1), CV::from_u64(1)}), "int 1; int -1; ");
  EXPECT_EQ(order_of({str("aa"), str("b")}), "str 'b'; str 'aa'; ");
  EXPECT_EQ(order_of({str("a b"), str("ab")}), "str 'ab'; str 'a b'; ");
  EXPECT_EQ(order_of({CV::from_u64(0), CV::none()}), "None; int 0; ");
  // Equal keys (two NaN objects with one bit pattern) keep their stored order.
  double nan = std::nan("");
  CV n1 = CV::make_nan_distinct(CV::float_value(nan), 1);
  CV n2 = CV::make_nan_distinct(CV::float_value(nan), 2);
  std::vector<CV> members{n1, n2};
  auto order = key::order_frozenset_members(members);
  EXPECT_EQ(key::object_key(*order[0]).word0, 1u);
}

TEST(FrozensetOrderTest, PlannedOrderFollowsTheFirstPlan) {
  // 5 and 1000, neither repeated nor held: 3.12 leaves 1000 unflagged (it sorts first);
  // later targets flag both members.
  for (PythonVersion v : kAllVersions) {
    auto m = module({frozenset({CV::from_u64(5), CV::from_u64(1000)}), CV::none()});
    MarshalPlan first = plan::resolve_module(*m, v, InternState(), nullptr);
    auto entries = key::order_frozenset_members_with_plan(m->constants[0].elements(), v, first);
    bool thousand_first = entries[0].member->as_small_int() == 1000;
    EXPECT_EQ(thousand_first, v == PythonVersion::Py312) << version_text(v);
  }
  // 3.12, {'ab', 'a b'} where 'a b' is used nowhere else: 'a b' unflagged sorts first.
  auto m = module({frozenset({str("ab"), str("a b")}), CV::none()});
  MarshalPlan first = plan::resolve_module(*m, PythonVersion::Py312, InternState(), nullptr);
  auto entries = key::order_frozenset_members_with_plan(m->constants[0].elements(), PythonVersion::Py312, first);
  EXPECT_EQ(hex(entries[0].key), "7a 03 61 20 62 ");
  EXPECT_EQ(entries[1].member->text(), "ab");
}

}  // namespace
}  // namespace tulo::marshal
