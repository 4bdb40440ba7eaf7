// Micro-benchmarks of the text paths every reading takes: the whole-text
// matchers (a bare value, an identification reply, and a long line, which
// must stay linear) and line assembly of a stream of readings.
#include <benchmark/benchmark.h>

#include <string>

#include "core/patterns.h"
#include "link/received_text.h"

namespace {

void BM_MatchValue(benchmark::State& state) {
  const std::string reading = "+12.345 >";
  for (auto _ : state) benchmark::DoNotOptimize(qx::MatchValue(reading));
}
BENCHMARK(BM_MatchValue);

void BM_MatchModel(benchmark::State& state) {
  const std::string reply = "Quivex QX-ZU7 v2.1\r\nready";
  for (auto _ : state) benchmark::DoNotOptimize(qx::MatchModel(reply));
}
BENCHMARK(BM_MatchModel);

// Time per byte must not grow with the length.
void BM_MatchModelLongLine(benchmark::State& state) {
  const std::string line = std::string(static_cast<std::size_t>(state.range(0)), 'x') + "QX-ZU7";
  for (auto _ : state) benchmark::DoNotOptimize(qx::MatchModel(line));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MatchModelLongLine)->Range(1 << 10, 1 << 20);

// One reading a block, as the chip's latency timer delivers them.
void BM_LineAssembly(benchmark::State& state) {
  qx::ReceivedText text;
  const std::string owner = "A1";
  const std::string endOfFrame = "\r";
  for (auto _ : state) {
    text.Append("12.345\r", owner);
    benchmark::DoNotOptimize(text.TakeLines(endOfFrame));
  }
}
BENCHMARK(BM_LineAssembly);

}  // namespace

BENCHMARK_MAIN();
