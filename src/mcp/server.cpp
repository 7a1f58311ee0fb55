#include "mcp/server.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "json/writer.h"
#include "mcp/message.h"
#include "mcp/revision.h"
#include "os/system.h"

namespace qp::mcp {

namespace {

struct Request {
  std::string id;  // compact JSON, see Message::id
  std::string method;
  const json::Value* params = nullptr;
  Revision revision = Revision::k20241105;
  bool stateless = false;  // named its version in params._meta
};

// A method handler: the result value as compact JSON, or an error for an error answer.
using MethodHandler = std::function<Result<std::string>(const Request&, std::stop_token)>;
using NotificationHandler = std::function<void(const json::Value* params)>;

constexpr std::string_view kInitializeResult =
    R"({"capabilities":{"prompts":{"listChanged":false},"resources":{"listChanged":false},)"
    R"("tools":{"listChanged":false}},"protocolVersion":"2024-11-05",)"
    R"("serverInfo":{"name":"","version":""}})";

struct PromptParams {
  std::string name;
  static std::span<const Field<PromptParams>> Fields() {
    static constexpr Field<PromptParams> kFields[] = {TextField("name", &PromptParams::name, "")};
    return kFields;
  }
};

struct ResourceParams {
  std::string uri;
  static std::span<const Field<ResourceParams>> Fields() {
    static constexpr Field<ResourceParams> kFields[] = {TextField("uri", &ResourceParams::uri, "")};
    return kFields;
  }
};

struct CancelledParams {
  std::string reason;
  static std::span<const Field<CancelledParams>> Fields() {
    static constexpr Field<CancelledParams> kFields[] = {TextField("reason", &CancelledParams::reason, "")};
    return kFields;
  }
};

// The id of the request that notifications/cancelled names (an integer or a string, as request
// ids are), in the form of Message::id; nullopt when the params cannot be read.
std::optional<std::string> CancelledRequest(const json::Value* params) {
  if (!params || !DecodeParams<CancelledParams>(params, true)) return std::nullopt;
  const json::Value* id = params->Find("requestId");
  if (!id) return std::nullopt;
  return RequestIdOf(*id);
}

struct ProgressParams {
  int64_t progress = 0;
  int64_t total = 0;
  static std::span<const Field<ProgressParams>> Fields() {
    static constexpr Field<ProgressParams> kFields[] = {
        IntField("progress", &ProgressParams::progress, ""),
        IntField("total", &ProgressParams::total, ""),
    };
    return kFields;
  }
};

// The empty listing of prompts or resources, after checking the optional cursor.
Result<std::string> EmptyList(const json::Value* params, std::string_view member) {
  Result<std::optional<std::string>> cursor = ReadCursor(params);
  QP_TRY(cursor);
  return "{\"" + std::string(member) + "\":[]}";
}

struct InitializeParams {
  std::string protocolVersion;
  static std::span<const Field<InitializeParams>> Fields() {
    static constexpr Field<InitializeParams> kFields[] = {
        TextField("protocolVersion", &InitializeParams::protocolVersion, "")};
    return kFields;
  }
};

// The version that "initialize" settles: 2024-11-05 when the client names no version (or params
// that cannot be read), the one it names when this server has it, else the newest of that era.
Revision NegotiatedRevision(const json::Value* params) {
  Result<InitializeParams> p = DecodeParams<InitializeParams>(params, false);
  if (!p || p->protocolVersion.empty()) return Revision::k20241105;
  std::optional<Revision> named = ParseRevision(p->protocolVersion);
  if (!named || IsStateless(*named)) return Revision::k20251125;
  return *named;
}

// `result` (a JSON object) with `members` (compact "key":value pairs) added at its end.
std::string WithMembers(std::string result, std::string_view members) {
  result.pop_back();
  if (result.size() > 1) result.push_back(',');
  result.append(members).push_back('}');
  return result;
}

std::string Answer(std::string_view id, std::string_view result) {
  json::Writer w;
  w.BeginObject().Key("id").Raw(id).Key("jsonrpc").String("2.0").Key("result").Raw(result).EndObject();
  std::string line = w.Take();
  line.push_back('\n');
  return line;
}

// "data" is compact JSON, left out when empty.
std::string ErrorAnswer(std::string_view id, int64_t code, std::string_view message, std::string_view data = {}) {
  json::Writer w;
  w.BeginObject().Key("error").BeginObject().Key("code").Int(code).Key("message").String(message);
  if (!data.empty()) w.Key("data").Raw(data);
  w.EndObject().Key("id").Raw(id).Key("jsonrpc").String("2.0").EndObject();
  std::string line = w.Take();
  line.push_back('\n');
  return line;
}

}  // namespace

struct McpServer::Core : std::enable_shared_from_this<Core> {
  explicit Core(LineTransport t) : transport(t) {
    notifications["notifications/cancelled"] = [this](const json::Value* params) {
      std::optional<std::string> id = CancelledRequest(params);
      if (!id) return;
      std::shared_lock lock(tablesMu);
      auto it = inFlight.find(*id);
      if (it != inFlight.end()) it->second->request_stop();
    };
    // No progress is ever awaited; the params are read and dropped.
    notifications["$/progress"] = [](const json::Value* params) {
      (void)DecodeParams<ProgressParams>(params, true);
    };
  }

