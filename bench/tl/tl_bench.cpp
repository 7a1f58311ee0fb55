// TL codec speed: schema parsing (paid once per process, on first use) and the decoding and
// encoding of a large messages.dialogsSlice answer (100 dialogs, their messages with media,
// users and channels).
#include <benchmark/benchmark.h>

#include "tl/sample_objects.h"
#include "tl/tl.h"

namespace qp::tl::embedded {
extern const char kApiSchemaText[];
extern const unsigned long kApiSchemaTextSize;
extern const char kMtprotoSchemaText[];
extern const unsigned long kMtprotoSchemaTextSize;
}  // namespace qp::tl::embedded

namespace {

using namespace qp;

void BM_SchemaParse(benchmark::State& state) {
  std::string_view api(tl::embedded::kApiSchemaText, tl::embedded::kApiSchemaTextSize);
  std::string_view mt(tl::embedded::kMtprotoSchemaText, tl::embedded::kMtprotoSchemaTextSize);
  for (auto _ : state) {
    auto s = tl::Schema::Parse(api, mt);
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
