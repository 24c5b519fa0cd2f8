#include "isolate.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <sstream>
#include <unordered_map>
#include <utility>

#include <zol_runner/runner.hpp>

#include "crash.hpp"
#include "settings.hpp"
#include "sink.hpp"
#include "text.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX declares it nowhere

namespace zol_runner::detail {
namespace {

// A file descriptor closed when it goes.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Memory shared with a child: the check states.
class SharedStates {
 public:
  SharedStates(void* memory, std::size_t size) noexcept
      : memory_(static_cast<unsigned char*>(memory)), size_(size) {}
  SharedStates(SharedStates&& other) noexcept
      : memory_(std::exchange(other.memory_, nullptr)), size_(other.size_) {}
  SharedStates& operator=(SharedStates&&) = delete;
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
  return Descriptor(::fcntl(fd, F_DUPFD_CLOEXEC, STATES_FD + 1));
}

std::string os_error(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// The text of one JSON string token (quotes included), decoded to UTF-8. The child writes only
// valid escapes; anything else is kept as it stands.
std::string decode_json_string(std::string_view token) {
  std::string text;
  const auto hex4 = [&](std::size_t at) -> std::optional<std::uint32_t> {
    std::uint32_t value = 0;
    if (at + 4 > token.size() ||
        std::from_chars(token.data() + at, token.data() + at + 4, value, 16).ptr !=
            token.data() + at + 4) {
      return std::nullopt;
    }
    return value;
  };
  for (std::size_t i = 1; i + 1 < token.size(); ++i) {
    if (token[i] != '\\' || i + 2 >= token.size()) {
      text += token[i];
      continue;
    }
    const char escape = token[++i];
    switch (escape) {
      case 'n':
        text += '\n';
        break;
      case 't':
        text += '\t';
        break;
      case 'r':
        text += '\r';
        break;
      case 'b':
        text += '\b';
        break;
      case 'f':
        text += '\f';
        break;
      case 'u': {
        std::optional<std::uint32_t> code = hex4(i + 1);
        if (!code) {
          text += "\\u";
          break;
        }
        i += 4;
        if (*code >= 0xD800 && *code < 0xDC00 && i + 2 < token.size() && token[i + 1] == '\\' &&
            token[i + 2] == 'u') {
          if (const auto low = hex4(i + 3); low && *low >= 0xDC00 && *low < 0xE000) {
            *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
            i += 6;
          }
        }
        append_utf8(text, *code);
        break;
      }
      default:
        text += escape;
        break;  // '"', '\\', '/'
    }
  }
  return text;
}

// The length of the JSON string token at the start of `text`, quotes included; 0 when there is
// none.
std::size_t json_string_length(std::string_view text) {
  if (text.empty() || text[0] != '"') {
    return 0;
  }
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return 0;
}

// The raw value of a key in one of the child's event lines, `pattern` being the key as written,
// `"key":`. Inside a JSON string a quote is always escaped, so the pattern is found only as a key.
std::string_view json_field(std::string_view line, std::string_view pattern) {
  const std::size_t at = line.find(pattern);
  if (at == std::string_view::npos) {
    return {};
  }
  std::string_view value = line.substr(at + pattern.size());
  if (const std::size_t length = json_string_length(value)) {
    return value.substr(0, length);
  }
  if (value.starts_with('[')) {
    std::size_t i = 1;
    while (i < value.size() && value[i] != ']') {
      const std::size_t length = json_string_length(value.substr(i));
      i += length == 0 ? 1 : length;
    }
    return value.substr(0, std::min(i + 1, value.size()));
  }
  return value.substr(0, value.find_first_of(",}"));
}

template <class Number>
Number json_number(std::string_view text) {
  Number value{};
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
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
  variables.push_back(std::string(SUPERVISOR_SETTING) + "=1");
  return variables;
}

// Lets a map keyed by std::string be searched by std::string_view without a copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

// A failure as the child's report writes it, "failed at LOCATION:\nMESSAGE" or the message alone,
// taken apart again. Whether a check threw is not in the text; it reads as an assertion.
Failure failure_from_text(std::string text) {
  constexpr std::string_view prefix = "failed at ";
  const std::size_t end = text.find(":\n");
  if (!text.starts_with(prefix) || end == std::string::npos) {
    return {.kind = FailureKind::Assertion, .message = std::move(text), .location = {}};
  }
  return {.kind = FailureKind::Assertion,
          .message = text.substr(end + 2),
          .location = text.substr(prefix.size(), end - prefix.size())};
}

// One child's share of the run: the checks (indices into the run's checks) it is given.
struct Batch {
  std::vector<std::size_t> checks;
  std::size_t width = 1;
};

// How a child ended, and what it left undone.
struct ChildEnd {
  std::optional<std::string> cause;     // why it died with checks running, if it did
  std::vector<std::size_t> running;     // the checks running when it died
  std::vector<std::size_t> unfinished;  // the other checks of its batch without a result
  std::vector<std::size_t> timed_out;   // the checks the supervisor killed it for
  bool progress = false;                // a check finished, or ran, in it
  bool stopped = false;                 // it stopped after a failure (--fail-fast)
  std::unordered_map<std::size_t, Clock::duration> ran_for;  // how long the running ones ran
};

class Supervisor {
 public:
  Supervisor(std::span<const RunnableCheck> checks, std::span<const std::size_t> positions,
             const IsolateSettings& settings, Report& report)
      : checks_(checks),
        positions_(positions),
        settings_(settings),
        report_(report),
        earlier_failures_(checks.size()),
        reported_(checks.size(), false) {
    std::ostringstream token;
    for (std::size_t i = 0; i < checks.size(); ++i) {
      write_json_string(token, checks[i].name());
      by_token_.emplace(token.view(), i);
      token.str({});
    }
  }

  std::expected<void, std::string> run() {
    std::deque<Batch> batches;
    Batch all{.checks = {}, .width = settings_.width};
    for (std::size_t i = 0; i < checks_.size(); ++i) {
      all.checks.push_back(i);
    }
    if (!all.checks.empty()) {
      batches.push_back(std::move(all));
    }
    while (!batches.empty() && !stopped_) {
      Batch batch = std::move(batches.front());
      batches.pop_front();
      auto end = run_child(batch);
      if (!end) {
        return std::unexpected(std::move(end).error());
      }
      plan_after(batch, *end, batches);
    }
    for (const Batch& batch : batches) {
      for (const std::size_t check : batch.checks) {
        if (!reported_[check]) {
          reported_[check] = true;
          report_.check_not_run(positions_[check], checks_[check]);
        }
      }
    }
    report_.flush();
    return {};
  }

 private:
  // The checks to blame for how a child ended, and those running beside them.
  struct Blame {
    std::vector<std::size_t> blamed;
    std::vector<std::size_t> innocent;
  };

  static Blame blame(const Batch& batch, const ChildEnd& end) {
    Blame blame{.blamed = end.timed_out, .innocent = {}};
    if (end.cause && blame.blamed.empty()) {
      if (end.running.size() == 1 || batch.checks.size() == 1) {
        blame.blamed = end.running.empty() ? batch.checks : end.running;
      } else {
        blame.innocent = end.running;
      }
      return blame;
    }
    for (const std::size_t check : end.running) {
      if (std::ranges::find(blame.blamed, check) == blame.blamed.end()) {
        blame.innocent.push_back(check);
      }
    }
    return blame;
  }

  // A failed attempt of `check`: it runs again alone while --retries allows, or fails.
  void fail_or_try_again(std::size_t check, Failure cause, Clock::duration ran_for,
                         std::deque<Batch>& next) {
    earlier_failures_[check].push_back(std::move(cause));
    if (earlier_failures_[check].size() <= settings_.retries && !stopped_) {
      next.push_back({.checks = {check}, .width = 1});
      return;
    }
    Outcome outcome;
    outcome.verdict = Verdict::Failed;
    outcome.attempts = earlier_failures_[check].size();
    outcome.failures = std::move(earlier_failures_[check]);
    outcome.duration = ran_for;
    finish(check, std::move(outcome));
  }

  // Decides what runs next after `batch`'s child ended as `end` said.
  void plan_after(const Batch& batch, const ChildEnd& end, std::deque<Batch>& batches) {
    const Blame blamed = blame(batch, end);
    std::deque<Batch> next;
    for (const std::size_t check : blamed.blamed) {
      const auto ran_for = end.ran_for.find(check);
      Failure cause = end.timed_out.empty()
                          ? Failure{.kind = FailureKind::Crash,
                                    .message = end.cause.value_or(""),
                                    .location = {}}
                          : Failure{.kind = FailureKind::Timeout,
                                    .message = timeout_cause(),
                                    .location = {}};
      fail_or_try_again(check, std::move(cause),
                        ran_for == end.ran_for.end() ? Clock::duration{} : ran_for->second, next);
    }
    for (const std::size_t check : blamed.innocent) {
      report_.check_run_again_alone(checks_[check]);
      next.push_back({.checks = {check}, .width = 1});
    }
    if (!end.unfinished.empty()) {
      if (!end.stopped && !end.progress && !end.cause && next.empty()) {
        // Ended with nothing done and no check to blame: running them again would end the same.
        for (const std::size_t check : end.unfinished) {
          Outcome outcome;
          outcome.verdict = Verdict::Failed;
          outcome.failures.push_back(
              {.kind = FailureKind::Crash,
               .message = "not run: the check process ended before it ran any check",
               .location = {}});
          finish(check, std::move(outcome));
        }
      } else {
        next.push_back({.checks = end.unfinished, .width = batch.width});
      }
    }
    batches.insert(batches.begin(), std::make_move_iterator(next.begin()),
                   std::make_move_iterator(next.end()));
  }

  [[nodiscard]] std::string timeout_cause() const {
    return "timed out after " + settings_.timeout_text + "; the process was killed";
  }

  void finish(std::size_t check, Outcome outcome) {
    reported_[check] = true;
    if (outcome.verdict == Verdict::Failed && settings_.fail_fast) {
      stopped_ = true;
    }
    report_.check_finished(positions_[check], checks_[check], std::move(outcome));
  }

  // The child's report of a check, with the attempts it lost to earlier children.
  void finish_from_child(std::size_t check, std::string_view line, std::string_view event) {
    Outcome outcome;
    outcome.verdict = event == "ok"      ? Verdict::Passed
                      : event == "flaky" ? Verdict::Flaky
                                         : Verdict::Failed;
    outcome.attempts = json_number<std::size_t>(json_field(line, R"("attempts":)"));
    outcome.duration = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(json_number<double>(json_field(line, R"("exec_time":)"))));
    const std::size_t earlier = earlier_failures_[check].size();
    std::vector<Failure> failures = std::move(earlier_failures_[check]);
    const std::string_view list = json_field(line, R"("failures":)");
    for (std::size_t i = 1; i < list.size();) {
      const std::size_t length = json_string_length(list.substr(i));
      if (length == 0) {
        ++i;
        continue;
      }
      failures.push_back(failure_from_text(decode_json_string(list.substr(i, length))));
      i += length;
    }
    outcome.attempts += earlier;
    if (outcome.verdict == Verdict::Passed && earlier > 0) {
      outcome.verdict = Verdict::Flaky;
    }
    outcome.failures = std::move(failures);
    finish(check, std::move(outcome));
  }

  // Acts on one event line of the child running `batch`.
  void on_event(std::string_view line, std::vector<std::optional<Clock::time_point>>& started) {
    const std::string_view event = json_field(line, R"("event":)");
    const auto found = by_token_.find(json_field(line, R"("name":)"));
    if (!line.starts_with(R"({"type":"test")") || found == by_token_.end()) {
      return;  // the suite's own events: the supervisor writes its own
    }
    const std::size_t check = found->second;
    if (event == R"("started")") {
      report_.check_started(checks_[check]);
      started[check] = Clock::now();
    } else if (event == R"("slow")") {
      report_.check_slow(checks_[check], json_number<double>(json_field(line, R"("running_for":)")));
    } else if (event == R"("ok")" || event == R"("failed")" || event == R"("flaky")") {
      started[check].reset();
      finish_from_child(check, line, event.substr(1, event.size() - 2));
    }
  }

  // The child's command line: its report as JSON, the width and what --retries leaves.
  [[nodiscard]] std::vector<std::string> child_arguments(const Batch& batch) const {
    const std::size_t retries =
        batch.checks.size() == 1
            ? settings_.retries - std::min(settings_.retries, earlier_count(batch.checks[0]))
            : settings_.retries;
    std::vector<std::string> arguments = {std::string(settings_.program_path),
                                          "--format",
                                          "json",
                                          "--color",
                                          "never",
                                          "--test-threads",
                                          std::to_string(batch.width),
                                          "--retries",
                                          std::to_string(retries)};
    if (settings_.fail_fast) {
      arguments.emplace_back("--fail-fast");
    }
    return arguments;
  }

  // Starts a child for `batch`, follows its events until it ends, and says how it ended.
  std::expected<ChildEnd, std::string> run_child(const Batch& batch) {
    // The names, NUL after each, in a file of no name: the child reads them at its own pace.
    const Descriptor names =
        above_child_descriptors(::memfd_create("zol-check-names", MFD_CLOEXEC));
    const Descriptor states_fd =
        above_child_descriptors(::memfd_create("zol-check-states", MFD_CLOEXEC));
    if (!names.valid() || !states_fd.valid()) {
      return std::unexpected(os_error("cannot make the isolated run's shared files"));
    }
    std::string list;
    for (const std::size_t check : batch.checks) {
      list += checks_[check].name();
      list += '\0';
    }
    if (write_all(names.get(), list) != 0 || ::lseek(names.get(), 0, SEEK_SET) != 0 ||
        ::ftruncate(states_fd.get(), static_cast<off_t>(batch.checks.size())) != 0) {
      return std::unexpected(os_error("cannot write the isolated run's shared files"));
    }
    void* memory = ::mmap(nullptr, batch.checks.size(), PROT_READ, MAP_SHARED, states_fd.get(), 0);
    if (memory == MAP_FAILED) {
      return std::unexpected(os_error("cannot map the isolated run's check states"));
    }
    const SharedStates states(memory, batch.checks.size());
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
      return std::unexpected(os_error("cannot make a pipe for the check process"));
    }
    const Descriptor events(pipe_ends[0]);
    Descriptor events_out = above_child_descriptors(pipe_ends[1]);

    std::vector<std::string> arguments = child_arguments(batch);
    std::vector<std::string> variables = child_environment();
    const std::vector<char*> argv = exec_list(arguments);
    const std::vector<char*> envp = exec_list(variables);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, events_out.get(), EVENTS_FD);
    posix_spawn_file_actions_adddup2(&actions, names.get(), NAMES_FD);
    posix_spawn_file_actions_adddup2(&actions, states_fd.get(), STATES_FD);
    pid_t child = 0;
    const int spawned =
        ::posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      errno = spawned;
      return std::unexpected(os_error("cannot start the check process"));
    }
    events_out = Descriptor();