  // A request handed to the workers.
  struct Job {
    std::shared_ptr<Message> message;
    MethodHandler handler;
    std::shared_ptr<std::stop_source> stop;
    Revision revision = Revision::k20241105;
    bool stateless = false;
    // A request refused before any handler (stateless requests only): its code and data.
    int64_t refusalCode = 0;
    std::string refusalData;
  };

  ~Core() {
    // Reached only when no thread holds the core any more; a worker may be the last holder and
    // still listed here.
    for (std::thread& t : workers) {
      if (t.joinable()) t.detach();
    }
    if (reader.joinable()) reader.detach();
  }

  void InstallMethods() {
    const ToolRegistry* tools = &registry;
    auto ignoringParams = [](std::string result) {
      return [result = std::move(result)](const Request&, std::stop_token) -> Result<std::string> {
        return result;
      };
    };
    // Runs on the reader, like every method but tools/call, so the version it settles governs
    // exactly the lines after it.
    methods["initialize"] = [this](const Request& r, std::stop_token) -> Result<std::string> {
      const Revision revision = NegotiatedRevision(r.params);
      session.store(revision);
      if (revision == Revision::k20241105) return std::string(kInitializeResult);
      json::Writer w;
      w.BeginObject().Key("capabilities").Raw(
          R"({"prompts":{"listChanged":false},"resources":{"listChanged":false},"tools":{"listChanged":false}})");
      if (!identity.instructions.empty()) w.Key("instructions").String(identity.instructions);
      w.Key("protocolVersion").String(RevisionName(revision));
      w.Key("serverInfo").BeginObject().Key("name").String(identity.name);
      w.Key("version").String(identity.version).EndObject().EndObject();
      return w.Take();
    };
    methods["ping"] = ignoringParams("{}");
    methods["tools/list"] = [tools](const Request& r, std::stop_token) { return tools->List(r.params, r.revision); };
    methods["tools/call"] = [tools](const Request& r, std::stop_token stop) {
      return tools->Call(r.params, r.revision, std::move(stop));
    };
    methods["prompts/list"] = [](const Request& r, std::stop_token) { return EmptyList(r.params, "prompts"); };
    methods["resources/list"] = [](const Request& r, std::stop_token) {
      return EmptyList(r.params, "resources");
    };
    methods["prompts/get"] = [](const Request& r, std::stop_token) -> Result<std::string> {
      Result<PromptParams> p = DecodeParams<PromptParams>(r.params, true);
      QP_TRY(p);
      return Error("unknown prompt: " + p->name);
    };
    methods["resources/read"] = [](const Request& r, std::stop_token) -> Result<std::string> {
      Result<ResourceParams> p = DecodeParams<ResourceParams>(r.params, true);
      QP_TRY(p);
      return Error("unknown resource: " + p->uri);
    };

    // The stateless revision has only these; ping and the rest stay with the initialize era.
    statelessMethods["tools/list"] = methods["tools/list"];
    statelessMethods["tools/call"] = methods["tools/call"];
    statelessMethods["server/discover"] = [this](const Request&, std::stop_token) -> Result<std::string> {
      json::Writer w;
      w.BeginObject().Key("supportedVersions").BeginArray();
      for (std::string_view name : kRevisionNames) w.String(name);
      w.EndArray().Key("capabilities").Raw(R"({"tools":{"listChanged":false}})");
      if (!identity.instructions.empty()) w.Key("instructions").String(identity.instructions);
      w.Key("_meta").BeginObject().Key(kServerInfoMeta).BeginObject().Key("name").String(identity.name);
      w.Key("version").String(identity.version).EndObject().EndObject().EndObject();
      return w.Take();
    };
  }

  MethodHandler UnknownMethod() {
    return [this](const Request& r, std::stop_token) -> Result<std::string> {
      transport.WriteDiagnostic("no handler for method and no default handler: " + r.method);
      return Error("method not found: " + r.method);
    };
  }

