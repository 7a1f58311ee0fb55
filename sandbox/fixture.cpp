/*
 * Builds the sandbox's world from JSON and answers lookups in it. LoadFixture reads the file and
 * ParseFixture parses it; ParseRoot then hands each section's entries to a small parser that
 * throws on bad input, which ParseFixture turns into an Error. References between entries are
 * checked last, when everything has been read. Lookups scan the vectors in order and return
 * pointers into them, so a pointer lasts only while the fixture stays in place and its vectors are
 * unchanged.
 */
#include "fixture.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/hex.h"

namespace qp::sandbox {
namespace {

using json = nlohmann::json;

// Treats null like an absent key, so a fixture may write either to get the fallback. A value that
// cannot convert to T throws.
template <class T>
T Field(const json& obj, const char* key, T fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  return it->get<T>();
}

// Keeps an empty string apart from an absent one: "password": "" gives a password that is present
// but empty.
std::optional<std::string> OptText(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

const json& List(const json& obj, const char* key) {
  // Static because the function returns a reference, which must outlive the call when the key is
  // absent.
  static const json kEmpty = json::array();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return kEmpty;
  if (!it->is_array()) throw std::runtime_error(std::string("\"") + key + "\" must be an array");
  return *it;
}

// An absent optional peer comes back as kNone, but text that is present and malformed throws even
// when the peer is optional.
PeerRef Peer(const json& obj, const char* key, bool required) {
  auto text = OptText(obj, key);
  if (!text) {
    if (required) throw std::runtime_error(std::string("missing \"") + key + "\"");
    return {};
  }
  auto peer = ParsePeerRef(*text);
  if (!peer) throw std::runtime_error(peer.error().text);
  return *peer;
}

template <class T>
const T* FindById(const std::vector<T>& list, int64_t id) {
  for (const auto& x : list)
    if (x.id == id) return &x;
  return nullptr;
}

}  // namespace

// Splits at the first colon: "channel:4001" gives kind "channel" and number "4001". An unknown
// kind leaves kNone, which falls through to the error at the end, as does text without a colon.
Result<PeerRef> ParsePeerRef(const std::string& text) {
  auto colon = text.find(':');
  PeerRef peer;
  if (colon != std::string::npos) {
    std::string kind = text.substr(0, colon);
    if (kind == "user") peer.kind = PeerRef::kUser;
    else if (kind == "chat") peer.kind = PeerRef::kChat;
    else if (kind == "channel") peer.kind = PeerRef::kChannel;
    std::string num = text.substr(colon + 1);
    // Digits only, so signs, spaces and a second colon are refused. At most 18 digits always fit
    // in int64_t, whose maximum has 19, so stoll cannot throw here.
    if (peer.kind != PeerRef::kNone && !num.empty() &&
        num.find_first_not_of("0123456789") == std::string::npos && num.size() < 19) {
      peer.id = std::stoll(num);
      return peer;
    }
  }
  return Error("invalid peer \"" + text + "\" (want user:ID, chat:ID or channel:ID)");
}

std::string PhoneDigits(const std::string& phone) {
  std::string out;
  for (char c : phone)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

const FixtureUser* Fixture::User(int64_t id) const { return FindById(users, id); }
const FixtureChat* Fixture::Chat(int64_t id) const { return FindById(chats, id); }
const FixtureChannel* Fixture::Channel(int64_t id) const { return FindById(channels, id); }

const Account* Fixture::AccountByPhone(const std::string& phone) const {
  std::string digits = PhoneDigits(phone);
  // Input without digits names nobody. Stored phones went through PhoneDigits as well, so "+1
  // 555-0100" and "15550100" find the same account.
  if (digits.empty()) return nullptr;
  for (const auto& a : accounts)
    if (a.phone == digits) return &a;
  return nullptr;
}

// Accounts must differ in phone but may share a user; the first one listed is returned.
const Account* Fixture::AccountByUser(int64_t userId) const {
  for (const auto& a : accounts)
    if (a.user == userId) return &a;
  return nullptr;
}

// ParseNoAccount accepts a phone without digits, but the empty check below means such an entry is
// never found.
const NoAccount* Fixture::NoAccountByPhone(const std::string& phone) const {
  std::string digits = PhoneDigits(phone);
  for (const auto& n : noAccount)
    if (!digits.empty() && n.phone == digits) return &n;
  return nullptr;
}

const Refusal* Fixture::RefusalByPhone(const std::string& phone) const {
  std::string digits = PhoneDigits(phone);
  for (const auto& r : refused)
    if (r.phone == digits) return &r;  // "" matches an entry for the empty number
  return nullptr;
}

namespace {

// The pieces of ParseFixture. Each throws std::runtime_error (or a nlohmann::json exception)
// for a bad entry; ParseFixture puts "fixture: " before the text.

FixtureUser ParseUser(const json& u) {
  FixtureUser user;
  user.id = u.at("id").get<int64_t>();
  user.accessHash = Field<int64_t>(u, "access_hash", 0);
  user.firstName = OptText(u, "first_name");
  user.lastName = OptText(u, "last_name");
  user.username = OptText(u, "username");
  user.phone = OptText(u, "phone");
  user.bot = Field<bool>(u, "bot", false);
  return user;
}

FixtureChat ParseChat(const json& c) {
  FixtureChat chat;
  chat.id = c.at("id").get<int64_t>();
  chat.title = Field<std::string>(c, "title", "");
  chat.participantsCount = Field<int32_t>(c, "participants_count", 0);
  return chat;
}

FixtureChannel ParseChannel(const json& c) {
  FixtureChannel ch;
  ch.id = c.at("id").get<int64_t>();
  ch.accessHash = Field<int64_t>(c, "access_hash", 0);
  ch.title = Field<std::string>(c, "title", "");
  ch.username = OptText(c, "username");
  ch.megagroup = Field<bool>(c, "megagroup", false);
  ch.forum = Field<bool>(c, "forum", false);
  ch.linkedChat = Field<int64_t>(c, "linked_chat", 0);
  // Must follow the read of "megagroup": a forum counts as a megagroup even if the fixture says
  // false or leaves it out.
  if (ch.forum) ch.megagroup = true;
  return ch;
}

// Reads either a folder entry or an ordinary dialog. A folder entry's own "peer" is ignored; its
// peer stays kNone until LinkFolders fills it in.
FixtureDialog ParseDialog(const json& d) {
  FixtureDialog dialog;
  auto folder = d.find("folder");
  if (folder != d.end() && !folder->is_null()) {
    dialog.folder = FixtureFolder{folder->at("id").get<int32_t>(),
                                  Field<std::string>(*folder, "title", "")};
    // Folder id 0 stands for the main list and is the default folder_id, so a folder 0 would claim
    // every dialog that is filed nowhere.
    if (dialog.folder->id == 0) throw std::runtime_error("a folder entry needs a folder id other than 0");
  } else {
    dialog.peer = Peer(d, "peer", true);
  }
  dialog.unreadCount = Field<int32_t>(d, "unread_count", 0);
  dialog.pinned = Field<bool>(d, "pinned", false);
  dialog.unreadMark = Field<bool>(d, "unread_mark", false);
  dialog.folderId = Field<int32_t>(d, "folder_id", 0);
  dialog.topMessageMissing = Field<bool>(d, "top_message_missing", false);
  return dialog;
}

FixtureMessage ParseMessage(const json& m) {
  FixtureMessage msg;
  msg.id = m.at("id").get<int32_t>();
  msg.peer = Peer(m, "peer", true);
  msg.from = Peer(m, "from", false);
  msg.date = Field<int32_t>(m, "date", 0);
  msg.text = Field<std::string>(m, "text", "");
  // Wins over "text" when both are given. It lets a message hold bytes that are not valid UTF-8,
  // which the JSON parser refuses in a string.
  if (auto hex = OptText(m, "text_hex")) {
    auto raw = HexDecode(*hex);
    if (!raw) throw std::runtime_error("message " + std::to_string(msg.id) + ": \"text_hex\" is not hexadecimal");
    msg.text = std::move(*raw);
  }
  msg.out = Field<bool>(m, "out", false);
  msg.service = Field<bool>(m, "service", false);
  msg.empty = Field<bool>(m, "empty", false);
  msg.replyTo = Field<int32_t>(m, "reply_to", 0);
  msg.thread = Field<int32_t>(m, "thread", 0);
  msg.discussionOf = Field<int32_t>(m, "discussion_of", 0);
  msg.threadUnread = Field<int32_t>(m, "thread_unread", 0);
  if (auto it = m.find("media"); it != m.end() && !it->is_null()) {
    static const std::set<std::string> kKinds = {"photo", "video", "round", "voice", "audio", "document", "animation",
                                                 "sticker", "poll", "location", "venue", "contact", "webpage", "dice"};
    FixtureMedia media;
    // Once media is present its kind is required and must be in the set above. The other fields
    // are read for any kind and default to zero or empty.
    media.kind = it->at("kind").get<std::string>();
    if (!kKinds.count(media.kind)) {
      throw std::runtime_error("message " + std::to_string(msg.id) + ": unknown media kind \"" + media.kind + "\"");
    }
    media.duration = Field<int32_t>(*it, "duration", 0);
    media.title = Field<std::string>(*it, "title", "");
    media.fileName = Field<std::string>(*it, "file_name", "");
    media.size = Field<int64_t>(*it, "size", 0);
    media.emoji = Field<std::string>(*it, "emoji", "");
    media.question = Field<std::string>(*it, "question", "");
    msg.media = std::move(media);
  }
  return msg;
}

FixtureTopic ParseTopic(const json& t) {
  FixtureTopic topic;
  topic.channel = Peer(t, "peer", true);
  // Peer also accepts users and chats, so the kind needs its own check.
  if (topic.channel.kind != PeerRef::kChannel) throw std::runtime_error("a topic's peer must be a channel");
  topic.id = t.at("id").get<int32_t>();
  topic.title = Field<std::string>(t, "title", "");
  topic.closed = Field<bool>(t, "closed", false);
  topic.pinned = Field<bool>(t, "pinned", false);
  topic.unreadCount = Field<int32_t>(t, "unread_count", 0);
  topic.date = Field<int32_t>(t, "date", 0);
  return topic;
}

// A folder entry shows the folder's first dialog (the most recent one).
void LinkFolders(Account& acc) {
  for (auto& entry : acc.dialogs) {
    if (!entry.folder) continue;
    // Skips folder entries and takes the first dialog filed under this id. With user:1002 in
    // folder 0, then chat:3001 and user:1003 in folder 1, the entry for folder 1 gets chat:3001.
    auto first = std::find_if(acc.dialogs.begin(), acc.dialogs.end(), [&](const FixtureDialog& d) {
      return !d.folder && d.folderId == entry.folder->id;
    });
    // An empty folder is refused because its entry would have no peer to show.
    if (first == acc.dialogs.end()) {
      throw std::runtime_error("account " + acc.phone + ": folder " +
                               std::to_string(entry.folder->id) + " holds no dialog");
    }
    entry.peer = first->peer;
  }
}

Account ParseAccount(const json& a) {
  Account acc;
  // Stored as digits because the lookups and the duplicate check compare phones as plain strings.
  acc.phone = PhoneDigits(a.at("phone").get<std::string>());
  acc.dc = Field<int32_t>(a, "dc", 2);
  acc.user = a.at("user").get<int64_t>();
  acc.code = Field<std::string>(a, "code", "12345");
  acc.password = OptText(a, "password");
  acc.hint = Field<std::string>(a, "hint", "");
  acc.codeExpired = Field<bool>(a, "code_expired", false);
  acc.sentCodeSuccess = Field<bool>(a, "sent_code_success", false);
  acc.saveDraftResult = Field<bool>(a, "save_draft_result", true);
  for (const auto& c : List(a, "contacts")) acc.contacts.push_back(c.get<int64_t>());
  for (const auto& d : List(a, "dialogs")) acc.dialogs.push_back(ParseDialog(d));
  for (const auto& m : List(a, "messages")) acc.messages.push_back(ParseMessage(m));
  for (const auto& t : List(a, "topics")) acc.topics.push_back(ParseTopic(t));
  if (acc.phone.empty()) throw std::runtime_error("an account has no phone digits");
  // Needs the complete dialog list, since a folder entry may stand before the dialogs filed in it.
  LinkFolders(acc);
  return acc;
}

NoAccount ParseNoAccount(const json& n) {
  NoAccount na;
  na.phone = PhoneDigits(n.at("phone").get<std::string>());
  na.code = Field<std::string>(n, "code", "12345");
  na.dc = Field<int32_t>(n, "dc", 0);
  return na;
}

// A phone without digits is kept as "", so that RefusalByPhone can refuse numbers that contain no
// digits.
Refusal ParseRefusal(const json& r) {
  Refusal ref;
  ref.phone = PhoneDigits(r.at("phone").get<std::string>());
  ref.code = Field<int32_t>(r, "code", 400);
  ref.message = Field<std::string>(r, "message", "PHONE_NUMBER_INVALID");
  return ref;
}

QrLoginSetting ParseQrLogin(const json& q) {
  QrLoginSetting qr;
  qr.phone = PhoneDigits(q.at("phone").get<std::string>());
  // The fallbacks are the struct's own initial values, so these defaults are set in one place, the
  // header.
  qr.scanAfterMs = Field<int64_t>(q, "scan_after_ms", qr.scanAfterMs);
  qr.tokenSeconds = Field<int32_t>(q, "token_seconds", qr.tokenSeconds);
  // A delay of 0 is allowed, but a token must live for at least a second.
  if (qr.scanAfterMs < 0 || qr.tokenSeconds <= 0) {
    throw std::runtime_error("qr_login: scan_after_ms must be >= 0 and token_seconds > 0");
  }
  return qr;
}

// Every section is optional, so an empty object gives a valid fixture with no entries and the
// default page size.
Fixture ParseRoot(const json& root) {
  Fixture f;
  for (const auto& u : List(root, "users")) f.users.push_back(ParseUser(u));
  for (const auto& c : List(root, "chats")) f.chats.push_back(ParseChat(c));
  for (const auto& c : List(root, "channels")) f.channels.push_back(ParseChannel(c));
  for (const auto& a : List(root, "accounts")) f.accounts.push_back(ParseAccount(a));
  for (const auto& n : List(root, "no_account")) f.noAccount.push_back(ParseNoAccount(n));
  for (const auto& r : List(root, "refused")) f.refused.push_back(ParseRefusal(r));
  f.maxPage = Field<int32_t>(root, "max_page", f.maxPage);
  if (f.maxPage <= 0 || f.maxPage > 100) throw std::runtime_error("max_page must be 1 to 100");
  if (auto it = root.find("qr_login"); it != root.end() && !it->is_null()) {
    f.qrLogin = ParseQrLogin(*it);
  }
  return f;
}

// What holds between the entries: accounts name known users and distinct phones, the QR
// login an account.
Status CheckReferences(const Fixture& f) {
  // Compares digits, so qr_login may spell the number differently from the account. A phone
  // without digits finds no account and fails here too.
  if (f.qrLogin && !f.AccountByPhone(f.qrLogin->phone)) {
    return Error("fixture: qr_login names no account: " + f.qrLogin->phone);
  }
  std::set<std::string> phones;
  for (const auto& a : f.accounts) {
    if (!f.User(a.user))
      return Error("fixture: account " + a.phone + " names unknown user " + std::to_string(a.user));
    // insert() reports false for a phone already seen. AccountByPhone returns the first match, so
    // a second account with the same digits could never be reached by phone.
    if (!phones.insert(a.phone).second) return Error("fixture: phone " + a.phone + " listed twice");
  }
  return Status::Ok();
}

}  // namespace

Result<Fixture> ParseFixture(const std::string& jsonText) {
  Fixture f;
  try {
    json root = json::parse(jsonText);
    // Needed because find() on a non-object reports nothing found: without this check a top-level
    // array would pass as an empty fixture.
    if (!root.is_object()) return Error("fixture: the top level must be an object");
    f = ParseRoot(root);
  } catch (const std::exception& e) {
    return Error(std::string("fixture: ") + e.what());
  }
  // Runs outside the try because its errors already carry the "fixture: " prefix.
  QP_TRY(CheckReferences(f));
  return f;
}

// Opens in binary mode so the bytes reach the parser unchanged. An empty file opens without error
// and then fails in ParseFixture as invalid JSON.
Result<Fixture> LoadFixture(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("fixture: cannot open " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseFixture(ss.str());
}

}  // namespace qp::sandbox