    std::vector<std::size_t> timed_out;
    std::vector<std::optional<Clock::time_point>> started(checks_.size());
    std::string pending;
    while (true) {
      int wait_ms = -1;
      if (timed_out.empty()) {
        timed_out = overdue(batch, started, wait_ms);
        if (!timed_out.empty()) {
          ::kill(child, SIGKILL);  // NOLINT(misc-include-cleaner): from <csignal>
          continue;
        }
      }
      report_.flush();
      pollfd watch{.fd = events.get(), .events = POLLIN, .revents = 0};
      const int ready = ::poll(&watch, 1, wait_ms);
      if ((ready < 0 && errno == EINTR) || ready == 0) {
        continue;  // interrupted, or a deadline passed
      }
      if (!read_events(events.get(), pending, started)) {
        break;
      }
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return ended(batch, states, status, std::move(timed_out), started);
  }

  // The started checks of `batch` past the time limit; otherwise sets `wait_ms` to when the next
  // one will be.
  std::vector<std::size_t> overdue(const Batch& batch,
                                   const std::vector<std::optional<Clock::time_point>>& started,
                                   int& wait_ms) const {
    std::vector<std::size_t> late;
    if (!settings_.timeout) {
      return late;
    }
    const Clock::duration limit = *settings_.timeout;
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> due;
    for (const std::size_t check : batch.checks) {
      const std::optional<Clock::time_point>& began = started[check];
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

  // Reads what the child wrote and acts on each whole line; false at the end of its events.
  bool read_events(int fd, std::string& pending,
                   std::vector<std::optional<Clock::time_point>>& started) {
    char buffer[65536];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      return true;
    }
    if (got <= 0) {
      return false;
    }
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t newline; (newline = pending.find('\n', start)) != std::string::npos;
         start = newline + 1) {
      on_event(std::string_view(pending).substr(start, newline - start), started);
    }
    pending.erase(0, start);
    return true;
  }

