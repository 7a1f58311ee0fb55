// Encoding and decoding of real layer-200 objects, flags, accessors, dumps and malformed input.
#include <functional>

#include <gtest/gtest.h>

#include "tl/gzip.h"
#include "tl/names.h"
#include "tl/sample_objects.h"
#include "tl/test_support.h"
#include "tl/tl.h"

namespace qp::tl {
namespace {

using testing::FromHex;
using testing::ToHex;

// A failed encoding is recorded without ending the test, and the caller goes on with empty bytes.
// GoogleTest evaluates the streamed text only when the check fails, so error() is not asked of a
// successful result.
Bytes MustEncode(const Object& o) {
  Result<Bytes> b = Encode(o);
  EXPECT_TRUE(b) << b.error().text;
  return b ? *b : Bytes();
}

// Returns nullptr both when decoding fails and when the value is not an object; the second case
// records no failure here. Callers therefore assert the pointer before they read fields through
// it.
ObjectPtr MustDecode(BytesView b, std::string_view type = "Object") {
  Result<Value> v = Decode(b, type);
  EXPECT_TRUE(v) << v.error().text;
  if (!v || !v->AsObject()) return nullptr;
  return *v->AsObject();
}

TEST(TlCodec, RealObjectsRoundTrip) {
  struct Case {
    // The type the decoder is told to expect, which can be wider than the constructor: the slice
    // below goes in as messages.Dialogs and comes back as messages.dialogsSlice.
    const char* type;
    Object obj;
  } cases[] = {
      {"User", samples::User(4)},
      {"Message", samples::Message(1, Object(tl::names::kPeerUser).Set(tl::fields::kUserId, int64_t{7}))},
      {"Message", samples::Message(2, Object(tl::names::kPeerChannel).Set(tl::fields::kChannelId, int64_t{9}))},
      {"Dialog", samples::Dialog(1, Object(tl::names::kPeerUser).Set(tl::fields::kUserId, int64_t{7}))},
      {"Config", samples::Config()},
      {"messages.Dialogs", samples::DialogsSlice(6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.obj.Name());
    Bytes wire = MustEncode(c.obj);
    ObjectPtr back = MustDecode(wire, c.type);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Name(), c.obj.Name());
    // Comparing hex instead of objects covers every field at once: the second encoding works only
    // from what was decoded, so a field lost or changed on the way alters the bytes.
    EXPECT_EQ(ToHex(MustEncode(*back)), ToHex(wire));
  }
}

TEST(TlCodec, DecodedFieldsReadBack) {
  ObjectPtr slice = MustDecode(MustEncode(samples::DialogsSlice(4)), "messages.Dialogs");
  ASSERT_TRUE(slice);
  EXPECT_EQ(slice->TypeName(), "messages.dialogsSlice");
  // The count is a field of its own, not derived from the vectors: this slice, built with 4, says
  // 12 and carries two users.
  EXPECT_EQ(slice->Int(tl::fields::kCount), 12);
  // Fatal on a mismatch, because the next line indexes element 0.
  ASSERT_EQ(slice->Vec(tl::fields::kUsers).size(), 2u);
  ObjectPtr user = *slice->Vec(tl::fields::kUsers)[0].AsObject();
  EXPECT_EQ(user->Long(tl::fields::kId), 1000000000);
  EXPECT_EQ(user->Str(tl::fields::kFirstName), "Firstname 0");
  EXPECT_TRUE(user->Bool(tl::fields::kContact));
  EXPECT_TRUE(user->Bool(tl::fields::kCloseFriend));   // flags2
  EXPECT_FALSE(user->Bool(tl::fields::kBot));
  // A `true` field has no value on the wire, only its bit, so an unset one is both false and
  // absent.
  EXPECT_FALSE(user->Has(tl::fields::kBot));
  EXPECT_TRUE(user->Has(tl::fields::kUsername));
  EXPECT_FALSE(user->Has(tl::fields::kEmojiStatus));
  // Absent optional fields read as empty: a null pointer for an object, a vector of size 0 for a
  // list. Has is what tells absent from empty.
  EXPECT_EQ(user->Obj(tl::fields::kEmojiStatus), nullptr);
  EXPECT_EQ(user->Obj(tl::fields::kStatus)->Int(tl::fields::kExpires), 1735689600);
  EXPECT_EQ(user->Vec(tl::fields::kRestrictionReason).size(), 0u);
  // Reading a name the constructor lacks is harmless and gives an empty result, whereas setting
  // one makes the encoding fail, as EncodeErrors shows.
  EXPECT_EQ(user->Str("no_such_field"), "");
  EXPECT_EQ(user->Get("no_such_field"), nullptr);
  ObjectPtr msg = *slice->Vec(tl::fields::kMessages)[1].AsObject();
  EXPECT_EQ(msg->Obj(tl::fields::kMedia)->Obj(tl::fields::kPhoto)->Vec(tl::fields::kSizes).size(), 3u);
  EXPECT_EQ(msg->Int(tl::fields::kViews), 10);
  EXPECT_EQ(msg->Int(tl::fields::kForwards), 1);
}

// Sets current_algo but neither has_password nor srp_B, which hang on the same bit 2, so
// FlagsWords can see what the codec makes of the two when only their neighbour was given.
Object Password() {
  return Object(tl::names::kAccountPassword)
      .Set(tl::fields::kCurrentAlgo, Object(tl::names::kPasswordKdfAlgoUnknown))
      .Set(tl::fields::kNewAlgo, Object(tl::names::kPasswordKdfAlgoUnknown))
      .Set(tl::fields::kNewSecureAlgo, Object(tl::names::kSecurePasswordKdfAlgoUnknown));
}

// Flags words are computed from the fields that were set. For example, close_friend and
// stories_max_id give flags2 = 4 + 32 = 36 and leave flags at 0, while token alone gives flags = 1
// << 8 = 256. Numeric fields left out, such as the user_id of the dialog's peer, are written as
// zero; required objects must be given, hence peer and notify_settings in the last case.
TEST(TlCodec, FlagsWords) {
  struct Case {
    const char* name;
    Object obj;
    std::vector<std::pair<const char*, uint32_t>> words;  // flags word -> expected value
  } cases[] = {
      // A `true` field set to false contributes nothing.
      {"true flags", Object(tl::names::kUser).Set(tl::fields::kSelf, true).Set(tl::fields::kBot, false).Set(tl::fields::kId, int64_t{1}), {{"flags", 1u << 10}, {"flags2", 0}}},
      {"flags2 only", Object(tl::names::kUser).Set(tl::fields::kCloseFriend, true).Set(tl::fields::kStoriesMaxId, 3).Set(tl::fields::kId, int64_t{1}), {{"flags", 0}, {"flags2", 1u << 2 | 1u << 5}}},
      // Several fields on one bit: any of them sets it.
      {"shared bit, one field", Object(tl::names::kCodeSettings).Set(tl::fields::kToken, "t"), {{"flags", 1u << 8}}},
      {"shared bit, true and value", Password(), {{"flags", 1u << 2}}},
      {"no optional field", Object(tl::names::kDialog).Set(tl::fields::kPeer, Object(tl::names::kPeerUser)).Set(tl::fields::kNotifySettings, Object(tl::names::kPeerNotifySettings)), {{"flags", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectPtr back = MustDecode(MustEncode(c.obj));
    ASSERT_TRUE(back);
    // The word is read as a signed int; the cast compares it as a bit mask with the unsigned
    // expectation.
    for (auto& [word, value] : c.words) EXPECT_EQ(static_cast<uint32_t>(back->Int(word)), value) << word;
  }
  // The other field on a shared bit is written with its zero value.
  ObjectPtr cs = MustDecode(MustEncode(Object(tl::names::kCodeSettings).Set(tl::fields::kToken, "t")));
  // A decoder that sees bit 8 reads both token and app_sandbox, so the encoder has to write both
  // even when just one was set; otherwise the reader would run out of step with the bytes.
  ASSERT_TRUE(cs && cs->Has(tl::fields::kAppSandbox));
  EXPECT_FALSE(cs->Bool(tl::fields::kAppSandbox));
  // A bit that governs a `true` field and a value shows the `true` field as set.
  ObjectPtr pw = MustDecode(MustEncode(Password()));
  ASSERT_TRUE(pw);
  EXPECT_TRUE(pw->Bool(tl::fields::kHasPassword));
  EXPECT_EQ(pw->Str(tl::fields::kSrpB), "");
  // Flags words cannot be forced by hand.
  EXPECT_EQ(ToHex(MustEncode(Object(tl::names::kCodeSettings).Set(tl::fields::kFlags, 0x3ff))), "783d25ad00000000");
}

// The case of the type name decides the form. "Vector<int>" starts with the constructor id
// 15c4b51c, then the count 2 and the elements; "vector<int>" starts directly with the count.
// Likewise "future_salt" is 4 + 4 + 8 = 16 bytes without an id, and an int256 is its 32 bytes
// without a length prefix.
TEST(TlCodec, EncodeAsBareAndBoxed) {
  struct Case {
    Value value;
    const char* type;
    const char* hex;
  } cases[] = {
      {Vector{int32_t{1}, int32_t{2}}, "Vector<int>", "15c4b51c020000000100000002000000"},
      {Vector{int32_t{1}}, "vector<int>", "0100000001000000"},
      {Object(tl::names::kFutureSalt).Set(tl::fields::kValidSince, 1).Set(tl::fields::kValidUntil, 2).Set(tl::fields::kSalt, int64_t{3}), "future_salt",
       "01000000020000000300000000000000"},
      {Object(tl::names::kInputUserSelf), "InputUser", "3fb1c1f7"},
      {Bytes(32, '\x11'), "int256", "1111111111111111111111111111111111111111111111111111111111111111"},
      // A serialized request passed as bytes stands for itself in a !X field.
      {Object(tl::names::kInvokeWithoutUpdates).Set(tl::fields::kQuery, Bytes(FromHex("6b18f9c4"))), "Object", "b75994bf6b18f9c4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Result<Bytes> b = EncodeAs(c.value, c.type);
    ASSERT_TRUE(b) << b.error().text;
    EXPECT_EQ(ToHex(*b), c.hex);
  }
}

// Errors name the constructor and the field, and for vectors the index too: "users.getUsers.id:
// [1]" points at the second element. A missing object is an error, unlike a missing number, since
// there is no zero value to write for it.
TEST(TlCodec, EncodeErrors) {
  struct Case {
    const char* name;
    // Held as a function so that the encoding runs inside the loop, under the trace with the
    // case's name.
    std::function<Result<Bytes>()> encode;
    // A part of the message that must appear; the check searches for it, so context around it may
    // change freely.
    const char* error;
  } cases[] = {
      {"unknown name", [] { return Encode(Object("noSuchConstructor")); }, "unknown TL name \"noSuchConstructor\""},
      {"unknown field", [] { return Encode(Object("inputPeerUser").Set("userid", int64_t{1})); }, "inputPeerUser has no field \"userid\""},
      {"wrong value type", [] { return Encode(Object(tl::names::kInputPeerUser).Set(tl::fields::kUserId, "1")); }, "inputPeerUser.user_id: expected long, got bytes"},
      {"int out of range", [] { return Encode(Object(tl::names::kInputPeerChat).Set(tl::fields::kChatId, 1.5)); }, "inputPeerChat.chat_id: expected long, got double"},
      {"object of another type", [] { return Encode(Object(tl::names::kMessagesGetHistory).Set(tl::fields::kPeer, Object(tl::names::kInputUserSelf))); },
       "messages.getHistory.peer: expected InputPeer, got inputUserSelf"},
      {"missing object", [] { return Encode(Object(tl::names::kMessagesGetHistory)); }, "messages.getHistory.peer: missing value of type InputPeer"},
      {"int128 length", [] { return Encode(Object(tl::names::kReqPqMulti).Set(tl::fields::kNonce, Bytes(15, 'n'))); }, "req_pq_multi.nonce: int128 needs 16 bytes, got 15"},
      {"nested error path", [] { return Encode(Object(tl::names::kUsersGetUsers).Set(tl::fields::kId, Vector{Object(tl::names::kInputUserSelf), Object(tl::names::kInputPeerSelf)})); },
       "users.getUsers.id: [1]: expected InputUser, got inputPeerSelf"},
      {"unboxed element", [] { return EncodeAs(Object(tl::names::kMtprotoMessage), "Object"); }, "mtproto.message has no boxed form"},
      {"raw request not words", [] { return EncodeAs(Object(tl::names::kInvokeWithoutUpdates).Set(tl::fields::kQuery, "abc"), "Object"); },
       "invokeWithoutUpdates.query: a serialized object must be a positive multiple of 4 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Bytes> r = c.encode();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find(c.error), std::string::npos) << r.error().text;
  }
  // A TL string's long form has a 3-byte length, at most 16777215. This one is 16777216 bytes, the
  // first size that does not fit.
  Result<Bytes> big = EncodeAs(Bytes(1u << 24, 'a'), "bytes");
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().text.find("too long"), std::string::npos);
}

TEST(TlCodec, TypeNameAndDump) {
  // After the id come flags 6, that is bits 1 and 2 for next_type and timeout, then the type with
  // length 5. The hash is a length byte 0x12 = 18, 18 characters and one zero of padding, 20 bytes
  // in all. The last word, 3c000000, is the timeout of 60, little-endian.
  ObjectPtr sent = MustDecode(FromHex("0225005e060000008659bb3d0500000012616263646566303132333435363738396162008c15a3723c000000"),
                              "auth.SentCode");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->TypeName(), "auth.sentCode");
  EXPECT_EQ(sent->Obj(tl::fields::kType)->TypeName(), "auth.sentCodeTypeApp");
  EXPECT_EQ(sent->Dump(),
            "auth.sentCode{flags:6 type:auth.sentCodeTypeApp{length:5} phone_code_hash:\"abcdef0123456789ab\" "
            "next_type:auth.codeTypeSms{} timeout:60}");
  // Bytes that are not printable text dump as hex, unlike the quoted hash above.
  Value list = Vector{Object(tl::names::kUserEmpty).Set(tl::fields::kId, int64_t{5}), Bytes("\x01\xff"), 2.5, true};
  EXPECT_EQ(list.Dump(), "[userEmpty{id:5} 0x01ff 2.5 true]");
  EXPECT_EQ(Object().TypeName(), "");
}

// Every prefix of a valid encoding is rejected, never read past.
TEST(TlDecode, EveryTruncationFails) {
  Bytes wire = MustEncode(samples::DialogsSlice(2));
  // Starts at the empty prefix and stops one byte short of the whole encoding, which is the one
  // length that must decode.
  for (size_t n = 0; n < wire.size(); ++n) {
    Result<Value> v = Decode(BytesView(wire).substr(0, n), "messages.Dialogs");
    ASSERT_FALSE(v) << "prefix of " << n << " bytes decoded";
  }
}

// Builds from the inside out: jsonNull is wrapped in an array `depth` times. If the encoding fails
// the result is empty, which satisfies neither use in MalformedInput: the deep case would report
// truncated input instead of the nesting limit, and the shallow one would not decode.
Bytes NestedJsonArrays(int depth) {
  Value v = Object(tl::names::kJsonNull);
  for (int i = 0; i < depth; ++i) v = Object(tl::names::kJsonArray).Set(tl::fields::kValue, Vector{v});
  Result<Bytes> b = EncodeAs(v, "JSONValue");
  return b ? *b : Bytes();
}

// Counts and lengths are checked against the bytes at hand before they are believed. Two longs
// need 16 bytes, so a count of 2 with 8 bytes left is refused, and fe000100 announces 0x000100 =
// 256 bytes where three follow. The cut gzip case holds 8 of the 10 header bytes; the gzip of
// nothing inflates well, but leaves no constructor id to read.
TEST(TlDecode, MalformedInput) {
  struct Case {
    const char* name;
    Bytes data;
    const char* type;
    const char* error;
  } cases[] = {
      {"empty", "", "Object", "truncated input"},
      {"unknown constructor", FromHex("78563412"), "Object", "unknown constructor id 0x12345678"},
      {"constructor of another type", FromHex("3fb1c1f7"), "InputPeer", "unexpected inputUserSelf where InputPeer is expected"},
      {"function where a constructor is expected", FromHex("6b18f9c4"), "Config", "unexpected help.getConfig where Config is expected"},
      {"not a Bool", FromHex("3fb1c1f7"), "Bool", "unexpected inputUserSelf where Bool is expected"},
      {"not a vector", FromHex("3fb1c1f700000000"), "Vector<long>", "unexpected inputUserSelf"},
      {"string beyond input", FromHex("fe000100616263"), "string", "string of 256 bytes beyond end of input"},
      {"bad length marker", FromHex("ff000000"), "bytes", "bad string length marker"},
      {"absurd vector count", FromHex("15c4b51cffffff7f"), "Vector<long>", "vector count 2147483647 exceeds the input"},
      {"negative vector count", FromHex("15c4b51cffffffff"), "Vector<int>", "vector count -1 exceeds the input"},
      {"count beyond element sizes", FromHex("15c4b51c020000000100000002000000"), "Vector<long>", "vector count 2 exceeds"},
      {"trailing bytes", FromHex("3fb1c1f700000000"), "InputUser", "4 bytes left over"},
      {"nesting too deep", NestedJsonArrays(70), "JSONValue", "nesting deeper than 64 levels"},
      {"cut gzip stream", FromHex("a1cf7230081f8b080000000000000000"), "Object", "gzip_packed: gzip: truncated data"},
      {"corrupt gzip stream", FromHex("a1cf72300e1f8b0800000000000003ffffffff00"), "Object", "gzip_packed: gzip: corrupt data"},
      {"gzip of nothing", FromHex("a1cf7230141f8b080000000000000303000000000000000000000000"), "Object",
       "gzip_packed: truncated input"},
      {"unknown type name", FromHex("3fb1c1f7"), "NoSuchType", "unknown type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Value> v = Decode(c.data, c.type);
    // If the input decodes after all, the dump shows what it was taken for.
    ASSERT_FALSE(v) << v->Dump();
    EXPECT_NE(v.error().text.find(c.error), std::string::npos) << v.error().text;
  }
  // Within the limit the same nesting decodes.
  EXPECT_TRUE(Decode(NestedJsonArrays(30), "JSONValue"));
}

TEST(TlDecode, GzipOutputIsCapped) {
  // nearestDc packed by the vectors' compressor: 16 bytes unpacked.
  Bytes packed = FromHex("1f8b08000000000002032b1597ea63727165606260606001620063d2904710000000");
  Result<Bytes> ok = Gunzip(packed, 16);
  ASSERT_TRUE(ok) << ok.error().text;
  // The cap is inclusive: 16 bytes pass a cap of 16 and fail one of 15.
  EXPECT_EQ(ok->size(), 16u);
  Result<Bytes> capped = Gunzip(packed, 15);
  ASSERT_FALSE(capped);
  EXPECT_NE(capped.error().text.find("exceeds 15 bytes"), std::string::npos) << capped.error().text;

  Bytes msg = MustEncode(Object(tl::names::kGzipPacked).Set(tl::fields::kPackedData, packed));
  // The same cap reaches Gunzip through the decoder: gzip_packed stands where a NearestDc is
  // expected, and its 16 unpacked bytes exceed 10.
  DecodeLimits tight;
  tight.maxInflated = 10;
  Result<Value> v = Decode(msg, "NearestDc", nullptr, tight);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().text.find("exceeds 10 bytes"), std::string::npos) << v.error().text;
}

// What a decoded value may take in memory is bounded; past the limit the whole value fails
// with one clear error, wherever the decoder was.
TEST(TlDecode, DecodedSizeIsBounded) {
  // Writes a boxed vector of n elements. With an elementId each element is just that id, an object
  // without fields, and elementBytes is not used; with 0 each element is elementBytes of filler.
  // The byte string case asks for one element of 0 bytes, which leaves only the header, and
  // appends its own string.
  auto vector = [](uint32_t elementId, int n, int elementBytes) {
    Writer w;
    w.UInt(0x1cb5c415);
    w.Int(n);
    for (int i = 0; i < n; ++i) {
      if (elementId) {
        w.UInt(elementId);
      } else {
        w.Raw(Bytes(static_cast<size_t>(elementBytes), 'x'));
      }
    }
    return w.Take();
  };
  // A contact list far longer than Telegram's, of users with photo, status and usernames.
  Vector users;
  for (int i = 0; i < 10000; ++i) users.push_back(Value(samples::User(i)));
  Result<Bytes> contacts = EncodeAs(Value(std::move(users)), "Vector<User>");
  ASSERT_TRUE(contacts) << contacts.error().text;

  constexpr uint32_t kInputUserSelf = 0xf7c1b13f;
  struct Case {
    const char* name;
    Bytes data;
    const char* type;
    // Limits the decoded value, not the input: 100000 longs are 800000 bytes on the wire, below 1
    // MiB = 1048576, and still go beyond it once decoded.
    size_t limit;
    const char* error;  // nullptr: decodes
  } cases[] = {
      {"longs within", vector(0, 1000, 8), "Vector<long>", 1u << 20, nullptr},
      {"longs beyond", vector(0, 100000, 8), "Vector<long>", 1u << 20,
       "decode Vector<long>: decoded value exceeds 1 MiB"},
      {"empty objects beyond", vector(kInputUserSelf, 100000, 4), "Vector<InputUser>", 1u << 20,
       "decode Vector<InputUser>: decoded value exceeds 1 MiB"},
      {"byte strings count", vector(0, 1, 0) + Bytes("\xfe\x00\x00\x20", 4) + Bytes(2u << 20, 'b'),
       "Vector<bytes>", 1u << 20, "decode Vector<bytes>: decoded value exceeds 1 MiB"},
      {"ten thousand users within the default", *contacts, "Vector<User>", DecodeLimits().maxDecoded, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeLimits limits;
    limits.maxDecoded = c.limit;
    Result<Value> v = Decode(c.data, c.type, nullptr, limits);
    // These cases have no text to compare, so they must not reach the checks below.
    if (!c.error) {
      EXPECT_TRUE(v) << v.error().text;
      continue;
    }
    ASSERT_FALSE(v);
    // Compared whole, unlike in the other tables: the message must carry no element index or field
    // path.
    EXPECT_EQ(v.error().text, c.error);
  }
}

// Passing a pointer for the consumed length lets Decode stop after one value. Without it, leftover
// bytes are an error, as the trailing bytes case in MalformedInput shows.
TEST(TlDecode, ConsumedReportsTheValueLength) {
  Bytes two = FromHex("3fb1c1f7") + FromHex("cf8688b9");
  size_t used = 0;
  Result<Value> first = Decode(two, "InputUser", &used);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(used, 4u);
  // The view is cut with the old value of `used` before the call overwrites it.
  Result<ObjectPtr> o = DecodeObject(BytesView(two).substr(used), &used);
  ASSERT_TRUE(o);
  EXPECT_EQ((*o)->Name(), "inputUserEmpty");
}

TEST(TlPrimitives, ReaderRejectsShortInput) {
  Bytes data = FromHex("0100000002");
  Reader r(data);
  EXPECT_EQ(*r.Int(), 1);
  EXPECT_FALSE(r.Int());
  EXPECT_FALSE(r.Long());
  // The failed reads took nothing: after the first int, one of the five bytes is still there.
  EXPECT_EQ(r.Remaining(), 1u);
  Bytes str = FromHex("0561626364650000");
  Reader s(str);
  EXPECT_EQ(*s.String(), "abcde");
  // Reading a string also consumes its padding: 1 length byte and 5 characters make 6, rounded up
  // to 8.
  EXPECT_EQ(s.Remaining(), 0u);
  Bytes cut = FromHex("05616263");
  Reader c(cut);
  EXPECT_FALSE(c.String());
}

}  // namespace
}  // namespace qp::tl
