// Realistic layer-200 answers built with the codec, for the TL tests and the decode benchmark:
// users, channels, messages with media, dialogs, a dialogs slice and a config.
#pragma once

#include <string>

#include "tl/tl.h"

namespace qp::tl::samples {

inline Object PeerColor(int i) { return Object("peerColor").Set("color", i % 7).Set("background_emoji_id", int64_t{5300000000000000000} + i); }

inline Object User(int i) {
  std::string n = std::to_string(i);
  return Object("user")
      .Set("contact", i % 2 == 0)
      .Set("mutual_contact", i % 4 == 0)
      .Set("premium", i % 3 == 0)
      .Set("close_friend", i % 5 == 0)  // flags2
      .Set("id", int64_t{1000000000} + i)
      .Set("access_hash", int64_t{-7000000000000000000} + i * 7919)
      .Set("first_name", "Firstname " + n)
      .Set("last_name", "Lastname-" + n)
      .Set("username", "user_name_" + n)
      .Set("phone", "4915112345" + n)
      .Set("photo", Object("userProfilePhoto")
                        .Set("photo_id", int64_t{5000000000000000000} + i)
                        .Set("stripped_thumb", Bytes(40, static_cast<char>(i)))
                        .Set("dc_id", 2))
      .Set("status", Object("userStatusOnline").Set("expires", 1735689600 + i))
      .Set("lang_code", "en")
      .Set("usernames", Vector{Object("username").Set("active", true).Set("username", "user_name_" + n)})
      .Set("color", PeerColor(i));
}

inline Object Channel(int i) {
  std::string n = std::to_string(i);
  return Object("channel")
      .Set("broadcast", i % 2 == 1)
      .Set("megagroup", i % 2 == 0)
      .Set("id", int64_t{1500000000} + i)
      .Set("access_hash", int64_t{3000000000000000000} + i)
      .Set("title", "Channel number " + n + " — news")
      .Set("username", "channel_" + n)
      .Set("photo", Object("chatPhoto").Set("photo_id", int64_t{6000000000000000000} + i).Set("dc_id", 4))
      .Set("date", 1700000000 + i)
      .Set("participants_count", 1000 + i)
      .Set("color", PeerColor(i));
}

inline Object Photo(int i) {
  return Object("photo")
      .Set("id", int64_t{5100000000000000000} + i)
      .Set("access_hash", int64_t{-5100000000000000000} + i)
      .Set("file_reference", Bytes(29, static_cast<char>(0x40 + i % 16)))
      .Set("date", 1735600000 + i)
      .Set("sizes", Vector{Object("photoStrippedSize").Set("type", "i").Set("bytes", Bytes(120, 'x')),
                           Object("photoSize").Set("type", "m").Set("w", 320).Set("h", 240).Set("size", 17000 + i),
                           Object("photoSize").Set("type", "x").Set("w", 800).Set("h", 600).Set("size", 81000 + i)})
      .Set("dc_id", 2);
}

inline Object Document(int i) {
  return Object("document")
      .Set("id", int64_t{5200000000000000000} + i)
      .Set("access_hash", int64_t{-5200000000000000000} + i)
      .Set("file_reference", Bytes(29, static_cast<char>(0x30 + i % 16)))
      .Set("date", 1735600000 + i)
      .Set("mime_type", "application/pdf")
      .Set("size", int64_t{1234567} + i)
      .Set("dc_id", 4)
      .Set("attributes", Vector{Object("documentAttributeFilename").Set("file_name", "report-" + std::to_string(i) + ".pdf")});
}

// Message i of a dialog with `peer`; every other message carries a photo or a document.
inline Object Message(int i, const Object& peer) {
  Object m = Object("message")
                 .Set("out", i % 2 == 0)
                 .Set("id", 100000 + i)
                 .Set("from_id", Object("peerUser").Set("user_id", int64_t{1000000000} + i))
                 .Set("peer_id", peer)
                 .Set("date", 1735689600 - i * 60)
                 .Set("message", "Hello there, this is message number " + std::to_string(i) +
                                     " with a bit of text to look like a real chat line. 👋")
                 .Set("entities", Vector{Object("messageEntityBold").Set("offset", 0).Set("length", 5)})
                 .Set("views", 10 * i)
                 .Set("forwards", i)  // shares bit 10 with views
                 .Set("edit_date", 1735689700 - i);
  if (i % 3 == 1) m.Set("media", Object("messageMediaPhoto").Set("photo", Photo(i)));
  if (i % 3 == 2) m.Set("media", Object("messageMediaDocument").Set("document", Document(i)));
  if (i % 5 == 0)
    m.Set("reply_to", Object("messageReplyHeader").Set("reply_to_msg_id", 99999 + i));
  return m;
}

inline Object NotifySettings(int i) {
  return Object("peerNotifySettings").Set("show_previews", true).Set("silent", i % 2 == 0).Set("mute_until", 0);
}

inline Object Dialog(int i, const Object& peer) {
  return Object("dialog")
      .Set("pinned", i < 3)
      .Set("peer", peer)
      .Set("top_message", 100000 + i)
      .Set("read_inbox_max_id", 99990 + i)
      .Set("read_outbox_max_id", 99995 + i)
      .Set("unread_count", i % 4)
      .Set("notify_settings", NotifySettings(i))
      .Set("pts", 5000 + i);
}

// A messages.dialogsSlice with `n` dialogs: half with users, half with channels, each with its
// top message, and the users and chats they name.
inline Object DialogsSlice(int n) {
  Vector dialogs, messages, chats, users;
  for (int i = 0; i < n; ++i) {
    Object peer = i % 2 == 0 ? Object("peerUser").Set("user_id", int64_t{1000000000} + i)
                             : Object("peerChannel").Set("channel_id", int64_t{1500000000} + i);
    dialogs.emplace_back(Dialog(i, peer));
    messages.emplace_back(Message(i, peer));
    if (i % 2 == 0) users.emplace_back(User(i));
    else chats.emplace_back(Channel(i));
  }
  return Object("messages.dialogsSlice")
      .Set("count", n * 3)
      .Set("dialogs", dialogs)
      .Set("messages", messages)
      .Set("chats", chats)
      .Set("users", users);
}

inline Object Config() {
  Vector options;
  for (int dc = 1; dc <= 5; ++dc) {
    options.emplace_back(Object("dcOption").Set("static", true).Set("id", dc).Set("ip_address", "149.154.167." + std::to_string(40 + dc)).Set("port", 443));
    options.emplace_back(Object("dcOption").Set("ipv6", true).Set("id", dc).Set("ip_address", "2001:67c:4e8:f00" + std::to_string(dc) + "::a").Set("port", 443));
  }
  return Object("config")
      .Set("revoke_pm_inbox", true)
      .Set("date", 1735689600)
      .Set("expires", 1735693200)
      .Set("test_mode", false)
      .Set("this_dc", 2)
      .Set("dc_options", options)
      .Set("dc_txt_domain_name", "apv3.stel.com")
      .Set("chat_size_max", 200)
      .Set("megagroup_size_max", 200000)
      .Set("forwarded_count_max", 100)
      .Set("online_update_period_ms", 210000)
      .Set("me_url_prefix", "https://t.me/")
      .Set("caption_length_max", 1024)
      .Set("message_length_max", 4096)
      .Set("webfile_dc_id", 4)
      .Set("suggested_lang_code", "en")  // three fields on bit 2
      .Set("lang_pack_version", 7)
      .Set("base_lang_pack_version", 3)
      .Set("reactions_default", Object("reactionEmoji").Set("emoticon", "👍"));
}

}  // namespace qp::tl::samples
