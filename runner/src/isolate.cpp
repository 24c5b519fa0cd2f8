#include "isolate.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <utility>
#include <variant>

#include <zol_runner/runner.hpp>
#include <zol_system/descriptor.hpp>

#include "child_end.hpp"
#include "crash.hpp"
#include "isolate/wire.hpp"
#include "pace.hpp"
#include "settings.hpp"
#include "sink.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX declares it nowhere

namespace zol_runner::detail {
namespace {

using zol_system::Descriptor;

// Memory shared with a child: the check states.
class SharedStates {
 public:
  SharedStates(void* memory, std::size_t size) noexcept
      : memory_(static_cast<unsigned char*>(memory)), size_(size) {}
  SharedStates(SharedStates&& other) noexcept
      : memory_(std::exchange(other.memory_, nullptr)), size_(other.size_) {}
  SharedStates& operator=(SharedStates&& other) noexcept {
    std::swap(memory_, other.memory_);
    std::swap(size_, other.size_);
    return *this;
  }
  SharedStates(const SharedStates&) = delete;
  SharedStates& operator=(const SharedStates&) = delete;
  ~SharedStates() {
    if (memory_ != nullptr) {
      ::munmap(memory_, size_);
    }
  }
  [[nodiscard]] unsigned char state(std::size_t index) const noexcept {
    return std::atomic_ref<unsigned char>(memory_[index]).load();
  }

 private:
  unsigned char* memory_;
  std::size_t size_;
};

// `fd` moved above the descriptors that the child gets, so that no dup2 onto them is a no-op
// that keeps close-on-exec, and none replaces another before it is copied.
Descriptor above_child_descriptors(int fd) {
  if (fd < 0) {
    return Descriptor();
  }
  const Descriptor original(fd);
  return Descriptor(::fcntl(fd, F_DUPFD_CLOEXEC, READY_FD + 1));
}

std::string os_error(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Pointers to `texts`, then a null one, as exec takes them.
std::vector<char*> exec_list(std::vector<std::string>& texts) {
  std::vector<char*> list;
  list.reserve(texts.size() + 1);
  for (std::string& text : texts) {
    list.push_back(text.data());
  }
  list.push_back(nullptr);
  return list;
}

// This process's environment for a child, which runs exactly what it is given: none of the
// settings that would choose otherwise (threads, time limit, shards, files, filters; only the
// notice of slow checks stays), and the one that tells it to report to its supervisor.
std::vector<std::string> child_environment() {
  std::vector<std::string> variables;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view text(*variable);
    const std::string_view name = text.substr(0, text.find('='));
    const bool chooses = std::ranges::any_of(setting_table(), [&](const SettingRow& setting) {
      return setting.name == name && setting.name != SLOW_SETTING;
    });
    if (!chooses && name != SUPERVISOR_SETTING) {
      variables.emplace_back(text);
    }
  }
  variables.push_back(std::string(SUPERVISOR_SETTING) + "=" + std::to_string(::getpid()));
  return variables;
}

constexpr int EVENTS_PIPE_BYTES = 1 << 20;
// How long a child may take to end once an interrupt was passed on to it, before it is killed.
constexpr Clock::duration INTERRUPT_GRACE = std::chrono::seconds(2);
constexpr int INTERRUPT_POLL_MS = static_cast<int>(INTERRUPT_POLL.count());
// Without a descriptor that says when a child ends, the supervisor looks at least this often.
constexpr int END_POLL_MS = 50;

// One of the child's output streams, passed on to this process's own in whole lines.
struct Passthrough {
  Descriptor from;
  int to = -1;
  std::string pending;  // bytes read, not yet passed on

  // Reads what is there: how many bytes came, 0 when none is there yet or the stream ended.
  std::size_t read() {
    char buffer[65536];
    while (true) {
      const ssize_t got = ::read(from.get(), buffer, sizeof buffer);
      if (got > 0) {
        pending.append(buffer, static_cast<std::size_t>(got));
        return static_cast<std::size_t>(got);
      }
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got == 0 || errno != EAGAIN) {
        from = Descriptor();
      }
      return 0;
    }
  }

