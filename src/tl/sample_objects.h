// Realistic layer-200 answers built with the codec, for the TL tests and the decode benchmark:
// users, channels, messages with media, dialogs, a dialogs slice and a config.
#pragma once

#include <string>

#include "tl/names.h"
#include "tl/tl.h"

namespace qp::tl::samples {

// Produces sample answers whose content depends only on a small index, so repeated runs build
// equal objects. Small builders such as PeerColor, Photo and NotifySettings are nested into User,
// Message and Dialog, and DialogsSlice joins those into one answer; Config stands apart and takes
// no index. The builders agree on id formulas, 1000000000 + i for users, 1500000000 + i for
// channels and 100000 + i for messages, so a change to one must be made wherever it is repeated.
// Set returns a reference to the temporary it was called on, so the builders must return by value.
inline Object PeerColor(int i) { return Object(tl::names::kPeerColor).Set(tl::fields::kColor, i % 7).Set(tl::fields::kBackgroundEmojiId, int64_t{5300000000000000000} + i); }

// Different divisors give the flags varied combinations: i = 0 sets all four, i = 1 sets none, and
// i = 6 sets contact and premium. The close-friend flag brings the second flags word into use.
inline Object User(int i) {
  std::string n = std::to_string(i);
  // The product i * 7919 is computed as int before it is widened, so i must not exceed 271181. The
  // negative base keeps the access hash below zero, which covers the sign of 64-bit values. The
  // thumbnail is 40 copies of the low byte of i.
  return Object(tl::names::kUser)
      .Set(tl::fields::kContact, i % 2 == 0)
      .Set(tl::fields::kMutualContact, i % 4 == 0)
      .Set(tl::fields::kPremium, i % 3 == 0)
      .Set(tl::fields::kCloseFriend, i % 5 == 0)  // flags2
      .Set(tl::fields::kId, int64_t{1000000000} + i)
      .Set(tl::fields::kAccessHash, int64_t{-7000000000000000000} + i * 7919)
      .Set(tl::fields::kFirstName, "Firstname " + n)
      .Set(tl::fields::kLastName, "Lastname-" + n)
      .Set(tl::fields::kUsername, "user_name_" + n)
      .Set(tl::fields::kPhone, "4915112345" + n)
      .Set(tl::fields::kPhoto, Object(tl::names::kUserProfilePhoto)
                        .Set(tl::fields::kPhotoId, int64_t{5000000000000000000} + i)
                        .Set(tl::fields::kStrippedThumb, Bytes(40, static_cast<char>(i)))
                        .Set(tl::fields::kDcId, 2))
      .Set(tl::fields::kStatus, Object(tl::names::kUserStatusOnline).Set(tl::fields::kExpires, 1735689600 + i))
      .Set(tl::fields::kLangCode, "en")
      .Set(tl::fields::kUsernames, Vector{Object(tl::names::kUsername).Set(tl::fields::kActive, true).Set(tl::fields::kUsername, "user_name_" + n)})
      .Set(tl::fields::kColor, PeerColor(i));
}

// For i >= 0 exactly one of broadcast and megagroup is true. DialogsSlice passes odd indexes only,
// so the channels it contains are broadcasts; a megagroup needs a direct call with an even i.
inline Object Channel(int i) {
  std::string n = std::to_string(i);
  return Object(tl::names::kChannel)
      .Set(tl::fields::kBroadcast, i % 2 == 1)
      .Set(tl::fields::kMegagroup, i % 2 == 0)
      .Set(tl::fields::kId, int64_t{1500000000} + i)
      .Set(tl::fields::kAccessHash, int64_t{3000000000000000000} + i)
      .Set(tl::fields::kTitle, "Channel number " + n + " — news")
      .Set(tl::fields::kUsername, "channel_" + n)
      .Set(tl::fields::kPhoto, Object(tl::names::kChatPhoto).Set(tl::fields::kPhotoId, int64_t{6000000000000000000} + i).Set(tl::fields::kDcId, 4))
      .Set(tl::fields::kDate, 1700000000 + i)
      .Set(tl::fields::kParticipantsCount, 1000 + i)
      .Set(tl::fields::kColor, PeerColor(i));
}

// The sizes vector mixes two constructors, so its elements differ in both layout and length and a
// reader can't assume a fixed stride. The file reference is 29 equal bytes chosen by i % 16: i =
// 17 gives 0x41.
inline Object Photo(int i) {
  return Object(tl::names::kPhoto)
      .Set(tl::fields::kId, int64_t{5100000000000000000} + i)
      .Set(tl::fields::kAccessHash, int64_t{-5100000000000000000} + i)
      .Set(tl::fields::kFileReference, Bytes(29, static_cast<char>(0x40 + i % 16)))
      .Set(tl::fields::kDate, 1735600000 + i)
      .Set(tl::fields::kSizes, Vector{Object(tl::names::kPhotoStrippedSize).Set(tl::fields::kType, "i").Set(tl::fields::kBytes, Bytes(120, 'x')),
                           Object(tl::names::kPhotoSize).Set(tl::fields::kType, "m").Set(tl::fields::kW, 320).Set(tl::fields::kH, 240).Set(tl::fields::kSize, 17000 + i),
                           Object(tl::names::kPhotoSize).Set(tl::fields::kType, "x").Set(tl::fields::kW, 800).Set(tl::fields::kH, 600).Set(tl::fields::kSize, 81000 + i)})
      .Set(tl::fields::kDcId, 2);
}

// The size is passed as a 64-bit value, unlike the int sizes in Photo. For i = 2 it is 1234569,
// the file name is report-2.pdf and the reference is filled with 0x32.
inline Object Document(int i) {
  return Object(tl::names::kDocument)
      .Set(tl::fields::kId, int64_t{5200000000000000000} + i)
      .Set(tl::fields::kAccessHash, int64_t{-5200000000000000000} + i)
      .Set(tl::fields::kFileReference, Bytes(29, static_cast<char>(0x30 + i % 16)))
      .Set(tl::fields::kDate, 1735600000 + i)
      .Set(tl::fields::kMimeType, "application/pdf")
      .Set(tl::fields::kSize, int64_t{1234567} + i)
      .Set(tl::fields::kDcId, 4)
      .Set(tl::fields::kAttributes, Vector{Object(tl::names::kDocumentAttributeFilename).Set(tl::fields::kFileName, "report-" + std::to_string(i) + ".pdf")});
}

// Message i of a dialog with `peer`; every other message carries a photo or a document.
inline Object Message(int i, const Object& peer) {
  // Dates go back one minute per index, so a higher i is an older message despite its higher id: i
  // = 2 gives 1735689480. The bold entity, offset 0 and length 5, covers "Hello", so it has to
  // follow any change to the start of the text. Views and forwards are set together because one
  // flag bit announces both.
  Object m = Object(tl::names::kMessage)
                 .Set(tl::fields::kOut, i % 2 == 0)
                 .Set(tl::fields::kId, 100000 + i)
                 .Set(tl::fields::kFromId, Object(tl::names::kPeerUser).Set(tl::fields::kUserId, int64_t{1000000000} + i))
                 .Set(tl::fields::kPeerId, peer)
                 .Set(tl::fields::kDate, 1735689600 - i * 60)
                 .Set(tl::fields::kMessage, "Hello there, this is message number " + std::to_string(i) +
                                     " with a bit of text to look like a real chat line. 👋")
                 .Set(tl::fields::kEntities, Vector{Object(tl::names::kMessageEntityBold).Set(tl::fields::kOffset, 0).Set(tl::fields::kLength, 5)})
                 .Set(tl::fields::kViews, 10 * i)
                 .Set(tl::fields::kForwards, i)  // shares bit 10 with views
                 .Set(tl::fields::kEditDate, 1735689700 - i);
  // The remainder selects the media: 0 leaves the field unset, 1 adds a photo, 2 a document. Of
  // messages 0 to 5, four carry media. Set changes m in place, so its result can be ignored.
  if (i % 3 == 1) m.Set(tl::fields::kMedia, Object(tl::names::kMessageMediaPhoto).Set(tl::fields::kPhoto, Photo(i)));
  if (i % 3 == 2) m.Set(tl::fields::kMedia, Object(tl::names::kMessageMediaDocument).Set(tl::fields::kDocument, Document(i)));
  // The id replied to is that of the message one index lower: i = 5 gives 100004, which is message
  // 4. For i = 0 it is 99999, an id just below the range used here.
  if (i % 5 == 0)
    m.Set(tl::fields::kReplyTo, Object(tl::names::kMessageReplyHeader).Set(tl::fields::kReplyToMsgId, 99999 + i));
  return m;
}

// The zero mute time is stored explicitly, so the field is present with value 0, which differs
// from leaving it out.
inline Object NotifySettings(int i) {
  return Object(tl::names::kPeerNotifySettings).Set(tl::fields::kShowPreviews, true).Set(tl::fields::kSilent, i % 2 == 0).Set(tl::fields::kMuteUntil, 0);
}

// The top message id must equal the id that Message gives for the same i. The read marks lie 10
// and 5 below it: i = 4 gives 100004, 99994 and 99999. The unread count cycles through 0 to 3
// independently of those marks.
inline Object Dialog(int i, const Object& peer) {
  return Object(tl::names::kDialog)
      .Set(tl::fields::kPinned, i < 3)
      .Set(tl::fields::kPeer, peer)
      .Set(tl::fields::kTopMessage, 100000 + i)
      .Set(tl::fields::kReadInboxMaxId, 99990 + i)
      .Set(tl::fields::kReadOutboxMaxId, 99995 + i)
      .Set(tl::fields::kUnreadCount, i % 4)
      .Set(tl::fields::kNotifySettings, NotifySettings(i))
      .Set(tl::fields::kPts, 5000 + i);
}

// A messages.dialogsSlice with `n` dialogs: half with users, half with channels, each with its
// top message, and the users and chats they name.
inline Object DialogsSlice(int n) {
  Vector dialogs, messages, chats, users;
  // Parity splits the peers. For n = 5 this yields five dialogs and five messages, users 0, 2 and
  // 4, and channels 1 and 3. With n = 0 the vectors stay empty.
  for (int i = 0; i < n; ++i) {
    // One peer object goes into both the dialog and its message, which keeps the pair consistent.
    Object peer = i % 2 == 0 ? Object(tl::names::kPeerUser).Set(tl::fields::kUserId, int64_t{1000000000} + i)
                             : Object(tl::names::kPeerChannel).Set(tl::fields::kChannelId, int64_t{1500000000} + i);
    dialogs.emplace_back(Dialog(i, peer));
    messages.emplace_back(Message(i, peer));
    if (i % 2 == 0) users.emplace_back(User(i));
    else chats.emplace_back(Channel(i));
  }
  // The count is the total on the server, not the length of this slice, so it is set above the
  // number of dialogs returned: 15 for n = 5.
  return Object(tl::names::kMessagesDialogsSlice)
      .Set(tl::fields::kCount, n * 3)
      .Set(tl::fields::kDialogs, dialogs)
      .Set(tl::fields::kMessages, messages)
      .Set(tl::fields::kChats, chats)
      .Set(tl::fields::kUsers, users);
}

inline Object Config() {
  Vector options;
  // Each data centre gets an IPv4 and an IPv6 entry under the same id, ten in all, so the id alone
  // does not identify an option.
  for (int dc = 1; dc <= 5; ++dc) {
    options.emplace_back(Object(tl::names::kDcOption).Set(tl::fields::kStatic, true).Set(tl::fields::kId, dc).Set(tl::fields::kIpAddress, "149.154.167." + std::to_string(40 + dc)).Set(tl::fields::kPort, 443));
    options.emplace_back(Object(tl::names::kDcOption).Set(tl::fields::kIpv6, true).Set(tl::fields::kId, dc).Set(tl::fields::kIpAddress, "2001:67c:4e8:f00" + std::to_string(dc) + "::a").Set(tl::fields::kPort, 443));
  }
  // The expiry is 3600 seconds after the date. The suggested language and the two language pack
  // versions depend on the same flag bit, so they have to be set together or left out together.
  return Object(tl::names::kConfig)
      .Set(tl::fields::kRevokePmInbox, true)
      .Set(tl::fields::kDate, 1735689600)
      .Set(tl::fields::kExpires, 1735693200)
      .Set(tl::fields::kTestMode, false)
      .Set(tl::fields::kThisDc, 2)
      .Set(tl::fields::kDcOptions, options)
      .Set(tl::fields::kDcTxtDomainName, "apv3.stel.com")
      .Set(tl::fields::kChatSizeMax, 200)
      .Set(tl::fields::kMegagroupSizeMax, 200000)
      .Set(tl::fields::kForwardedCountMax, 100)
      .Set(tl::fields::kOnlineUpdatePeriodMs, 210000)
      .Set(tl::fields::kMeUrlPrefix, "https://t.me/")
      .Set(tl::fields::kCaptionLengthMax, 1024)
      .Set(tl::fields::kMessageLengthMax, 4096)
      .Set(tl::fields::kWebfileDcId, 4)
      .Set(tl::fields::kSuggestedLangCode, "en")  // three fields on bit 2
      .Set(tl::fields::kLangPackVersion, 7)
      .Set(tl::fields::kBaseLangPackVersion, 3)
      .Set(tl::fields::kReactionsDefault, Object(tl::names::kReactionEmoji).Set(tl::fields::kEmoticon, "👍"));
}

}  // namespace qp::tl::samples
