// The JSON format (--format json): one object per line, for programs to read as the run goes (the
// event schema, tests/schemas/events.schema.json, describes each): the run's start, each check's
// start and result, a check running long, a check run again alone, and the summary; with --list, a
// line per check and one with their count. Names and messages are JSON strings: any UTF-8 text
// comes through exactly, and a byte that is not UTF-8 reads as U+FFFD.
//
//   {"type":"suite","event":"started","test_count":1}
//   {"type":"test","event":"started","name":"suite::passes"}
//   {"type":"test","event":"ok","name":"suite::passes","exec_time":0.000012,"attempts":1}
//   {"type":"suite","event":"ok","passed":1,"failed":0,...,"exec_time":0.000315}
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <zol_text/escape.hpp>
#include <zol_text/text_buffer.hpp>

#include "../options.hpp"
#include "events.hpp"
#include "settings.hpp"
#include "tally.hpp"

namespace zol_runner::detail {

class JsonWriter {
 public:
  static constexpr bool CARRIES_STARTS = true;

  explicit JsonWriter(const ReportSettings& settings);

  void write(zol_text::TextBuffer& out, const Tally& tally, const RunStarted& started);
  void write(zol_text::TextBuffer& out, const Tally& tally, const CheckStarted& started);
  void write(zol_text::TextBuffer& out, const Tally& tally, const CheckSlow& slow);
  void write(zol_text::TextBuffer& out, const Tally& tally, const CheckRunAgainAlone& again);
  void write(zol_text::TextBuffer& out, const Tally& tally, const CheckIgnored& ignored);
  void write(zol_text::TextBuffer& out, const Tally& tally, const CheckFinished& finished);
  void write(zol_text::TextBuffer& out, const Tally& tally, const CheckNotRun& not_run);
  // The summary says so.
  void write(zol_text::TextBuffer&, const Tally&, const RunInterrupted&) {}
  void write(zol_text::TextBuffer& out, const Tally& tally, const RunFinished& finished);
  void write(zol_text::TextBuffer& out, const Tally& tally, const CheckListed& listed);
  void write(zol_text::TextBuffer& out, const Tally& tally, const ListFinished& finished);

 private:
  std::optional<std::uint64_t> shuffle_seed_;
  std::optional<Partition> shard_;
  std::size_t in_other_shards_;
};

static_assert(ReportWriter<JsonWriter>);

// Hands the `started` line of the check `name` to `emit`, in pieces: the one place that writes
// it, for the writer and for a crash handler that must not lose it (crash_output.hpp). Allocates
// nothing and calls nothing but `emit`, so that a signal handler can use it.
template <class Emit>
void emit_json_started_line(std::string_view name, Emit&& emit) {
  emit(std::string_view(R"({"type":"test","event":"started","name":)"));
  zol_text::emit_json_string(name, emit);
  emit(std::string_view("}\n"));
}

}  // namespace zol_runner::detail