  // Passes on the whole lines read; with `all`, the partial last one too, ended by a newline.
  void pass_on(bool all) {
    const std::size_t newline = pending.rfind('\n');
    std::size_t end = newline == std::string::npos ? 0 : newline + 1;
    if (all && end < pending.size()) {
      pending += '\n';
      end = pending.size();
    }
    if (end == 0) {
      return;
    }
    (void)write_all(to, std::string_view(pending).substr(0, end));
    pending.erase(0, end);
  }
};

// What the supervisor follows of one child while it runs.
struct Child {
  pid_t pid = 0;
  // Readable once it has ended; invalid on a system without such descriptors, where the
  // supervisor asks after it instead.
  Descriptor ended;
  // The plan it waits for: its checks' places, their states, and the pipe whose closing says
  // that both are there.
  Descriptor places;
  Descriptor states;
  Descriptor ready;
  Descriptor events;
  std::array<Passthrough, 2> output;  // its standard output, then its standard error
  FrameReader frames;                 // what it sent, read as frames as they come whole
  bool misread = false;               // it sent a frame that cannot be read: the run failed
  std::vector<std::size_t> timed_out;
  int forwarded = 0;                  // the interrupt passed on to it, or 0
  Clock::time_point kill_by;          // once it was: when it is killed if still alive
  bool killed = false;
};

// The child's command line: the width and the retries it has.
std::vector<std::string> child_arguments(const IsolateSettings& settings, std::size_t width,
                                         std::size_t retries) {
  std::vector<std::string> arguments = {std::string(settings.program_path),
                                        "--color",
                                        "never",
                                        "--test-threads",
                                        std::to_string(width),
                                        "--retries",
                                        std::to_string(retries)};
  if (settings.policy.fail_fast) {
    arguments.emplace_back("--fail-fast");
  }
  return arguments;
}

// Starts a child with its pipes (the events, its standard output and error) and the files of its
// plan, which it waits for: see `give_plan`.
std::expected<Child, std::string> start_child(const IsolateSettings& settings, std::size_t width,
                                              std::size_t retries) {
  Child child;
  // Each check's place in the table, in a file of no name: the child reads them at its own pace.
  // It is this same executable, so the place is enough.
  child.places = above_child_descriptors(::memfd_create("zol-check-places", MFD_CLOEXEC));
  child.states = above_child_descriptors(::memfd_create("zol-check-states", MFD_CLOEXEC));
  if (!child.places.valid() || !child.states.valid()) {
    return std::unexpected(os_error("cannot make the isolated run's shared files"));
  }
  // The child's ends: events, standard output and error, and the one it waits on.
  std::array<Descriptor, 4> theirs;
  for (std::size_t i = 0; i < theirs.size(); ++i) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      return std::unexpected(os_error("cannot make a pipe for the check process"));
    }
    if (i == 3) {
      theirs[i] = above_child_descriptors(ends[0]);
      child.ready = Descriptor(ends[1]);
      continue;
    }
    theirs[i] = above_child_descriptors(ends[1]);
    if (i == 0) {
      // Room for the frames of thousands of checks, so that a child seldom waits for its
      // supervisor to write their report; the default size if the system refuses.
      (void)::fcntl(ends[0], F_SETPIPE_SZ, EVENTS_PIPE_BYTES);
      child.events = Descriptor(ends[0]);
    } else {
      // Read as far as there is something, so that one stream never waits for another.
      (void)::fcntl(ends[0], F_SETFL, O_NONBLOCK);
      child.output[i - 1] = {.from = Descriptor(ends[0]),
                             .to = i == 1 ? STDOUT_FILENO : STDERR_FILENO,
                             .pending = {}};
    }
  }
  std::vector<std::string> arguments = child_arguments(settings, width, retries);
  std::vector<std::string> variables = child_environment();
  const std::vector<char*> argv = exec_list(arguments);
  const std::vector<char*> envp = exec_list(variables);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, theirs[0].get(), EVENTS_FD);
  posix_spawn_file_actions_adddup2(&actions, child.places.get(), PLACES_FD);
  posix_spawn_file_actions_adddup2(&actions, child.states.get(), STATES_FD);
  posix_spawn_file_actions_adddup2(&actions, theirs[3].get(), READY_FD);
  posix_spawn_file_actions_adddup2(&actions, theirs[1].get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, theirs[2].get(), STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  const int spawned = ::posix_spawn(&child.pid, "/proc/self/exe", &actions, &attributes,
                                    argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    errno = spawned;
    return std::unexpected(os_error("cannot start the check process"));
  }
  // By the system call: this C library declares pidfd_open without C linkage.
  child.ended = Descriptor(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
  return child;
}

// Gives `child` its plan, the checks' places in the table, and lets it go; the states it shares
// come back mapped.
std::expected<SharedStates, std::string> give_plan(Child& child, bool report_starts,
                                                   std::span<const std::uint32_t> places) {
  const std::uint32_t starts = report_starts ? 1 : 0;
  const std::string_view head(reinterpret_cast<const char*>(&starts), sizeof starts);
  const std::string_view bytes(reinterpret_cast<const char*>(places.data()),
                               places.size() * sizeof(std::uint32_t));
  if (write_all(child.places.get(), head) != 0 || write_all(child.places.get(), bytes) != 0 ||
      ::lseek(child.places.get(), 0, SEEK_SET) != 0 ||
      ::ftruncate(child.states.get(), static_cast<off_t>(places.size())) != 0) {
    return std::unexpected(os_error("cannot write the isolated run's shared files"));
  }
  void* memory = ::mmap(nullptr, places.size(), PROT_READ, MAP_SHARED, child.states.get(), 0);
  if (memory == MAP_FAILED) {
    return std::unexpected(os_error("cannot map the isolated run's check states"));
  }
  child.places = Descriptor();
  child.states = Descriptor();
  child.ready = Descriptor();  // the child goes on
  return SharedStates(memory, places.size());
}

// Kills `pid` and waits for it to end.
void kill_and_wait(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

struct ChildProcess {
  Child child;
  std::optional<SharedStates> states;  // once it was given its plan
};

namespace {

// Supervises the child processes that run the checks: starts each, follows it until it ends,
// reports what it says of its checks, keeps the time limit and passes interrupts on, and decides
// what runs next when it dies.
class ProcessSupervisor {
 public:
  ProcessSupervisor(std::span<const RunnableCheck> checks, std::span<const std::size_t> positions,
                    const IsolateSettings& settings, FirstChild first, Report& report)
      : first_(std::move(first)),
        checks_(checks),
        positions_(positions),
        settings_(settings),
        policy_(settings.policy),
        report_(report),
        ledgers_(positions.size()),
        reported_(positions.size(), false),
        started_(positions.size()) {}

  std::expected<void, std::string> run() {
    std::deque<Batch> batches;
    Batch all{.checks = {}, .width = settings_.width, .retries = policy_.retries};
    for (std::size_t i = 0; i < positions_.size(); ++i) {
      all.checks.push_back(i);
    }
    if (!all.checks.empty()) {
      batches.push_back(std::move(all));
    }
    while (!batches.empty() && !stopped_ && notice_interrupt() == 0) {
      Batch batch = std::move(batches.front());
      batches.pop_front();
      auto after = run_child(batch);
      if (!after) {
        return std::unexpected(std::move(after).error());
      }
      carry_out(std::move(*after), batches);
    }
    for (const Batch& batch : batches) {
      for (const std::size_t check : batch.checks) {
        if (!reported_[check]) {
          reported_[check] = true;
          report_.check_not_run(positions_[check], check_at(check));
        }
      }
    }
    report_.flush();
    return {};
  }

 private:
  // The signal that interrupted the run, or 0; the report says so from the first look on.
  int notice_interrupt() {
    const int signal = settings_.interrupt != nullptr ? settings_.interrupt->load() : 0;
    if (signal != 0 && interrupted_ == 0) {
      interrupted_ = signal;
      report_.interrupted(interrupt_name(signal));
    }
    return signal;
  }

  // Carries out what follows a child's end; what runs next goes before the batches waiting.
  void carry_out(AfterChild after, std::deque<Batch>& batches) {
    for (auto& [check, failure] : after.failed_attempts) {
      ledgers_[check].failed(std::move(failure));
    }
    for (AfterChild::Reported& reported : after.reported) {
      ledgers_[reported.check] = {};
      if (reported.outcome) {
        finish(reported.check, std::move(*reported.outcome));
      } else {
        reported_[reported.check] = true;
        report_.check_not_run(positions_[reported.check], check_at(reported.check));
      }
    }
    for (const std::size_t check : after.run_again_alone) {
      report_.check_run_again_alone(check_at(check));
    }
    if (after.outside_checks) {
      report_.failed_outside_checks(*after.outside_checks);
    }
    stopped_ = stopped_ || after.stop;
    batches.insert(batches.begin(), std::make_move_iterator(after.next.begin()),
                   std::make_move_iterator(after.next.end()));
  }

  void finish(std::size_t check, Outcome outcome) {
    reported_[check] = true;
    if (policy_.stops_after(outcome.verdict)) {
      stopped_ = true;
    }
    report_.check_finished(positions_[check], check_at(check), std::move(outcome));
  }

  // The child's outcome of a check, after the attempts it lost to earlier children.
  void finish_from_child(std::size_t check, Outcome from_child) {
    finish(check, std::exchange(ledgers_[check], {}).continued_by(std::move(from_child)));
  }

  // Acts on one frame of the child running `batch`.
  void on_frame(const Batch& batch, Frame frame) {
    const std::size_t check =
        batch.checks[std::visit([](const auto& news) { return news.index; }, frame)];
    if (reported_[check]) {
      return;
    }
    if (const auto* started = std::get_if<StartedFrame>(&frame)) {
      report_.check_started(check_at(check));
      started_[check] = started->at;
    } else if (const auto* slow = std::get_if<SlowFrame>(&frame)) {
      report_.check_slow(check_at(check), std::chrono::duration<double>(slow->running_for).count());
    } else if (auto* finished = std::get_if<FinishedFrame>(&frame)) {
      started_[check].reset();
      finish_from_child(check, std::move(finished->outcome));
    }
    // A check not run was stopped by --fail-fast or an interrupt: the supervisor decides what
    // follows.
  }

  // Acts on each whole frame the child sent. One that cannot be read fails the run, on one line
  // for the child, and is passed over.
  void read_frames(const Batch& batch, Child& child) {
    while (true) {
      auto frame = child.frames.next(batch.checks.size());
      if (!frame) {
        if (!std::exchange(child.misread, true)) {
          report_.failed_outside_checks("the checks' process sent a frame that cannot be read: " +
                                        frame.error());
        }
        continue;
      }
      std::optional<Frame>& whole = *frame;
      if (!whole) {
        return;
      }
      on_frame(batch, std::move(*whole));
    }
  }

  // A child that was given its plan, and the states it shares.
  struct GivenChild {
    Child child;
    SharedStates states;
  };

  // A child for `batch`, given its plan: the one started before the checks were chosen, for the
  // first batch, which is all of them with the run's width and retries; otherwise a new one.
  std::expected<GivenChild, std::string> child_for(const Batch& batch) {
    ChildProcess process;
    if (std::unique_ptr<ChildProcess> first = first_.take()) {
      process = std::move(*first);
    } else {
      auto child = start_child(settings_, batch.width, batch.retries);
      if (!child) {
        return std::unexpected(std::move(child).error());
      }
      process.child = std::move(*child);
    }
    if (process.states) {
      return GivenChild{.child = std::move(process.child), .states = std::move(*process.states)};
    }
    std::vector<std::uint32_t> places;
    places.reserve(batch.checks.size());
    for (const std::size_t check : batch.checks) {
      places.push_back(static_cast<std::uint32_t>(positions_[check]));
    }
    auto given = give_plan(process.child, settings_.report_starts, places);
    if (!given) {
      kill_and_wait(process.child.pid);
      return std::unexpected(std::move(given).error());
    }
    return GivenChild{.child = std::move(process.child), .states = std::move(*given)};
  }

  // Starts a child for `batch`, follows it until it ends, and says what follows.
  std::expected<AfterChild, std::string> run_child(const Batch& batch) {
    report_.flush();  // the report so far, before anything the child writes
    auto process = child_for(batch);
    if (!process) {
      return std::unexpected(std::move(process).error());
    }
    // A check that runs again is timed from its start in this child, once its frame says so: an
    // earlier child's start would put it past the time limit before it began.
    for (const std::size_t check : batch.checks) {
      started_[check].reset();
    }
    Child* const child = &process->child;
    const SharedStates& states = process->states;
    follow(batch, *child);
    int status = 0;
    while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
    }
    // What it wrote last, and a last line without its newline.
    report_.flush();
    for (Passthrough& stream : child->output) {
      while (stream.from.valid() && stream.read() > 0) {
        stream.pass_on(false);
      }
      stream.pass_on(true);
    }
    return after(batch, states, status, *child);
  }

  // Passes an interrupt on to the child once, and kills it if it takes too long to end; says how
  // long the wait may be, in `wait_ms`.
  void pass_on_interrupt(Child& child, int& wait_ms) {
    const int signal = notice_interrupt();
    if (signal == 0) {
      return;
    }
    const Clock::time_point now = Clock::now();
    if (child.forwarded == 0) {
      child.forwarded = signal;
      child.kill_by = now + INTERRUPT_GRACE;
      ::kill(child.pid, signal);
    }
    if (!child.killed && now >= child.kill_by) {
      child.killed = true;
      ::kill(child.pid, SIGKILL);
    }
    if (!child.killed) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(child.kill_by - now).count();
      wait_ms = std::min(wait_ms < 0 ? INTERRUPT_POLL_MS : wait_ms, static_cast<int>(left));
    }
  }

  // Whether the child has ended, without waiting for it or collecting its status.
  static bool has_ended(const Child& child) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == child.pid;
  }

  // Once the child has ended, all it sent is in the events pipe: reads to the end of what is there
  // and no further, as a program that a check started may still hold the pipe open.
  void drain_events(const Batch& batch, Child& child) {
    (void)::fcntl(child.events.get(), F_SETFL, O_NONBLOCK);
    while (read_events(batch, child)) {
    }
  }

  // How long to wait for news of the child: until the next time limit (it is killed for one that
  // has passed), the next look at an interrupt or at its end, or the next flush; -1: until news.
  int wait_for_child(const Batch& batch, Child& child) {
    int wait_ms = -1;
    if (child.timed_out.empty() && child.forwarded == 0) {
      child.timed_out = overdue(batch, wait_ms);
      if (!child.timed_out.empty()) {
        ::kill(child.pid, SIGKILL);  // NOLINT(misc-include-cleaner): from <csignal>
        wait_ms = -1;                // until it has ended
      }
    }
    if (settings_.interrupt != nullptr) {
      wait_ms = wait_ms < 0 ? INTERRUPT_POLL_MS : std::min(wait_ms, INTERRUPT_POLL_MS);
      pass_on_interrupt(child, wait_ms);
    }
    if (!child.ended.valid()) {
      wait_ms = wait_ms < 0 ? END_POLL_MS : std::min(wait_ms, END_POLL_MS);
    }
    flush_when_due(wait_ms);
    return wait_ms;
  }

  // Follows the child until it ends or its events do: its frames, its output, the time limit,
  // interrupts.
  void follow(const Batch& batch, Child& child) {
    while (true) {
      const int wait_ms = wait_for_child(batch, child);
      std::array<pollfd, 4> watch{};
      watch[0] = {.fd = child.events.get(), .events = POLLIN, .revents = 0};
      for (std::size_t i = 0; i < child.output.size(); ++i) {
        watch[i + 1] = {.fd = child.output[i].from.get(), .events = POLLIN, .revents = 0};
      }
      watch[3] = {.fd = child.ended.get(), .events = POLLIN, .revents = 0};
      const int ready = ::poll(watch.data(), watch.size(), wait_ms);
      if (ready < 0) {
        continue;  // interrupted
      }
      bool open = true;
      if (watch[0].revents != 0) {
        open = read_events(batch, child);
      }
      for (std::size_t i = 0; i < child.output.size(); ++i) {
        if (watch[i + 1].revents != 0) {
          report_.flush();  // before the output that came after these results
          (void)child.output[i].read();
          child.output[i].pass_on(false);
        }
      }
      if (!open) {
        return;
      }
      if (child.ended.valid() ? watch[3].revents != 0 : has_ended(child)) {
        drain_events(batch, child);
        return;
      }
    }
  }

  // While results keep coming, the report goes out as its pace says: `wait_ms` is cut to when the
  // next write is due.
  void flush_when_due(int& wait_ms) {
    if (report_.pending() == 0) {
      return;
    }
    const Clock::time_point now = Clock::now();
    if (flush_pace_.due(report_.pending(), now)) {
      report_.flush();
      flush_pace_.flushed(now);
      return;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(flush_pace_.next() - now).count();
    wait_ms = wait_ms < 0 ? static_cast<int>(left) : std::min(wait_ms, static_cast<int>(left));
  }

  // The started checks of `batch` past the time limit; otherwise sets `wait_ms` to when the next
  // one will be.
  std::vector<std::size_t> overdue(const Batch& batch, int& wait_ms) const {
    std::vector<std::size_t> late;
    if (!policy_.time_limit) {
      return late;
    }
    const Clock::duration limit = policy_.time_limit->duration;
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> due;
    for (const std::size_t check : batch.checks) {
      const std::optional<Clock::time_point>& began = started_[check];
      if (began && !reported_[check]) {
        const Clock::time_point deadline = *began + limit;
        if (deadline <= now) {
          late.push_back(check);
        }
        due = std::min(due.value_or(deadline), deadline);
      }
    }
    if (due) {
      wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*due - now).count());
    }
    return late;
  }

  // Reads what the child sent and acts on each whole frame; false at the end of its events.
  bool read_events(const Batch& batch, Child& child) {
    char buffer[65536];
    const ssize_t got = ::read(child.events.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      return true;
    }
    if (got <= 0) {
      return false;
    }
    child.frames.add(std::string_view(buffer, static_cast<std::size_t>(got)));
    read_frames(batch, child);
    return true;
  }

  // What follows the end, with `status`, of the child that ran `batch`, from the states it left.
  AfterChild after(const Batch& batch, const SharedStates& states, int status, Child& child) {
    const Clock::time_point now = Clock::now();
    std::vector<ChildCheck> checks;
    checks.reserve(batch.checks.size());
    for (std::size_t i = 0; i < batch.checks.size(); ++i) {
      const std::size_t check = batch.checks[i];
      const std::optional<Clock::time_point>& began = started_[check];
      checks.push_back({.check = check,
                        .state = static_cast<ChildCheck::State>(states.state(i)),
                        .reported = reported_[check],
                        .ran_for = began ? now - *began : Clock::duration{}});
    }
    const ChildEnd end{
        .status = status, .timed_out = std::move(child.timed_out), .interrupt = child.forwarded};
    return after_child(batch, checks, end, policy_, ledgers_, stopped_);
  }

  // The run's `check`, an index into `positions_`.
  [[nodiscard]] const RunnableCheck& check_at(std::size_t check) const { return checks_[check]; }

  FirstChild first_;  // started before the checks were chosen, for the first batch
  // The checks, copied from the table in the order they start.
  std::span<const RunnableCheck> checks_;
  std::span<const std::size_t> positions_;
  const IsolateSettings& settings_;
  const AttemptPolicy& policy_;
  Report& report_;
  std::vector<AttemptLedger> ledgers_;  // each check's attempts lost to dying children
  std::vector<bool> reported_;
  std::vector<std::optional<Clock::time_point>> started_;  // when each check last started
  FlushPace flush_pace_;
  bool stopped_ = false;                                   // start no more children
  int interrupted_ = 0;                                    // the signal that interrupted the run
};

}  // namespace