  // A request that names its version in params._meta (server/discover always counts as one):
  // the revision and handler that serve it, or the refusal of a request that is not well formed
  // or of a version this server does not speak. Under the table lock.
  void ClassifyStateless(const Message& m, const json::Value* meta, Job& job) {
    job.stateless = true;
    const json::Value* version = meta ? meta->Find(kProtocolVersionMeta) : nullptr;
    const json::Value* capabilities = meta ? meta->Find(kClientCapabilitiesMeta) : nullptr;
    auto refuse = [&job](int64_t code, std::string message, std::string data = {}) {
      job.refusalCode = code;
      job.refusalData = std::move(data);
      job.handler = [message = std::move(message)](const Request&, std::stop_token) -> Result<std::string> {
        return Error(message);
      };
    };
    if (!version || !version->IsString() || !capabilities || !capabilities->IsObject()) {
      refuse(kInvalidParams, "invalid params: _meta must hold \"" + std::string(kProtocolVersionMeta) +
                                 "\" (a string) and \"" + std::string(kClientCapabilitiesMeta) + "\" (an object)");
      return;
    }
    std::optional<Revision> revision = ParseRevision(version->text);
    if (!revision) {
      json::Writer data;
      data.BeginObject().Key("supported").BeginArray();
      for (std::string_view name : kRevisionNames) data.String(name);
      data.EndArray().Key("requested").String(version->text).EndObject();
      refuse(kUnsupportedVersion, "unsupported protocol version: " + version->text, data.Take());
      return;
    }
    job.revision = *revision;
    auto it = statelessMethods.find(m.method);
    if (it == statelessMethods.end()) {
      job.refusalCode = kMethodNotFound;
      job.handler = UnknownMethod();
      return;
    }
    job.handler = it->second;
  }

  void Read() {
    // A closed output must fail the write, not end the process: keep SIGPIPE from this thread
    // and, by inheritance, from every worker it starts.
    os::BlockBrokenPipe();
    transport.ReadLines([this](std::string_view line) { HandleLine(line); });
    std::lock_guard lock(poolMu);
    inputEnded = true;
    jobReady.notify_all();
  }

  void HandleLine(std::string_view line) {
    Message m = Classify(line);
    if (m.kind == MessageKind::kNotification) {
      // Notification handlers only touch tables; they run on the reader, never blocking it.
      NotificationHandler handler;
      {
        std::shared_lock lock(tablesMu);
        auto it = notifications.find(m.method);
        if (it == notifications.end()) return;
        handler = it->second;
      }
      try {
        handler(m.params);
      } catch (...) {
      }
      return;
    }
    if (m.kind != MessageKind::kRequest) return;

    Job job;
    job.stop = std::make_shared<std::stop_source>();
    const json::Value* meta = m.params && m.params->IsObject() ? m.params->Find("_meta") : nullptr;
    const json::Value* version = meta && meta->IsObject() ? meta->Find(kProtocolVersionMeta) : nullptr;
    {
      std::unique_lock lock(tablesMu);
      if (version || m.method == "server/discover") {
        ClassifyStateless(m, meta && meta->IsObject() ? meta : nullptr, job);
      } else {
        auto it = methods.find(m.method);
        job.handler = it != methods.end() ? it->second : UnknownMethod();
        job.revision = session.load();
      }
      inFlight[m.id] = job.stop;
    }
    const bool toolCall = m.method == "tools/call" && job.refusalCode == 0;
    job.message = std::make_shared<Message>(std::move(m));
    if (toolCall) {
      Enqueue(std::move(job));
    } else {
      Run(job);
    }
  }

  // Hands a tool call to the workers, starting one more when every worker is taken. A call that
  // finds the queue full is answered at once with an error: the reader never waits for room.
  void Enqueue(Job job) {
    std::unique_lock lock(poolMu);
    if (queue.size() >= McpServer::kQueued) {
      lock.unlock();
      job.handler = [](const Request&, std::stop_token) -> Result<std::string> {
        return Error(std::string(McpServer::kBusy));
      };
      Run(job);
      return;
    }
    queue.push_back(std::move(job));
    if (queue.size() > idle && workers.size() < McpServer::kWorkers) {
      try {
        workers.emplace_back([self = shared_from_this()] { self->Work(); });
      } catch (const std::system_error&) {
        // Fewer workers then; with none at all, the reader answers below.
      }
    }
    if (workers.empty()) {
      Job here = std::move(queue.back());
      queue.pop_back();
      lock.unlock();
      Run(here);
      return;
    }
    jobReady.notify_one();
  }

  void Work() {
    std::unique_lock lock(poolMu);
    for (;;) {
      ++idle;
      jobReady.wait(lock, [&] { return !queue.empty() || inputEnded; });
      --idle;
      if (queue.empty()) return;  // input has ended and every call was taken
      Job job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      Run(job);
      job = Job{};  // the request's data goes before the next wait
      lock.lock();
    }
  }

