#include "mcp/server.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "json/writer.h"
#include "mcp/message.h"
#include "os/system.h"

namespace qp::mcp {

namespace {

using CancelFlag = std::atomic<bool>;

struct Request {
  std::string id;  // compact JSON, see Message::id
  std::string method;
  const json::Value* params = nullptr;
};

// A method handler: the result value as compact JSON, or an error for an error answer.
using MethodHandler = std::function<Result<std::string>(const Request&, const CancelFlag&)>;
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

std::string Answer(std::string_view id, std::string_view result) {
  json::Writer w;
  w.BeginObject().Key("id").Raw(id).Key("jsonrpc").String("2.0").Key("result").Raw(result).EndObject();
  std::string line = w.Take();
  line.push_back('\n');
  return line;
}

std::string ErrorAnswer(std::string_view id, std::string_view message) {
  json::Writer w;
  w.BeginObject().Key("error").BeginObject().Key("code").Int(-32000).Key("message").String(message);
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
      if (it != inFlight.end()) it->second->store(true);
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
    std::shared_ptr<CancelFlag> flag;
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
      return [result = std::move(result)](const Request&, const CancelFlag&) -> Result<std::string> {
        return result;
      };
    };
    methods["initialize"] = ignoringParams(std::string(kInitializeResult));
    methods["ping"] = ignoringParams("{}");
    methods["tools/list"] = [tools](const Request& r, const CancelFlag&) { return tools->List(r.params); };
    methods["tools/call"] = [tools](const Request& r, const CancelFlag&) { return tools->Call(r.params); };
    methods["prompts/list"] = [](const Request& r, const CancelFlag&) { return EmptyList(r.params, "prompts"); };
    methods["resources/list"] = [](const Request& r, const CancelFlag&) {
      return EmptyList(r.params, "resources");
    };
    methods["prompts/get"] = [](const Request& r, const CancelFlag&) -> Result<std::string> {
      Result<PromptParams> p = DecodeParams<PromptParams>(r.params, true);
      QP_TRY(p);
      return Error("unknown prompt: " + p->name);
    };
    methods["resources/read"] = [](const Request& r, const CancelFlag&) -> Result<std::string> {
      Result<ResourceParams> p = DecodeParams<ResourceParams>(r.params, true);
      QP_TRY(p);
      return Error("unknown resource: " + p->uri);
    };
  }

  MethodHandler UnknownMethod() {
    return [this](const Request& r, const CancelFlag&) -> Result<std::string> {
      transport.WriteDiagnostic("no handler for method and no default handler: " + r.method);
      return Error("method not found: " + r.method);
    };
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

    Job job{nullptr, nullptr, std::make_shared<CancelFlag>(false)};
    {
      std::unique_lock lock(tablesMu);
      auto it = methods.find(m.method);
      job.handler = it != methods.end() ? it->second : UnknownMethod();
      inFlight[m.id] = job.flag;
    }
    const bool toolCall = m.method == "tools/call";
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
      job.handler = [](const Request&, const CancelFlag&) -> Result<std::string> {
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
    Run(Request{job.message->id, job.message->method, job.message->params}, job.handler, job.flag);
  }

  void Run(const Request& request, const MethodHandler& handler, const std::shared_ptr<CancelFlag>& flag) {
    try {
      Result<std::string> result = [&]() -> Result<std::string> {
        try {
          return handler(request, *flag);
        } catch (const std::exception& e) {
          return Error(e.what());
        } catch (...) {
          return Error("unknown fault in method handler");
        }
      }();
      if (!result) {
        transport.WriteDiagnostic("error: " + result.error().text);
        (void)WriteLine(ErrorAnswer(request.id, result.error().text));
      } else {
        Status written = WriteLine(Answer(request.id, *result));
        if (!written) transport.WriteDiagnostic("error: " + written.error().text);
      }
    } catch (...) {
      // Out of memory while answering: the answer is lost, the endpoint goes on.
    }
    std::unique_lock lock(tablesMu);
    auto it = inFlight.find(request.id);
    if (it != inFlight.end() && it->second == flag) inFlight.erase(it);
    lock.unlock();
    flag->store(true);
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
  std::unordered_map<std::string, NotificationHandler> notifications;
  std::unordered_map<std::string, std::shared_ptr<CancelFlag>> inFlight;  // by Message::id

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