  // Why a child that ended with `status` died, when it did with checks running.
  static std::optional<std::string> death_cause(int status, bool killed, bool running) {
    if (WIFSIGNALED(status) && !killed) {
      const int signal = WTERMSIG(status);
      const std::string_view text = signal_text(signal);
      return "crashed: " + (text == "a fatal signal" ? "signal " + std::to_string(signal) + " (" +
                                                           std::string(strsignal(signal)) + ")"
                                                     : std::string(text));
    }
    if (WIFEXITED(status) && running) {
      return "ended the process with exit status " + std::to_string(WEXITSTATUS(status));
    }
    return std::nullopt;
  }

  // How the child of `batch` ended: from its exit `status` and the states it left.
  ChildEnd ended(const Batch& batch, const SharedStates& states, int status,
                 std::vector<std::size_t> timed_out,
                 const std::vector<std::optional<Clock::time_point>>& started) const {
    ChildEnd end;
    end.timed_out = std::move(timed_out);
    for (std::size_t i = 0; i < batch.checks.size(); ++i) {
      const std::size_t check = batch.checks[i];
      const unsigned char state = states.state(i);
      end.progress = end.progress || state != 0;
      if (reported_[check]) {
        continue;
      }
      if (state == RunningChecks::CHECK_RUNNING ||
          std::ranges::find(end.timed_out, check) != end.timed_out.end()) {
        end.running.push_back(check);
        const std::optional<Clock::time_point>& began = started[check];
        end.ran_for[check] = began ? Clock::now() - *began : Clock::duration{};
      } else {
        end.unfinished.push_back(check);
      }
    }
    end.cause = death_cause(status, !end.timed_out.empty(), !end.running.empty());
    end.stopped =
        !end.cause && WIFEXITED(status) && settings_.fail_fast && WEXITSTATUS(status) != 0;
    return end;
  }

