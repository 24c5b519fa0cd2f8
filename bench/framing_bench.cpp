// Framing against its limit, a plain copy of the framed size:
//   frame_tile_into              against  memcpy_framed_size: a memcpy of the framed size into a
//                                         buffer allocated and touched beforehand;
//   frame_tile_vs_vector_memcpy  frame_tile against a zero-filled std::vector of the framed size
//                                followed by one memcpy into it; the counters `subject` and
//                                `baseline` are the seconds one call of each takes, `ratio` the
//                                first over the second.
// Each at image sizes of 993 B, 64 KiB, 1 MiB, 16 MiB and 256 MiB. Compare medians of one run:
//   framing_bench --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
//                 --benchmark_report_aggregates_only=true
//
// frame_tile and its baseline take turns in one loop, a batch of calls each, reading the same
// source, and each frees its block before the other's turn: both get the same block from the same
// heap. Timed apart, each got whatever block the heap's history (the harness's allocations, the
// order random interleaving chose) left it: a 2 KiB block taken from the top of the heap costs
// about 20 ns to allocate and free, one carved out of a free chunk 27-30 ns, and at 993 B a run
// whose two contenders drew differently gave a ratio near 1.25, one whose contenders drew alike
// 0.97-1.07. frame_tile_into and memcpy allocate their buffers once, before their loops, and run
// apart: taking turns on one output, each writing where the other had just written, raised the
// ratio at 256 MiB from 1.01-1.13 to 1.10-1.19. At 256 MiB memory bandwidth decides, which other
// work on the machine shares.
#include <zol_driver/framing.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> image_of(std::size_t length) {
  std::vector<std::uint8_t> image(length);
  for (std::size_t i = 0; i < length; ++i) {
    image[i] = static_cast<std::uint8_t>(i * 131 + 7);
  }
  return image;
}

std::size_t framed_size_of(std::size_t image_length) {
  const auto size = zol_driver::framed_size(image_length);
  if (!size) {
    std::abort();
  }
  return *size;
}

void set_counters(benchmark::State& state, std::size_t framed) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * framed));
}

// Calls `contender` `calls` times and adds the time they took to `total`.
template <typename Contender>
void time_turn(Contender& contender, std::size_t calls, Clock::duration& total) {
  const Clock::time_point start = Clock::now();
  for (std::size_t call = 0; call < calls; ++call) {
    contender();
  }
  total += Clock::now() - start;
}

// Times `subject` and `baseline`, which each write `framed` bytes, in turns, and reports the time
// of one call of each and their ratio as counters.
template <typename Subject, typename Baseline>
void take_turns(benchmark::State& state, std::size_t framed, Subject subject, Baseline baseline) {
  // About 1 MiB written per turn, so that reading the clock is lost in a turn's calls.
  const std::size_t calls = std::max<std::size_t>(1, (std::size_t{1} << 20) / framed);
  Clock::duration subject_time{};
  Clock::duration baseline_time{};
  bool subject_first = true;
  for (auto _ : state) {
    // Who goes first alternates, so that neither always finds what the other left in the caches.
    if (subject_first) {
      time_turn(subject, calls, subject_time);
      time_turn(baseline, calls, baseline_time);
    } else {
      time_turn(baseline, calls, baseline_time);
      time_turn(subject, calls, subject_time);
    }
    subject_first = !subject_first;
  }
  const double total_calls = static_cast<double>(state.iterations()) * static_cast<double>(calls);
  const double subject_seconds = std::chrono::duration<double>(subject_time).count() / total_calls;
  const double baseline_seconds =
      std::chrono::duration<double>(baseline_time).count() / total_calls;
  state.counters["subject"] = subject_seconds;
  state.counters["baseline"] = baseline_seconds;
  state.counters["ratio"] = subject_seconds / baseline_seconds;
}

void frame_tile_into(benchmark::State& state) {
  const std::vector<std::uint8_t> image = image_of(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> output(framed_size_of(image.size()), 1);
  for (auto _ : state) {
    auto written = zol_driver::frame_tile_into(17, image, output);
    benchmark::DoNotOptimize(written);
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  set_counters(state, output.size());
}

void memcpy_framed_size(benchmark::State& state) {
  const std::size_t framed = framed_size_of(static_cast<std::size_t>(state.range(0)));
  const std::vector<std::uint8_t> source = image_of(framed);
  std::vector<std::uint8_t> output(framed, 1);
  for (auto _ : state) {
    std::memcpy(output.data(), source.data(), framed);
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  set_counters(state, framed);
}

void frame_tile_vs_vector_memcpy(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  const std::size_t framed = framed_size_of(length);
  const std::vector<std::uint8_t> source = image_of(framed);
  const std::span<const std::uint8_t> image = std::span(source).first(length);
  take_turns(
      state, framed,
      [&] {
        auto frames = zol_driver::frame_tile(17, image);
        benchmark::DoNotOptimize(frames);
        benchmark::ClobberMemory();
      },
      [&] {
        std::vector<std::uint8_t> output(framed);
        std::memcpy(output.data(), source.data(), framed);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
      });
}

}  // namespace

// Registered size by size, so that the contenders of one size run side by side.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  for (const std::int64_t size : {std::int64_t{993}, std::int64_t{64} << 10, std::int64_t{1} << 20,
                                  std::int64_t{16} << 20, std::int64_t{256} << 20}) {
    benchmark::RegisterBenchmark("frame_tile_into", &frame_tile_into)->Arg(size);
    benchmark::RegisterBenchmark("memcpy_framed_size", &memcpy_framed_size)->Arg(size);
    benchmark::RegisterBenchmark("frame_tile_vs_vector_memcpy", &frame_tile_vs_vector_memcpy)
        ->Arg(size);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
