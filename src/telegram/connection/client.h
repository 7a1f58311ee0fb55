// The Telegram client of one tool call (or of the login): restore the session, connect to the
// home data centre, run one callback with typed requests, save the session, disconnect.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "common/error.h"
#include "proxy/settings.h"
#include "telegram/connection/session_file.h"
#include "telegram/connection/settings.h"
#include "telegram/invoker.h"
#include "tl/tl.h"

namespace qp::telegram {

class ConnectionKeeper;
class TelegramClient;

// Handed to the callback of one run, and valid while the callback runs: it is cancelled when
// the run ends or the run's connection fails for good.
class Context {
 public:
  bool Cancelled() const;

 private:
  friend class TelegramClient;
  explicit Context(const TelegramClient& client) : client_(client) {}
  const TelegramClient& client_;
};

class TelegramClient {
 public:
  TelegramClient(int64_t appId, std::string appHash, std::string sessionPath);
  // With a keeper, the run takes the connection it keeps open between runs, or opens one and
  // leaves it there (see ConnectionKeeper); the settings below then apply to a connection the
  // run opens. `keeper` must outlive the client.
  TelegramClient(int64_t appId, std::string appHash, std::string sessionPath,
                 ConnectionKeeper* keeper);
  ~TelegramClient();
  TelegramClient(const TelegramClient&) = delete;
  TelegramClient& operator=(const TelegramClient&) = delete;

  // How long RunWith waits for the first connection to become ready before it fails with
  // "connect: Telegram could not be reached within 30 seconds". 30 seconds by default;
  // nullopt keeps retrying without limit (the login). A proxy's refusal ends the wait at once
  // (it is a permanent failure). Call before RunWith.
  void SetReadyTimeout(std::optional<std::chrono::milliseconds> limit);
  // The longest a whole run may take, from RunWith to its end: the wait for the connection
  // counts, and a request still unanswered when it passes fails with "no answer from Telegram
  // within <n> seconds" (the run's context is cancelled, so the callback ends too). nullopt,
  // the default, sets none. Call before RunWith.
  void SetRunLimit(std::optional<std::chrono::milliseconds> limit);
  void SetTimings(const ClientTimings& timings);
  // How the run starts from the session file (see SessionStart); kExisting by default, so a
  // tool call never makes a key of its own (not even when a data centre answers that it does
  // not know the stored one) and never creates the file. A login (kMayCreate, kFresh) writes
  // nothing until the callback has succeeded: then the session is saved once (under the save
  // rules of Save, so a file that another run wrote meanwhile is left alone).
  void SetSessionStart(SessionStart start);
  // Every connection of the run goes through `proxy` (never directly). Call before RunWith.
  void SetProxy(std::shared_ptr<const proxy::Settings> proxy);
  // Makes session saves part of the run's outcome (the login: a key must not be authorized
  // unless it is kept). RunWith then fails with "save session: <cause>" when the save of the
  // first session failed, before the callback is called, or when the run's last save failed,
  // and with "save session: another run replaced the session file" when the file does not hold
  // the run's key at the end. Otherwise a failed save leaves the old file and the run goes on.
  void RequireSaves();
  // After each failed attempt to reach the home data centre (settings.h). Call before RunWith.
  void OnRetry(RetryObserver observer);

  // Before RunWith: on a connection the run opens, the callback starts at once instead of once
  // the connection is ready. Its first request goes out in the same packet as the connection's
  // first request, and its first Invoke waits for the connection as RunWith would have (see
  // mtproto::DcLink::Submit for when that answer is used and when the request goes out again
  // on its own). The run's outcome is the same as without: when the connection does not become
  // ready, Invoke fails with "context canceled" and RunWith with its own errors, whatever the
  // callback returned. On a kept connection already open the callback starts once it is ready.
  void StartCallbackAtOnce();
  // Before RunWith: with each update the server pushes (settings.h). Only sessions that sent a
  // request with InvokeTakingUpdates get any; a Wait under way looks at its condition again
  // after the observer returned.
  void OnUpdate(UpdateObserver observer);
  // Before RunWith: once `stop` is signalled (the MCP client cancelled the tool call), Invoke
  // sends nothing more and fails with "rpcDoRequest: context canceled" (kind kCancelled), and
  // Context::Cancelled holds. An answer already awaited is still awaited.
  void StopOn(std::stop_token stop);

  using Callback = std::function<Status(const Context&)>;
  // Runs once: restore (errors returned without prefix), connect and wait until ready, call the
  // callback ("callback: ..." on its error), close. Permanent connection failures are returned
  // as they are.
  Status RunWith(const Callback& callback);

  // Inside the callback. Sends `request` inside invokeWithoutUpdates and returns the decoded
  // answer (typed by the function's result type). Every failure reads "rpcDoRequest: ..."; a
  // Telegram error reads "rpc error code <code>: <message>" or
  // "rpc error code <code>: <type> (<argument>)" and carries Error::rpc.
  Result<tl::Value> Invoke(const Context& ctx, const tl::Object& request);
  // Invoke without the invokeWithoutUpdates wrapper: from then on the server pushes this
  // session's updates (see OnUpdate).
  Result<tl::Value> InvokeTakingUpdates(const Context& ctx, const tl::Object& request);
  // Makes `dc` the home data centre, as a move asked for by Telegram does: a new connection
  // and key there, saved in the session file. "migrate to dc: <reason>" when it does not
  // become ready in time.
  Status MoveHome(const Context& ctx, int32_t dc);
  // Waits until `done` holds, the run is cancelled or `deadline` passes. `done` is looked at
  // again after every update and answer.
  void Wait(const Context& ctx, std::chrono::steady_clock::time_point deadline,
            const std::function<bool()>& done);
  // users.getUsers([inputUserSelf]); the first `user` of the answer.
  Result<tl::ObjectPtr> FetchSelf(const Context& ctx);
  // The request FetchSelf sends.
  static tl::Object SelfRequest();

  struct Impl;

 private:
  friend class Context;
  Result<tl::Value> InvokeRequest(const Context& ctx, const tl::Object& request, bool takeUpdates);
  std::unique_ptr<Impl> impl_;
};

// The request function that code written against Invoker (the login, the names) is handed
// inside a run's callback: client.Invoke with the callback's context. Valid while the callback
// runs.
Invoker BindInvoker(TelegramClient& client, const Context& ctx);

}  // namespace qp::telegram
