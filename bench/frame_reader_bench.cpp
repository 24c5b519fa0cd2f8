// Reading frames back against its limit, a plain copy of the payload:
//   unframe_tile_into  vs  memcpy_payload_size: memcpy of the payload size (FRAME_PAYLOAD_SIZE per
//                          frame) into a buffer allocated and touched beforehand.
// Both write into such a buffer; the reader checks each frame and copies its payload in one pass.
//   frame_stream_reader: FrameStreamReader::next on each frame of the stream in turn, as a reader
//                        of a pipe calls it; it only checks, so it has no baseline.
// At streams of 1 MiB, 16 MiB, 64 MiB and 256 MiB. Compare medians of one run:
//   frame_reader_bench --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
//                      --benchmark_report_aggregates_only=true
#include <zol_driver/frame_reader.hpp>
#include <zol_driver/framing.hpp>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

namespace {

// A well-formed stream of `stream_size` bytes (a whole number of frames).
std::vector<std::uint8_t> stream_of(std::size_t stream_size) {
  std::vector<std::uint8_t> image(stream_size / zol_driver::FRAME_SIZE *
                                  zol_driver::FRAME_PAYLOAD_SIZE);
  for (std::size_t i = 0; i < image.size(); ++i) {
    image[i] = static_cast<std::uint8_t>(i * 131 + 7);
  }
  auto frames = zol_driver::frame_tile(17, image);
  if (!frames) {
    std::abort();
  }
  return std::move(*frames);
}

void set_counters(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void unframe_tile_into(benchmark::State& state) {
  const std::vector<std::uint8_t> stream = stream_of(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> payload(*zol_driver::unframed_size(stream.size()), 1);
  for (auto _ : state) {
    auto read = zol_driver::unframe_tile_into(stream, payload);
    benchmark::DoNotOptimize(read);
    benchmark::DoNotOptimize(payload.data());
    benchmark::ClobberMemory();
  }
  set_counters(state, stream.size());
}

void frame_stream_reader(benchmark::State& state) {
  const std::vector<std::uint8_t> stream = stream_of(static_cast<std::size_t>(state.range(0)));
  const std::span<const std::uint8_t> frames(stream);
  for (auto _ : state) {
    zol_driver::FrameStreamReader reader;
    for (std::size_t offset = 0; offset < frames.size(); offset += zol_driver::FRAME_SIZE) {
      if (!reader.next(frames.subspan(offset).first<zol_driver::FRAME_SIZE>())) {
        std::abort();
      }
    }
    auto summary = reader.finish(0);
    benchmark::DoNotOptimize(summary);
  }
  set_counters(state, stream.size());
}

void memcpy_payload_size(benchmark::State& state) {
  const std::vector<std::uint8_t> stream = stream_of(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> payload(*zol_driver::unframed_size(stream.size()), 1);
  for (auto _ : state) {
    std::memcpy(payload.data(), stream.data(), payload.size());
    benchmark::DoNotOptimize(payload.data());
    benchmark::ClobberMemory();
  }
  set_counters(state, stream.size());
}

}  // namespace

// Registered size by size, so that each pair of contenders runs side by side.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  for (const std::int64_t size : {std::int64_t{1} << 20, std::int64_t{16} << 20,
                                  std::int64_t{64} << 20, std::int64_t{256} << 20}) {
    benchmark::RegisterBenchmark("unframe_tile_into", &unframe_tile_into)->Arg(size);
    benchmark::RegisterBenchmark("memcpy_payload_size", &memcpy_payload_size)->Arg(size);
  }
  for (const std::int64_t size : {std::int64_t{1} << 20, std::int64_t{16} << 20}) {
    benchmark::RegisterBenchmark("frame_stream_reader", &frame_stream_reader)->Arg(size);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
