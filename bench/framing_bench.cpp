// Framing against its limit, a plain copy of the framed size:
//   frame_tile_into  vs  memcpy_framed_size: memcpy of the framed size into a buffer allocated and
//                        touched beforehand;
//   frame_tile       vs  zeroed_vector_and_memcpy: a zero-filled std::vector of the framed size
//                        followed by one memcpy into it.
// Each at image sizes of 993 B, 64 KiB, 1 MiB, 16 MiB and 256 MiB. Compare medians of one run:
//   framing_bench --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
//                 --benchmark_report_aggregates_only=true
// At 993 B the allocation dominates frame_tile and its baseline, and what glibc takes for a 2 KiB
// block depends on the holes that earlier allocations (the harness's too) left in the heap: compare
// several runs there. At 256 MiB memory bandwidth decides, which other work on the machine shares.
#include <zol_driver/framing.hpp>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

namespace {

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

void frame_tile(benchmark::State& state) {
  // Allocated as the baseline's source is, so that both allocate their output from the same heap.
  const auto length = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> source = image_of(framed_size_of(length));
  const std::span<const std::uint8_t> image = std::span(source).first(length);
  for (auto _ : state) {
    auto framed = zol_driver::frame_tile(17, image);
    benchmark::DoNotOptimize(framed);
    benchmark::ClobberMemory();
  }
  set_counters(state, framed_size_of(image.size()));
}

void zeroed_vector_and_memcpy(benchmark::State& state) {
  const std::size_t framed = framed_size_of(static_cast<std::size_t>(state.range(0)));
  const std::vector<std::uint8_t> source = image_of(framed);
  for (auto _ : state) {
    std::vector<std::uint8_t> output(framed);
    std::memcpy(output.data(), source.data(), framed);
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  set_counters(state, framed);
}

}  // namespace

// Registered size by size, so that each pair of contenders runs side by side.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  for (const std::int64_t size : {std::int64_t{993}, std::int64_t{64} << 10, std::int64_t{1} << 20,
                                  std::int64_t{16} << 20, std::int64_t{256} << 20}) {
    benchmark::RegisterBenchmark("frame_tile_into", &frame_tile_into)->Arg(size);
    benchmark::RegisterBenchmark("memcpy_framed_size", &memcpy_framed_size)->Arg(size);
    benchmark::RegisterBenchmark("frame_tile", &frame_tile)->Arg(size);
    benchmark::RegisterBenchmark("zeroed_vector_and_memcpy", &zeroed_vector_and_memcpy)->Arg(size);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