  [[nodiscard]] std::size_t earlier_count(std::size_t check) const {
    return earlier_failures_[check].size();
  }

  std::span<const RunnableCheck> checks_;
  std::span<const std::size_t> positions_;
  const IsolateSettings& settings_;
  Report& report_;
  std::vector<std::vector<Failure>> earlier_failures_;  // attempts lost to dying children
  std::vector<bool> reported_;
  // A name as the child's JSON writes it, found by the text of an event line.
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> by_token_;
  bool stopped_ = false;                                   // --fail-fast: start no more children
};

}  // namespace

std::expected<void, std::string> run_isolated(std::span<const RunnableCheck> checks,
                                              std::span<const std::size_t> positions,
                                              const IsolateSettings& settings, Report& report) {
  return Supervisor(checks, positions, settings, report).run();
}

std::expected<SupervisedPlan, std::string> read_supervised_plan(
    std::span<const CheckDescriptor* const> table) {
  std::string names;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(NAMES_FD, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return std::unexpected(os_error("cannot read the checks the supervisor asks for"));
    }
    if (got == 0) {
      break;
    }
    names.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(NAMES_FD);
  std::unordered_map<std::string_view, std::size_t> by_name;
  for (std::size_t i = 0; i < table.size(); ++i) {
    by_name.emplace(table[i]->name, i);
  }
  SupervisedPlan plan;
  for (std::size_t start = 0; start < names.size();) {
    const std::size_t end = names.find('\0', start);
    const std::string_view name = std::string_view(names).substr(start, end - start);
    const auto found = by_name.find(name);
    if (found == by_name.end()) {
      return std::unexpected("the supervisor asks for a check that is not here");
    }
    plan.positions.push_back(found->second);
    start = end == std::string::npos ? names.size() : end + 1;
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
