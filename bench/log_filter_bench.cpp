/*
 * Times parsing a filter string made of one bare level and three target=level entries, and,
 * separately, a pair of checks against the parsed filter: one target below a listed path, one
 * matching no listed target.
 */
#include <benchmark/benchmark.h>

#include "kova_rt/log.hpp"

namespace {

using kova_rt::log::Filter;
using kova_rt::log::Level;

void LogFilterParse(benchmark::State& state) {
  for (auto _ : state) {
    auto f = Filter::parse("info,kova_net=debug,kova_net::attempt=trace,kova_session=warn");
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(LogFilterParse);

void LogFilterEnabled(benchmark::State& state) {
  const Filter f = *Filter::parse("info,kova_net=debug,kova_net::attempt=trace,kova_session=warn");
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.enabled("kova_net::attempt::driver", Level::Debug));
    benchmark::DoNotOptimize(f.enabled("kova_host::ipc", Level::Debug));
  }
}
BENCHMARK(LogFilterEnabled);

}  // namespace
