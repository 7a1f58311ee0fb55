// TL codec speed: schema parsing (which the build does once, in tl_gen; the program uses the
// tables it writes) and the decoding and encoding of a large messages.dialogsSlice answer (100
// dialogs, their messages with media, users and channels).
#include <fstream>
#include <sstream>

#include <benchmark/benchmark.h>

#include "tl/sample_objects.h"
#include "tl/tl.h"

namespace {

using namespace qp;

std::string ReadSchemaFile(const char* name) {
  std::ifstream in(std::string(QP_DATA_DIR) + "/telegram/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void BM_SchemaParse(benchmark::State& state) {
  const std::string api = ReadSchemaFile("api.tl");
  const std::string mt = ReadSchemaFile("mtproto.tl");
  const std::string builtin = ReadSchemaFile("builtin.tl");
  for (auto _ : state) {
    auto s = tl::Schema::Parse(api, mt, builtin);
    if (!s) state.SkipWithError(s.error().text.c_str());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SchemaParse)->Unit(benchmark::kMillisecond);

const Bytes& DialogsWire() {
  static const Bytes wire = *tl::Encode(tl::samples::DialogsSlice(100));
  return wire;
}

void BM_DecodeDialogsSlice(benchmark::State& state) {
  const Bytes& wire = DialogsWire();
  for (auto _ : state) {
    auto v = tl::Decode(wire, "messages.Dialogs");
    if (!v) state.SkipWithError(v.error().text.c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
  state.counters["answer_bytes"] = static_cast<double>(wire.size());
}
BENCHMARK(BM_DecodeDialogsSlice)->Unit(benchmark::kMicrosecond);

void BM_EncodeDialogsSlice(benchmark::State& state) {
  const Bytes& wire = DialogsWire();
  auto decoded = tl::DecodeObject(wire);
  for (auto _ : state) {
    auto b = tl::Encode(**decoded);
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_EncodeDialogsSlice)->Unit(benchmark::kMicrosecond);

}  // namespace