  void Run(const Job& job) {
    const Message& m = *job.message;
    Request request{m.id, m.method, m.params, job.revision, job.stateless};
    try {
      Result<std::string> result = [&]() -> Result<std::string> {
        try {
          return job.handler(request, job.stop->get_token());
        } catch (const std::exception& e) {
          return Error(e.what());
        } catch (...) {
          return Error("unknown fault in method handler");
        }
      }();
      if (!result) {
        transport.WriteDiagnostic("error: " + result.error().text);
        (void)WriteLine(ErrorAnswer(request.id, ErrorCode(job, result.error()), result.error().text, job.refusalData));
      } else {
        std::string value = std::move(*result);
        if (IsStateless(request.revision) && request.stateless) value = Complete(request.method, std::move(value));
        Status written = WriteLine(Answer(request.id, value));
        if (!written) transport.WriteDiagnostic("error: " + written.error().text);
      }
    } catch (...) {
      // Out of memory while answering: the answer is lost, the endpoint goes on.
    }
    std::unique_lock lock(tablesMu);
    auto it = inFlight.find(request.id);
    if (it != inFlight.end() && it->second == job.stop) inFlight.erase(it);
    lock.unlock();
    job.stop->request_stop();
  }

  // Requests of the initialize era keep the one code they always had; stateless ones get the
  // code of the kind of failure.
  static int64_t ErrorCode(const Job& job, const Error& error) {
    if (job.refusalCode != 0) return job.refusalCode;
    if (!job.stateless) return kLegacyErrorCode;
    return error.Is(ErrorKind::kUsage) ? kInvalidParams : kLegacyErrorCode;
  }

  // A stateless result: marked complete; the tool list, which never changes while the server
  // runs but differs between its settings, with the cache hints that the revision requires,
  // kept private and unstored.
  static std::string Complete(std::string_view method, std::string result) {
    if (method == "tools/list") return WithMembers(std::move(result), R"("ttlMs":0,"cacheScope":"private","resultType":"complete")");
    return WithMembers(std::move(result), R"("resultType":"complete")");
  }

  Status WriteLine(const std::string& line) {
    std::lock_guard lock(outputMu);
    return transport.Write(line);
  }

  LineTransport transport;
  ToolRegistry registry;
  bool started = false;

  std::shared_mutex tablesMu;  // methods, notifications, inFlight
  std::unordered_map<std::string, MethodHandler> methods;
  std::unordered_map<std::string, MethodHandler> statelessMethods;
  std::unordered_map<std::string, NotificationHandler> notifications;
  std::unordered_map<std::string, std::shared_ptr<std::stop_source>> inFlight;  // by Message::id
  Identity identity;                                    // set before Start
  std::atomic<Revision> session{Revision::k20241105};  // settled by the last initialize

  std::mutex outputMu;

  std::mutex poolMu;                  // queue, idle, inputEnded, workers
  std::condition_variable jobReady;  // a call was queued, or input ended
  std::deque<Job> queue;
  size_t idle = 0;                   // workers waiting for a call
  bool inputEnded = false;
  std::vector<std::thread> workers;  // started by the reader only
  std::thread reader;
};

McpServer::McpServer(LineTransport transport) : core_(std::make_shared<Core>(transport)) {}

McpServer::~McpServer() {
  // Without WaitUntilDone the reader may still be blocked on input; it and any request threads
  // keep the core alive until they end.
  if (core_->reader.joinable()) core_->reader.detach();
}

Status McpServer::AddEntry(ToolEntry entry) {
  if (core_->started) return Error("cannot add tool " + entry.name + ": server is already running");
  core_->registry.Add(std::move(entry));
  return Status::Ok();
}

void McpServer::SetIdentity(Identity identity) { core_->identity = std::move(identity); }

Status McpServer::Start() {
  if (core_->started) return Error("server is already running");
  {
    std::unique_lock lock(core_->tablesMu);
    core_->InstallMethods();
  }
  core_->registry.Freeze();
  core_->workers.reserve(kWorkers);  // so that adding a worker can fail only to start it
  try {
    core_->reader = std::thread([core = core_] { core->Read(); });
  } catch (const std::system_error& e) {
    return Error(std::string("failed to start the input reader: ") + e.what());
  }
  core_->started = true;
  return Status::Ok();
}

void McpServer::WaitUntilDone() {
  if (!core_->started) return;
  if (core_->reader.joinable()) core_->reader.join();
  // With the reader gone no worker is added; each ends once the queue is empty.
  for (std::thread& t : core_->workers) {
    if (t.joinable()) t.join();
  }
}

}  // namespace qp::mcp
