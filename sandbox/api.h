// The emulated Telegram API: answers the innermost request of an RPC from the fixture and the
// shared state. Every answer is either the TL encoding of the result or an rpc_error.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "tl/tl.h"
#include "world.h"

namespace qp::sandbox {

struct CallContext {
  int32_t dc = 0;
  KeyRecord key;       // the key the request came under (user = its login)
};

struct Reply {
  bool isError = false;
  int32_t code = 0;
  std::string message;
  Bytes body;          // the encoded result when !isError
  static Reply Ok(Bytes body) { return Reply{false, 0, {}, std::move(body)}; }
  static Reply Err(int32_t code, std::string message) { return Reply{true, code, std::move(message), {}}; }
};

// A page of dialogs or messages when the request's limit is 0 or absent.
constexpr int32_t kDefaultPageSize = 20;

class Api {
 public:
  explicit Api(World& world) : world_(world) {}
  Reply Call(const CallContext& ctx, const tl::Object& query);

  // The config answered by help.getConfig on `dc`.
  tl::Object Config(int32_t dc) const;

 private:
  struct PasswordData {
    Bytes salt1, salt2, v;
  };
  const PasswordData& Password(const Account& account);

  Reply GetUsers(const CallContext& ctx, const tl::Object& q);
  Reply SendCode(const CallContext& ctx, const tl::Object& q);
  Reply SignIn(const CallContext& ctx, const tl::Object& q);
  Reply SignUp(const CallContext& ctx, const tl::Object& q);
  Reply GetPassword(const CallContext& ctx, const tl::Object& q);
  Reply CheckPassword(const CallContext& ctx, const tl::Object& q);
  Reply ExportAuthorization(const CallContext& ctx, const tl::Object& q);
  Reply ImportAuthorization(const CallContext& ctx, const tl::Object& q);
  Reply LogOut(const CallContext& ctx, const tl::Object& q);
  Reply ExportLoginToken(const CallContext& ctx, const tl::Object& q);
  Reply ImportLoginToken(const CallContext& ctx, const tl::Object& q);
  // The answer that logs the key in as `account` by QR code: auth.loginTokenSuccess, or 401
  // SESSION_PASSWORD_NEEDED (the password then pending on the key).
  Reply QrLoggedIn(const CallContext& ctx, const Account& account);
  Reply ResolveUsername(const CallContext& ctx, const tl::Object& q);
  Reply GetContacts(const CallContext& ctx, const tl::Object& q);
  Reply GetDialogs(const CallContext& ctx, const tl::Object& q);
  // The entries of a dialog list: a `dialog`, or a `dialogFolder` for a folder entry, with
  // `top` as its top message.
  tl::Object DialogObject(const Account& account, const FixtureDialog& d, int32_t top);
  tl::Object FolderObject(const Account& account, const FixtureDialog& d, int32_t top);
  Reply GetHistory(const CallContext& ctx, const tl::Object& q);
  // messages.search and messages.searchGlobal (search.cpp).
  Reply Search(const CallContext& ctx, const tl::Object& q);
  Reply SearchGlobal(const CallContext& ctx, const tl::Object& q);
  // One page of `msgs` (newest first) as messages.getHistory pages it (offset_id, offset_date,
  // add_offset, limit, max_id, min_id), with the records of `peer`, `also` and the senders.
  Reply MessagesPage(const CallContext& ctx, const tl::Object& q, const Account& account, const PeerRef& peer,
                     std::vector<const FixtureMessage*> msgs, std::string_view method, const PeerRef& also = {});
  // Threads: a forum topic, the comments of a channel post (kept in the channel's discussion
  // group), the replies to a supergroup message.
  Reply GetReplies(const CallContext& ctx, const tl::Object& q);
  Reply GetDiscussionMessage(const CallContext& ctx, const tl::Object& q);
  Reply ReadDiscussion(const CallContext& ctx, const tl::Object& q);
  Reply GetForumTopics(const CallContext& ctx, const tl::Object& q);
  Reply SaveDraft(const CallContext& ctx, const tl::Object& q);
  Reply ReadHistory(const CallContext& ctx, const tl::Object& q);
  Reply ReadChannelHistory(const CallContext& ctx, const tl::Object& q);

  // True when a `not_modified` fault rule takes this call (the answer is then the method's
  // "not modified" constructor).
  bool NotModified(const CallContext& ctx, std::string_view method);
  // Marks the account's dialog with `peer` read; returns how many messages were unread.
  int32_t MarkRead(const Account& account, const PeerRef& peer);
  // Logs the key in as the account's user and builds auth.authorization.
  tl::Object Authorize(const CallContext& ctx, const Account& account);

  World& world_;
  std::mutex mu_;
  std::map<std::string, PasswordData> passwords_;
};

}  // namespace qp::sandbox
