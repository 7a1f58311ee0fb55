// The emulated Telegram world of the sandbox: users, groups, channels and the accounts that can
// log in, with each account's contacts, dialogs and messages. Loaded from a JSON fixture; the
// format is described in README.md.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace qp::sandbox {

// A peer as written in the fixture: "user:1002", "chat:3001" or "channel:4001".
struct PeerRef {
  enum Kind { kNone, kUser, kChat, kChannel } kind = kNone;
  int64_t id = 0;
  bool operator==(const PeerRef&) const = default;
  bool operator<(const PeerRef& o) const { return kind != o.kind ? kind < o.kind : id < o.id; }
};
Result<PeerRef> ParsePeerRef(const std::string& text);

struct FixtureUser {
  int64_t id = 0;
  int64_t accessHash = 0;
  std::optional<std::string> firstName, lastName, username, phone;
  bool bot = false;
};

struct FixtureChat {
  int64_t id = 0;
  std::string title;
  int32_t participantsCount = 0;
};

struct FixtureChannel {
  int64_t id = 0;
  int64_t accessHash = 0;
  std::string title;
  std::optional<std::string> username;
  bool megagroup = false;
  bool forum = false;          // a supergroup with topics
  int64_t linkedChat = 0;      // a channel's discussion group (a megagroup channel id), 0: none
};

// A folder of dialogs (the archive is folder 1) as it appears in the dialog list.
struct FixtureFolder {
  int32_t id = 0;
  std::string title;
};

struct FixtureDialog {
  PeerRef peer;            // for a folder entry: the peer of the folder's first dialog
  int32_t unreadCount = 0;
  bool pinned = false;
  bool unreadMark = false;
  int32_t folderId = 0;    // the dialog is filed in this folder (0: the main list)
  bool topMessageMissing = false;  // top_message names the message; the answer leaves it out
  std::optional<FixtureFolder> folder;  // a folder entry (dialogFolder) instead of a dialog
};

// What a message carries besides its text, as the fixture names it. `kind` is one of photo,
// video, round, voice, audio, document, animation, sticker, poll, location, venue, contact,
// webpage, dice.
struct FixtureMedia {
  std::string kind;
  int32_t duration = 0;     // seconds (video, round, voice, audio)
  std::string title;        // audio title, venue title
  std::string fileName;     // document, audio
  int64_t size = 0;         // bytes
  std::string emoji;        // sticker alt, dice emoticon
  std::string question;     // poll
};

// A topic of a forum supergroup, as one account sees it.
struct FixtureTopic {
  PeerRef channel;
  int32_t id = 0;           // the id of the message that opened it (1: the General topic)
  std::string title;
  bool closed = false;
  bool pinned = false;
  int32_t unreadCount = 0;
  int32_t date = 0;
};

struct FixtureMessage {
  int32_t id = 0;
  PeerRef peer;            // the dialog the message belongs to
  PeerRef from;            // kNone: no from_id
  int32_t date = 0;
  std::string text;        // raw bytes (fixture "text", or "text_hex" decoded)
  bool out = false;
  bool service = false;    // sent as messageService
  bool empty = false;      // sent as messageEmpty
  int32_t replyTo = 0;     // the message it replies to (0: none)
  int32_t thread = 0;      // the first message of its thread: a topic's id, a comment's post copy
  int32_t discussionOf = 0;  // in a discussion group: the copy of this post of the linked channel
  int32_t threadUnread = 0;  // the first message of a thread: its unread replies
  std::optional<FixtureMedia> media;
};

struct Account {
  std::string phone;       // digits only
  int32_t dc = 2;
  int64_t user = 0;
  std::string code;
  std::optional<std::string> password;  // two-step verification when present
  std::string hint;
  bool codeExpired = false;     // every sign-in answers PHONE_CODE_EXPIRED
  bool sentCodeSuccess = false; // auth.sendCode answers auth.sentCodeSuccess
  bool saveDraftResult = true;  // what messages.saveDraft answers
  std::vector<int64_t> contacts;
  std::vector<FixtureDialog> dialogs;   // in the order messages.getDialogs returns them (each
                                        // folder's dialogs in their own list)
  std::vector<FixtureMessage> messages;
  std::vector<FixtureTopic> topics;     // forum topics; pinned ones first when listed
};

struct NoAccount {          // a number Telegram knows no account for
  std::string phone;
  std::string code;
  int32_t dc = 0;           // 0: any data centre accepts it
};

struct Refusal {            // a number auth.sendCode refuses
  std::string phone;
  int32_t code = 400;
  std::string message;
};

// The QR login's phone app: the logged-in Telegram app of one account, which scans the newest
// live login token of a key `scanAfterMs` after that key's first auth.exportLoginToken.
struct QrLoginSetting {
  std::string phone;          // digits; an account of the fixture
  int64_t scanAfterMs = 3000;
  int32_t tokenSeconds = 30;  // life of an exported token (at least this, at most a second more)
};

struct Fixture {
  std::vector<FixtureUser> users;
  std::vector<FixtureChat> chats;
  std::vector<FixtureChannel> channels;
  std::vector<Account> accounts;
  std::vector<NoAccount> noAccount;
  std::vector<Refusal> refused;
  std::optional<QrLoginSetting> qrLogin;  // no phone app scans without it
  int32_t maxPage = 100;  // the most entries of a page of dialogs, messages or topics

  const FixtureUser* User(int64_t id) const;
  const FixtureChat* Chat(int64_t id) const;
  const FixtureChannel* Channel(int64_t id) const;
  const Account* AccountByPhone(const std::string& phone) const;  // any spelling of the number
  const Account* AccountByUser(int64_t userId) const;
  const NoAccount* NoAccountByPhone(const std::string& phone) const;
  const Refusal* RefusalByPhone(const std::string& phone) const;
};

// The digits of a phone number: "+1 555-0100" -> "15550100".
std::string PhoneDigits(const std::string& phone);

Result<Fixture> ParseFixture(const std::string& jsonText);
Result<Fixture> LoadFixture(const std::string& path);

}  // namespace qp::sandbox