std::expected<void, std::string> run_isolated(std::span<const RunnableCheck> checks,
                                              std::span<const std::size_t> positions,
                                              const IsolateSettings& settings, FirstChild first,
                                              Report& report) {
  return ProcessSupervisor(checks, positions, settings, std::move(first), report).run();
}

FirstChild::FirstChild() noexcept = default;

FirstChild::FirstChild(const IsolateSettings& settings) : report_starts_(settings.report_starts) {
  if (auto child = start_child(settings, settings.width, settings.policy.retries)) {
    process_ = std::make_unique<ChildProcess>(
        ChildProcess{.child = std::move(*child), .states = std::nullopt});
  }
}

FirstChild::FirstChild(FirstChild&&) noexcept = default;
FirstChild& FirstChild::operator=(FirstChild&&) noexcept = default;

FirstChild::~FirstChild() {
  if (process_) {
    kill_and_wait(process_->child.pid);
  }
}

void FirstChild::give(std::span<const std::size_t> positions) {
  if (!process_ || process_->states || positions.empty()) {
    return;  // with no check to run, the run starts no child: this one is killed
  }
  std::vector<std::uint32_t> places;
  places.reserve(positions.size());
  for (const std::size_t position : positions) {
    places.push_back(static_cast<std::uint32_t>(position));
  }
  auto given = give_plan(process_->child, report_starts_, places);
  if (!given) {
    kill_and_wait(process_->child.pid);
    process_.reset();
    return;
  }
  process_->states.emplace(std::move(*given));
}

