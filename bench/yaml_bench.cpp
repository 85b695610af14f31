// The YAML reader on large and hostile texts: a flat mapping of N keys ("key123456: value123456",
// 200,000 keys make 3.6 MB) and a text of ten nested alias levels of nine references
// each, which the reader must refuse quickly and in little memory. peak_rss_MiB is the process's
// peak so far: run the alias filter on its own for that figure.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include "util/yamljson.hpp"

namespace {

using namespace brevik;

std::string flatMapping(int keys) {
  std::string text;
  for (int i = 0; i < keys; ++i) text += fmt::format("key{0:06}: value{0:06}\n", i);
  return text;
}

std::string aliasBomb() {
  std::string text = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i <= 10; ++i) {
    text += fmt::format("a{0}: &a{0} [", i);
    for (int k = 0; k < 9; ++k) text += fmt::format("{}*a{}", k ? ", " : "", i - 1);
    text += "]\n";
  }
  return text;
}

double peakRssMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_FlatMapping(benchmark::State& state) {
  const std::string text = flatMapping(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = yaml::parse(text);
    if (!v || v->size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("not read");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["peak_rss_MiB"] = peakRssMiB();
}
BENCHMARK(BM_FlatMapping)->Arg(10000)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond);

void BM_AliasBomb(benchmark::State& state) {
  const std::string text = aliasBomb();
  for (auto _ : state) {
    auto v = yaml::parse(text);
    if (v || v.error().message().find("expands to too many values") == std::string::npos)
      state.SkipWithError("not refused for its size");
  }
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["peak_rss_MiB"] = peakRssMiB();
}
BENCHMARK(BM_AliasBomb)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
