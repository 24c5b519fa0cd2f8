#include "crash_output.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "report/json.hpp"
#include "sink.hpp"

namespace zol_runner::detail {
namespace {

// The handler can reach the report only through a process-wide pointer: signals have no context.
std::atomic<CrashOutput*> watched{nullptr};
static_assert(std::atomic<CrashOutput*>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<pid_t>::is_always_lock_free);

// A line gathered on the stack and written in few write(2) calls: a signal handler cannot
// allocate.
class StackLine {
 public:
  explicit StackLine(int fd) noexcept : fd_(fd) {}

  void add(std::string_view piece) noexcept {
    while (!piece.empty()) {
      const std::size_t room = std::min(piece.size(), sizeof buffer_ - used_);
      std::memcpy(buffer_ + used_, piece.data(), room);
      used_ += room;
      piece.remove_prefix(room);
      if (used_ == sizeof buffer_) {
        flush();
      }
    }
  }

  void flush() noexcept {
    if (error_ == 0) {
      error_ = write_all(fd_, std::string_view(buffer_, used_));
    }
    used_ = 0;
  }

 private:
  int fd_;
  char buffer_[512] = {};
  std::size_t used_ = 0;
  int error_ = 0;
};

}  // namespace

CrashOutput::CrashOutput(int fd, std::span<const RunnableCheck> checks, bool starts)
    : fd_(fd),
      checks_(checks),
      starts_(starts),
      started_in_(starts ? std::make_unique<std::atomic<std::uint64_t>[]>(checks.size())
                         : nullptr) {}

int CrashOutput::write(std::string_view text) noexcept {
  const std::uint64_t number = ++writes_;
  size_.store(text.size());
  done_.store(0);
  data_.store(
      text.data());  // NOLINT(bugprone-suspicious-stringview-data-usage): `size_` goes with it
  current_.store(number);
  const pid_t self = ::gettid();
  const int error = write_all(
      fd_, text,
      [&] {
        // Announced before looking, as the handler sets `crashing_` before looking at `writer_`:
        // either this sees the crash, or the handler waits for this write(2) to return.
        writer_.store(self);
        if (crashing_.load()) {
          writer_.store(0);
          while (true) {
            ::pause();  // the handler finishes the text; the process dies by the crash's signal
          }
        }
      },
      [&](std::size_t done) {
        done_.store(done);
        writer_.store(0);
      });
  // Settled before the write stops being the one in progress, for a handler that reads it then.
  if (error != 0) {
    failed_.store(true);
  } else {
    written_.store(number);
  }
  current_.store(0);
  return error;
}

void CrashOutput::started(const RunnableCheck& check) noexcept {
  const RunnableCheck* const first = checks_.data();
  if (starts_ && std::greater_equal<>()(&check, first) &&
      std::less<>()(&check, first + checks_.size())) {
    started_in_[static_cast<std::size_t>(&check - first)].store(writes_ + 1);
  }
}

void CrashOutput::finish_write() noexcept {
  crashing_.store(true);
  const pid_t self = ::gettid();
  // A write(2) in progress returns once the destination takes its bytes; only then is it known
  // how far it got. The handler's own thread cannot be inside one.
  for (pid_t writer = writer_.load(); writer != 0 && writer != self; writer = writer_.load()) {
  }
  // The writer may be between writes: read the published write until it reads the same twice.
  std::uint64_t number = 0;
  const char* data = nullptr;
  std::size_t size = 0;
  std::size_t done = 0;
  do {
    number = current_.load();
    data = data_.load();
    size = size_.load();
    done = done_.load();
  } while (number != current_.load());
  if (number == 0 || failed_.load()) {
    return;
  }
  if (write_all(fd_, std::string_view(data + done, size - done)) == 0) {
    written_.store(number);
  } else {
    failed_.store(true);
  }
}

void CrashOutput::write_missing_starts(const RunningChecks& run) noexcept {
  if (!starts_ || failed_.load() || run.checks().data() != checks_.data()) {
    return;
  }
  const std::uint64_t written = written_.load();
  for (std::size_t i = 0; i < checks_.size(); ++i) {
    const std::uint64_t carried_by = started_in_[i].load();
    if (!run.running(i) || (carried_by != 0 && carried_by <= written)) {
      continue;
    }
    StackLine line(fd_);
    emit_json_started_line(checks_[i].name(), [&](std::string_view piece) { line.add(piece); });
    line.flush();
  }
}

CrashOutputWatch::CrashOutputWatch(CrashOutput* output) noexcept : output_(output) {
  if (output_ != nullptr) {
    watched.store(output_);
  }
}

CrashOutputWatch::~CrashOutputWatch() {
  if (output_ != nullptr) {
    watched.store(nullptr);
  }
}

void finish_report_write() noexcept {
  if (CrashOutput* output = watched.load()) {
    output->finish_write();
  }
}

void write_missing_starts(const RunningChecks& run) noexcept {
  if (CrashOutput* output = watched.load()) {
    output->write_missing_starts(run);
  }
}

}  // namespace zol_runner::detail