std::unique_ptr<ChildProcess> FirstChild::take() noexcept { return std::move(process_); }

std::expected<SupervisedPlan, std::string> read_supervised_plan(
    std::span<const CheckDescriptor* const> table, std::string_view supervisor) {
  // Killed when the supervisor dies, however it does; and if it already has, nothing to do.
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const bool ours = std::to_string(::getppid()) == supervisor;
  const std::string named(supervisor);
  // The setting is this process's alone: a program built on the runner that a check starts would
  // take it for its own and refuse to run. No other thread runs yet to read the environment.
  (void)::unsetenv(std::string(SUPERVISOR_SETTING).c_str());
  if (!ours) {
    return std::unexpected(std::string(SUPERVISOR_SETTING) + " names process " + named +
                           ", which did not start this one: only the check process of an isolated "
                           "run is started with it");
  }
  // The events pipe stays this process's too: a program that a check starts and leaves running
  // would hold it open, and its supervisor would wait for that program to end.
  if (::fcntl(EVENTS_FD, F_SETFD, FD_CLOEXEC) != 0) {
    return std::unexpected(os_error("cannot keep the supervisor's pipe from the checks' programs"));
  }
  // The supervisor closes its end of READY_FD once the two files are there.
  for (char byte = 0;;) {
    const ssize_t got = ::read(READY_FD, &byte, 1);
    if (got == 0) {
      break;
    }
    if (got < 0 && errno != EINTR) {
      return std::unexpected(os_error("cannot wait for the checks the supervisor asks for"));
    }
  }
  ::close(READY_FD);
  // Read whole, at once: the supervisor wrote the file before it let this process go on.
  struct stat file{};
  if (::fstat(PLACES_FD, &file) != 0) {
    return std::unexpected(os_error("cannot read the checks the supervisor asks for"));
  }
  std::vector<std::uint32_t> places(static_cast<std::size_t>(file.st_size) /
                                    sizeof(std::uint32_t));
  char* into = reinterpret_cast<char*>(places.data());
  for (std::size_t done = 0; done < places.size() * sizeof(std::uint32_t);) {
    const ssize_t got = ::read(PLACES_FD, into + done, places.size() * sizeof(std::uint32_t) - done);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return std::unexpected(os_error("cannot read the checks the supervisor asks for"));
    }
    done += static_cast<std::size_t>(got);
  }
  ::close(PLACES_FD);
  if (places.empty()) {
    return std::unexpected("the supervisor's list of checks is cut short");
  }
  SupervisedPlan plan;
  plan.report_starts = places.front() != 0;
  plan.positions.reserve(places.size() - 1);
  for (const std::uint32_t place : std::span(places).subspan(1)) {
    if (place >= table.size()) {
      return std::unexpected("the supervisor asks for a check that is not here");
    }
    plan.positions.push_back(place);
  }
  if (!plan.positions.empty()) {
    void* memory =
        ::mmap(nullptr, plan.positions.size(), PROT_READ | PROT_WRITE, MAP_SHARED, STATES_FD, 0);
    if (memory == MAP_FAILED) {
      return std::unexpected(os_error("cannot map the check states the supervisor shares"));
    }
    plan.states = static_cast<unsigned char*>(memory);  // lives as long as the process
  }
  ::close(STATES_FD);
  return plan;
}

}  // namespace zol_runner::detail
