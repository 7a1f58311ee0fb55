// Known-answer vectors: every case of tl.json is built with the codec, encoded to the exact bytes
// and decoded back; the gzip cases unpack to the given bytes.
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "tl/gzip.h"
#include "tl/names.h"
#include "tl/test_support.h"
#include "tl/tl.h"

namespace qp::tl {
namespace {

using testing::FromHex;
using testing::LoadVectors;
using testing::ToHex;

using O = Object;

// The one type string goes to both EncodeAs and Decode, so the two directions are held to the same
// type. It may be "Object", a boxed type such as "InputPeer", a bare one such as "int", or a
// vector such as "Vector<long>".
struct Built {
  std::string type;  // type to encode/decode the case as
  Value value;
};

// Returns the fields shared by the initConnection cases, without query, proxy and params. The
// caller has to add query; proxy and params are optional, and setting them is what changes the
// flags.
Object InitConnection() {
  return O("initConnection")
      .Set(tl::fields::kApiId, 123456)
      .Set(tl::fields::kDeviceModel, "PC 64bit")
      .Set(tl::fields::kSystemVersion, "Linux 6.1")
      .Set(tl::fields::kAppVersion, "1.0.0")
      .Set(tl::fields::kSystemLangCode, "en")
      .Set(tl::fields::kLangPack, "")
      .Set(tl::fields::kLangCode, "en");
}

// The braces make both numbers 64-bit values. A plain 123456789 would be an int, which is the form
// used for 32-bit fields such as limit.
Object InputPeerUser() {
  return O("inputPeerUser").Set(tl::fields::kUserId, int64_t{123456789}).Set(tl::fields::kAccessHash, int64_t{-1234567890123456789});
}

// The int64_t parameter widens small literals as well, so Longs({1, -1}) holds two 64-bit values
// rather than two ints.
Vector Longs(std::initializer_list<int64_t> xs) {
  Vector v;
  for (int64_t x : xs) v.emplace_back(x);
  return v;
}

// One builder per case name of tl.json (the "base" byte-string cases are generated from "value").
const std::map<std::string, std::function<Built()>>& Builders() {
  // Built at the first call and kept, so iterators from separate Builders() calls belong to the
  // same map and may be compared. The keys must equal the names in tl.json to the letter; of two
  // equal keys std::map would keep the first and drop the other silently. The lambdas run only on
  // lookup, so a case gets a fresh value.
  static const std::map<std::string, std::function<Built()>> m = {
      {"inputPeerUser", [] { return Built{"InputPeer", InputPeerUser()}; }},
      {"inputUserSelf", [] { return Built{"InputUser", O("inputUserSelf")}; }},
      {"users.getUsers", [] { return Built{"Object", O("users.getUsers").Set(tl::fields::kId, Vector{O("inputUserSelf")})}; }},
      {"help.getConfig", [] { return Built{"Object", O("help.getConfig")}; }},
      {"invokeWithoutUpdates(help.getConfig)",
       [] { return Built{"Object", O("invokeWithoutUpdates").Set(tl::fields::kQuery, O("help.getConfig"))}; }},
      {"invokeWithLayer(200, help.getConfig)",
       [] { return Built{"Object", O("invokeWithLayer").Set(tl::fields::kLayer, 200).Set(tl::fields::kQuery, O("help.getConfig"))}; }},
      {"initConnection(help.getConfig)",
       [] { return Built{"Object", InitConnection().Set(tl::fields::kQuery, O("help.getConfig"))}; }},
      {"invokeWithLayer(200, initConnection(help.getConfig))",
       [] {
         // Both wrappers use the key query, but on different objects: the outer one holds
         // initConnection, whose own query holds help.getConfig.
         return Built{"Object", O("invokeWithLayer").Set(tl::fields::kLayer, 200).Set(tl::fields::kQuery, InitConnection().Set(tl::fields::kQuery, O("help.getConfig")))};
       }},
      {"invokeWithLayer(200, initConnection(invokeWithoutUpdates(help.getConfig)))",
       [] {
         Object inner = O("invokeWithoutUpdates").Set(tl::fields::kQuery, O("help.getConfig"));
         return Built{"Object", O("invokeWithLayer").Set(tl::fields::kLayer, 200).Set(tl::fields::kQuery, InitConnection().Set(tl::fields::kQuery, inner))};
       }},
      // Fields left unset are sent as zero.
      {"messages.getHistory",
       [] { return Built{"Object", O("messages.getHistory").Set(tl::fields::kPeer, InputPeerUser()).Set(tl::fields::kLimit, 20)}; }},
      {"messages.getHistory (non-zero fields)",
       [] {
         // Every field has a different value, so two fields written in the wrong order change the
         // bytes. The negative numbers check the sign: add_offset -10 travels as f6 ff ff ff, and
         // the hash is the bit pattern 0xaaaaaaaaaaaaaaaa.
         return Built{"Object", O("messages.getHistory")
                                    .Set(tl::fields::kPeer, O("inputPeerSelf"))
                                    .Set(tl::fields::kOffsetId, 4242)
                                    .Set(tl::fields::kOffsetDate, 1735689600)
                                    .Set(tl::fields::kAddOffset, -10)
                                    .Set(tl::fields::kLimit, 100)
                                    .Set(tl::fields::kMaxId, 5000)
                                    .Set(tl::fields::kMinId, 1)
                                    .Set(tl::fields::kHash, int64_t{-6148914691236517206})};
       }},
      {"auth.signIn with phone_code (flags.0 set)",
       [] {
         // No builder sets a flags field; the encoder has to derive it from the optional fields
         // that are present. Here phone_code turns on bit 0 and adds 8 bytes: one length byte,
         // five characters and two of padding.
         return Built{"Object", O("auth.signIn")
                                    .Set(tl::fields::kPhoneNumber, "+15550001234")
                                    .Set(tl::fields::kPhoneCodeHash, "0123456789abcdef00")
                                    .Set(tl::fields::kPhoneCode, "12345")};
       }},
      {"auth.signIn without phone_code (flags 0)",
       [] {
         // With phone_code unset the flags word is still sent, as 0, and the string is left out
         // altogether rather than sent empty.
         return Built{"Object", O("auth.signIn").Set(tl::fields::kPhoneNumber, "+15550001234").Set(tl::fields::kPhoneCodeHash, "0123456789abcdef00")};
       }},
      {"codeSettings empty", [] { return Built{"CodeSettings", O("codeSettings")}; }},
      {"codeSettings with true flags and shared bit 8",
       [] {
         // The true flags add nothing to the bytes beyond their bit in flags. app_sandbox is a
         // Bool instead, so false is a value that must be sent, not the same as leaving it unset.
         // It shares bit 8 with token, so the two are set together.
         return Built{"CodeSettings", O("codeSettings")
                                          .Set(tl::fields::kCurrentNumber, true)
                                          .Set(tl::fields::kAllowAppHash, true)
                                          .Set(tl::fields::kAllowFlashcall, true)
                                          .Set(tl::fields::kAllowMissedCall, true)
                                          .Set(tl::fields::kAllowFirebase, true)
                                          .Set(tl::fields::kUnknownNumber, true)
                                          .Set(tl::fields::kLogoutTokens, Vector{Bytes("\x01\x02"), Bytes("\x03")})
                                          .Set(tl::fields::kToken, "tok")
                                          .Set(tl::fields::kAppSandbox, false)};
       }},
      {"auth.sendCode",
       [] {
         // The empty codeSettings still takes 8 bytes, its constructor ID and a zero flags word.
         // The 32-character api_hash takes 36: a length byte, the text and three bytes of padding.
         return Built{"Object", O("auth.sendCode")
                                    .Set(tl::fields::kPhoneNumber, "+15550001234")
                                    .Set(tl::fields::kApiId, 123456)
                                    .Set(tl::fields::kApiHash, "0123456789abcdef0123456789abcdef")
                                    .Set(tl::fields::kSettings, O("codeSettings"))};
       }},
      {"initConnection with proxy (flags.0) and params (flags.1)",
       [] {
         // An empty vector counts as present: params is sent, and its flag set, although the JSON
         // object has no members.
         return Built{"Object", InitConnection()
                                    .Set(tl::fields::kProxy, O("inputClientProxy").Set(tl::fields::kAddress, "1.2.3.4").Set(tl::fields::kPort, 443))
                                    .Set(tl::fields::kParams, O("jsonObject").Set(tl::fields::kValue, Vector{}))
                                    .Set(tl::fields::kQuery, O("help.getConfig"))};
       }},
      {"auth.sentCode (server answer, flags.1 and flags.2)",
       [] {
         // next_type and timeout set bits 1 and 2, which makes the flags word 2 + 4 = 6. A client
         // only receives this object, but encoding it as well checks the schema in both
         // directions.
         return Built{"auth.SentCode", O("auth.sentCode")
                                           .Set(tl::fields::kType, O("auth.sentCodeTypeApp").Set(tl::fields::kLength, 5))
                                           .Set(tl::fields::kPhoneCodeHash, "abcdef0123456789ab")
                                           .Set(tl::fields::kNextType, O("auth.codeTypeSms"))
                                           .Set(tl::fields::kTimeout, 60)};
       }},
      {"auth.authorizationSignUpRequired (server answer)",
       [] { return Built{"auth.Authorization", O("auth.authorizationSignUpRequired")}; }},
      {"auth.exportAuthorization", [] { return Built{"Object", O("auth.exportAuthorization").Set(tl::fields::kDcId, 4)}; }},
      {"auth.importAuthorization",
       [] {
         // The type of a field depends on its constructor, not on its key: id is a long here and a
         // vector in users.getUsers. The bytes are given in hex because they begin with a zero
         // byte, which would end a C string.
         return Built{"Object", O("auth.importAuthorization").Set(tl::fields::kId, int64_t{123456789}).Set(tl::fields::kBytes, FromHex("00112233445566778899"))};
       }},
      {"account.getPassword", [] { return Built{"Object", O("account.getPassword")}; }},
      {"Vector<long>",
       [] {
         // The values cover both signs, 2^62 and the smallest long. 1234605616436508552 is
         // 0x1122334455667788, whose bytes all differ, so it shows the little-endian order: 88 77
         // 66 55 44 33 22 11.
         return Built{"Vector<long>", Longs({1, -1, 4611686018427387904, 1234605616436508552, INT64_MIN})};
       }},
      {"int -2", [] { return Built{"int", int32_t{-2}}; }},
      {"int 0x7fffffff", [] { return Built{"int", int32_t{2147483647}}; }},
      {"long -2", [] { return Built{"long", int64_t{-2}}; }},
      {"double 1.5", [] { return Built{"double", 1.5}; }},
      {"double -0.1", [] { return Built{"double", -0.1}; }},
      {"Bool true", [] { return Built{"Bool", true}; }},
      {"Bool false", [] { return Built{"Bool", false}; }},
      {"int128", [] { return Built{"int128", FromHex("e05eac9f6d290368953a76d5f8663679")}; }},
      {"msgs_ack",
       [] { return Built{"MsgsAck", O("msgs_ack").Set(tl::fields::kMsgIds, Longs({7454730068007321857, 7454730068007322117}))}; }},
      {"ping", [] { return Built{"Object", O("ping").Set(tl::fields::kPingId, int64_t{-7378697629483820647})}; }},
      {"ping_delay_disconnect",
       [] { return Built{"Object", O("ping_delay_disconnect").Set(tl::fields::kPingId, int64_t{1}).Set(tl::fields::kDisconnectDelay, 75)}; }},
      {"pong",
       [] { return Built{"Pong", O("pong").Set(tl::fields::kMsgId, int64_t{7454730068007321857}).Set(tl::fields::kPingId, int64_t{1})}; }},
      {"new_session_created",
       [] {
         // Three longs follow one another, so they get unlike values that reveal a swap; the salt
         // is 0x0123456789abcdef.
         return Built{"NewSession", O("new_session_created")
                                        .Set(tl::fields::kFirstMsgId, int64_t{7454730068007321857})
                                        .Set(tl::fields::kUniqueId, int64_t{-2})
                                        .Set(tl::fields::kServerSalt, int64_t{81985529216486895})};
       }},
      {"bad_server_salt",
       [] {
         // BadMsgNotification has two constructors, this one and bad_msg_notification, and the
         // decoder tells them apart by the constructor ID. This one takes 28 bytes, the other 20,
         // as it has no new_server_salt.
         return Built{"BadMsgNotification", O("bad_server_salt")
                                                .Set(tl::fields::kBadMsgId, int64_t{7454730068007321857})
                                                .Set(tl::fields::kBadMsgSeqno, 3)
                                                .Set(tl::fields::kErrorCode, 48)
                                                .Set(tl::fields::kNewServerSalt, int64_t{-3})};
       }},
      {"bad_msg_notification",
       [] {
         return Built{"BadMsgNotification", O("bad_msg_notification")
                                                .Set(tl::fields::kBadMsgId, int64_t{7454730068007321857})
                                                .Set(tl::fields::kBadMsgSeqno, 5)
                                                .Set(tl::fields::kErrorCode, 16)};
       }},
      {"msg_detailed_info",
       [] {
         // bytes is an int here, a length, whereas auth.importAuthorization uses the same key for
         // a byte string.
         return Built{"MsgDetailedInfo", O("msg_detailed_info")
                                             .Set(tl::fields::kMsgId, int64_t{7454730068007321857})
                                             .Set(tl::fields::kAnswerMsgId, int64_t{7454730068007322117})
                                             .Set(tl::fields::kBytes, 1234)
                                             .Set(tl::fields::kStatus, 0)};
       }},
      {"msg_resend_req",
       [] { return Built{"MsgResendReq", O("msg_resend_req").Set(tl::fields::kMsgIds, Longs({7454730068007321857, 7454730068007322117}))}; }},
      {"msgs_state_req",
       [] { return Built{"MsgsStateReq", O("msgs_state_req").Set(tl::fields::kMsgIds, Longs({7454730068007321857, 7454730068007322117}))}; }},
      {"msgs_state_info",
       [] {
         // info is a byte string, not a number or text: 04 01 is sent as 02 04 01 00, with its
         // length first and one byte of padding.
         return Built{"MsgsStateInfo", O("msgs_state_info").Set(tl::fields::kReqMsgId, int64_t{7454730068007321857}).Set(tl::fields::kInfo, FromHex("0401"))};
       }},
      {"get_future_salts", [] { return Built{"Object", O("get_future_salts").Set(tl::fields::kNum, 2)}; }},
      {"future_salts (bare vector of bare future_salt)",
       [] {
         // The two periods join without a gap, each 0x708 = 1800 seconds long. The value of now
         // below, 1735689700, lies 100 seconds into the first.
         Vector salts{O("future_salt").Set(tl::fields::kValidSince, 0x67748580).Set(tl::fields::kValidUntil, 0x67748c88).Set(tl::fields::kSalt, int64_t{11}),
                      O("future_salt").Set(tl::fields::kValidSince, 0x67748c88).Set(tl::fields::kValidUntil, 0x67749390).Set(tl::fields::kSalt, int64_t{-12})};
         // Neither the vector nor its items carry a constructor ID, only the count does: 4 + 8 + 4
         // + 4 bytes, then 16 for each salt, 52 in all.
         return Built{"FutureSalts", O("future_salts").Set(tl::fields::kReqMsgId, int64_t{7454730068007321857}).Set(tl::fields::kNow, 1735689700).Set(tl::fields::kSalts, salts)};
       }},
      {"destroy_session", [] { return Built{"Object", O("destroy_session").Set(tl::fields::kSessionId, int64_t{42})}; }},
      {"rpc_result(rpc_error 420 FLOOD_WAIT_30)",
       [] {
         return Built{"Object", O("rpc_result")
                                    .Set(tl::fields::kReqMsgId, int64_t{7454730068007321857})
                                    .Set(tl::fields::kResult, O("rpc_error").Set(tl::fields::kErrorCode, 420).Set(tl::fields::kErrorMessage, "FLOOD_WAIT_30"))};
       }},
      {"rpc_result(rpc_error 303 PHONE_MIGRATE_4)",
       [] {
         // The 15 characters and their length byte fill 16 bytes exactly, so this string has no
         // padding, while FLOOD_WAIT_30 needs two bytes of it.
         return Built{"Object", O("rpc_result")
                                    .Set(tl::fields::kReqMsgId, int64_t{7454730068007321857})
                                    .Set(tl::fields::kResult, O("rpc_error").Set(tl::fields::kErrorCode, 303).Set(tl::fields::kErrorMessage, "PHONE_MIGRATE_4"))};
       }},
      {"msg_container [msgs_ack, ping]",
       [] {
         // bytes is the encoded length of body and is set by hand, so it must change with the
         // body. msgs_ack with one ID takes 4 + 4 + 4 + 8 = 20 bytes (constructor, vector, count,
         // ID), and ping takes 4 + 8 = 12.
         Vector messages{
             O("mtproto.message").Set(tl::fields::kMsgId, int64_t{7454730068007343440}).Set(tl::fields::kSeqno, 0).Set(tl::fields::kBytes, 20)
                 .Set(tl::fields::kBody, O("msgs_ack").Set(tl::fields::kMsgIds, Longs({7454730068007322117}))),
             O("mtproto.message").Set(tl::fields::kMsgId, int64_t{7454730068007343444}).Set(tl::fields::kSeqno, 1).Set(tl::fields::kBytes, 12)
                 .Set(tl::fields::kBody, O("ping").Set(tl::fields::kPingId, int64_t{7}))};
         return Built{"Object", O("msg_container").Set(tl::fields::kMessages, messages)};
       }},
  };
  return m;
}

TEST(TlVectors, EveryCaseEncodesAndDecodesExactly) {
  nlohmann::json doc = LoadVectors("tl.json");
  // Without this check an empty or missing list would pass, since the loop would not run.
  ASSERT_GT(doc["cases"].size(), 0u);
  for (const auto& c : doc["cases"]) {
    std::string name = c["name"];
    SCOPED_TRACE(name);
    Built b;
    // Cases with a "value" are byte strings, sent with a length and padding. int128 is kept apart
    // because it is 16 raw bytes without a length, so its builder supplies the type.
    if (c.contains("value") && name != "int128") {
      b = {"bytes", FromHex(c["value"].get<std::string>())};
    } else {
      auto it = Builders().find(name);
      // Must come before it is dereferenced. A failed ASSERT leaves the whole test, so the cases
      // after it are not run.
      ASSERT_NE(it, Builders().end()) << "no builder for this vector";
      b = it->second();
    }
    std::string want = c["hex"];
    Result<Bytes> enc = EncodeAs(b.value, b.type);
    ASSERT_TRUE(enc) << enc.error().text;
    EXPECT_EQ(ToHex(*enc), want);

    // Decodes the expected bytes, not the encoder's output, so a mistake made alike in both
    // directions cannot cancel out. Encoding the result again then shows whether decoding lost or
    // changed a field, without comparing values.
    Result<Value> dec = Decode(FromHex(want), b.type);
    ASSERT_TRUE(dec) << dec.error().text;
    Result<Bytes> again = EncodeAs(*dec, b.type);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(ToHex(*again), want);
  }
}

TEST(TlVectors, ContainerAndRpcResultDecodeToTheirParts) {
  // msg_container: each message keeps its id, seqno, length and decoded body.
  Result<ObjectPtr> c = DecodeObject(FromHex(
      "dcf8f173020000005055000080857467000000001400000059b4d66215c4b51c0100000005020000808574675455"
      "000080857467010000000c000000ec77be7a0700000000000000"));
  ASSERT_TRUE(c) << c.error().text;
  const Vector& msgs = (*c)->Vec(tl::fields::kMessages);
  ASSERT_EQ(msgs.size(), 2u);
  ObjectPtr second = *msgs[1].AsObject();
  // On the wire this ID is 54 55 00 00 80 85 74 67, the little-endian form of 0x6774858000005554.
  EXPECT_EQ(second->Long(tl::fields::kMsgId), 7454730068007343444);
  EXPECT_EQ(second->Int(tl::fields::kSeqno), 1);
  EXPECT_EQ(second->Obj(tl::fields::kBody)->Name(), "ping");
  EXPECT_EQ(second->Obj(tl::fields::kBody)->Long(tl::fields::kPingId), 7);

  // The parts are the rpc_result constructor (4 bytes), the request ID (8), the rpc_error
  // constructor (4), a4 01 00 00 = 420, then 0d = 13 characters of text and two bytes of padding.
  Result<ObjectPtr> r = DecodeObject(FromHex("016d5cf3010100008085746719ca4421a40100000d464c4f4f445f574149545f33300000"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ((*r)->Obj(tl::fields::kResult)->Int(tl::fields::kErrorCode), 420);
  EXPECT_EQ((*r)->Obj(tl::fields::kResult)->Str(tl::fields::kErrorMessage), "FLOOD_WAIT_30");
}

TEST(TlVectors, GzipPackedUnpacksTransparently) {
  nlohmann::json doc = LoadVectors("gzip.json");
  for (const auto& c : doc["cases"]) {
    std::string name = c["name"];
    SCOPED_TRACE(name);
    Bytes unpacked = FromHex(c["unpacked"].get<std::string>());
    // packed_data is the bare gzip stream; gzip_packed, used below, is the TL object that wraps
    // it.
    Result<Bytes> plain = Gunzip(FromHex(c["packed_data"].get<std::string>()), 1 << 20);
    ASSERT_TRUE(plain) << plain.error().text;
    EXPECT_EQ(ToHex(*plain), ToHex(unpacked));

    // The packed form decodes to the same value as the unpacked one.
    Bytes packed = FromHex(c["gzip_packed"].get<std::string>());
    // A case is a Vector<int> unless it has this one name, so a case of another type needs its own
    // branch here.
    std::string type = name == "gzip_packed_nearestDc" ? "NearestDc" : "Vector<int>";
    Result<Value> direct = Decode(unpacked, type);
    Result<Value> viaGzip = Decode(packed, type);
    ASSERT_TRUE(direct) << direct.error().text;
    ASSERT_TRUE(viaGzip) << viaGzip.error().text;
    EXPECT_EQ(viaGzip->Dump(), direct->Dump());
  }
  // In an rpc_result the result follows the request id; the caller decodes it by its type.
  const auto& rpc = doc["cases"][0];
  // This relies on the first case of gzip.json being the one with "message" and
  // "unpacked_first_ints".
  Bytes message = FromHex(rpc["message"].get<std::string>());
  Reader r(message);
  // The reads must keep this order, as each one moves the reader on: 4 bytes of constructor and 8
  // of request ID, after which Rest() begins at the result.
  EXPECT_EQ(*r.UInt(), 0xf35c6d01u);
  EXPECT_EQ(*r.Long(), 7454730068007810928);
  Result<Value> ids = Decode(r.Rest(), "Vector<int>");
  ASSERT_TRUE(ids) << ids.error().text;
  ASSERT_EQ(ids->AsVector()->size(), 300u);
  int i = 0;
  // The JSON lists only the leading numbers, so the total of 300 is checked separately above.
  // std::get throws if an element is not a 32-bit int.
  for (int first : rpc["unpacked_first_ints"]) EXPECT_EQ(std::get<int32_t>((*ids->AsVector())[i++].v), first);
}

}  // namespace
}  // namespace qp::tl
