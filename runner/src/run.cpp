#include <zol_runner/assert.hpp>
#include <zol_runner/runner.hpp>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "options.hpp"

namespace zol_runner {
namespace {

using Clock = std::chrono::steady_clock;

enum class Verdict : unsigned char { Passed, Failed };

struct Outcome {
  Verdict verdict = Verdict::Passed;
  std::string message;  // the failure's text, for a failed check
};

// Linux keeps 15 bytes of a thread's name; cut at a character boundary so the name stays UTF-8.
void name_this_thread(std::string_view name) {
  constexpr std::size_t limit = 15;
  std::size_t length = std::min(name.size(), limit);
  if (length < name.size()) {
    while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0U) == 0x80U) {
      --length;
    }
  }
  char buffer[limit + 1] = {};
  name.copy(buffer, length);
  pthread_setname_np(pthread_self(), buffer);
}

std::string failure_text(const AssertionFailure& failure) {
  return "failed at " + std::string(failure.where().file_name()) + ":" +
         std::to_string(failure.where().line()) + ":\n" + failure.message();
}

// Calls the check and turns how it ended into its verdict. Every exception stops here, on the
// check's own thread, so that a failing check never ends the process.
Outcome run_check(const CheckDescriptor& check) {
  if (check.compile_fail || check.no_run) {
    return {};
  }
  std::optional<std::string> abort;
  CheckResult result;
  try {
    result = std::get<CheckFunction>(check.function)();
  } catch (const AssertionFailure& failure) {
    abort = failure_text(failure);
  } catch (const std::exception& exception) {
    abort = exception.what();
  } catch (...) {
    abort = "the check threw an exception that is not a std::exception";
  }

  const ExpectedAbort& expected = check.expected_abort;
  if (expected.kind == ExpectedAbort::Kind::No) {
    if (abort) {
      return {Verdict::Failed, std::move(*abort)};
    }
    if (!result) {
      return {Verdict::Failed, std::move(result).error()};
    }
    return {};
  }
  if (!abort) {
    return {Verdict::Failed, "the check did not abort as expected"};
  }
  if (expected.kind == ExpectedAbort::Kind::WithMessage &&
      abort->find(expected.message) == std::string::npos) {
    return {Verdict::Failed, "the check aborted, but not with the expected message\n  message: " +
                                 *abort + "\n expected: " + std::string(expected.message)};
  }
  return {};
}

bool matches(std::string_view name, std::string_view filter, bool exact) {
  return exact ? name == filter : name.find(filter) != std::string_view::npos;
}

// The report: written by the runner's own thread only, so that lines never interleave.
class Report {
 public:
  Report(std::ostream& out, bool quiet) : out_(out), quiet_(quiet) {}

  void started(std::size_t count) {
    out_ << "\nrunning " << count << (count == 1 ? " test\n" : " tests\n");
  }

  // `position` is the check's place in the run, which orders the failures.
  void finished(std::size_t position, const CheckDescriptor& check, Outcome outcome) {
    switch (outcome.verdict) {
      case Verdict::Passed:
        ++passed_;
        line(check, ".", "ok");
        break;
      case Verdict::Failed:
        ++failed_;
        line(check, "F", "FAILED");
        failures_.push_back({position, check.name, std::move(outcome.message)});
        break;
    }
    out_.flush();
  }

  void ignored(const CheckDescriptor& check) {
    ++ignored_;
    line(check, "i",
         check.ignore_message ? "ignored, " + std::string(*check.ignore_message) : "ignored");
    out_.flush();
  }

  // Prints the failures and the summary line; returns the exit status.
  int summary(std::size_t filtered_out, Clock::duration elapsed) {
    if (quiet_ && passed_ + failed_ + ignored_ > 0) {
      out_ << '\n';
    }
    if (!failures_.empty()) {
      // In table order, whatever order the checks finished in, so that reports compare equal.
      std::ranges::sort(failures_, {}, &Failure::position);
      out_ << "\nfailures:\n";
      for (const Failure& failure : failures_) {
        out_ << "\n---- " << failure.name << " ----\n" << failure.message << '\n';
      }
      out_ << "\nfailures:\n";
      for (const auto& failure : failures_) {
        out_ << "    " << failure.name << '\n';
      }
    }
    const double seconds = std::chrono::duration<double>(elapsed).count();
    out_ << "\ntest result: " << (failed_ == 0 ? "ok" : "FAILED") << ". " << passed_ << " passed; "
         << failed_ << " failed; " << ignored_ << " ignored; " << filtered_out
         << " filtered out; finished in " << std::fixed << std::setprecision(2) << seconds
         << "s\n\n";
    out_.flush();
    return failed_ == 0 ? EXIT_SUCCESS : EXIT_FAILED;
  }

 private:
  struct Failure {
    std::size_t position;
    std::string_view name;
    std::string message;
  };

  void line(const CheckDescriptor& check, std::string_view mark, std::string_view verdict) {
    if (quiet_) {
      out_ << mark;
    } else {
      out_ << "test " << check.name << " ... " << verdict << '\n';
    }
  }

  std::ostream& out_;
  bool quiet_;
  std::size_t passed_ = 0;
  std::size_t failed_ = 0;
  std::size_t ignored_ = 0;
  std::vector<Failure> failures_;
};

// Runs `checks` on up to `width` worker threads. Each worker takes the next check in table order,
// names itself after it and runs it; the calling thread reports each check as it finishes.
void run_checks(std::span<const CheckDescriptor> checks, std::size_t width,
                ThreadStarter start_thread, Report& report) {
  std::vector<Outcome> outcomes(checks.size());
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable done_changed;
  std::vector<std::size_t> done;  // indices of finished checks not yet reported

  const auto work = [&] {
    for (std::size_t index; (index = next.fetch_add(1)) < checks.size();) {
      name_this_thread(checks[index].name);
      outcomes[index] = run_check(checks[index]);
      {
        const std::lock_guard lock(mutex);
        done.push_back(index);
      }
      done_changed.notify_one();
    }
  };

  std::vector<std::thread> workers;
  workers.reserve(width);
  while (workers.size() < width) {
    auto worker = start_thread(work);
    if (!worker) {
      break;  // the OS is out of threads: the workers already started take every check
    }
    workers.push_back(std::move(*worker));
  }

  if (workers.empty()) {
    // Not even one thread: run each check here, without renaming the process's main thread.
    for (std::size_t index = 0; index < checks.size(); ++index) {
      report.finished(index, checks[index], run_check(checks[index]));
    }
    return;
  }

  std::vector<std::size_t> batch;
  for (std::size_t reported = 0; reported < checks.size(); reported += batch.size()) {
    {
      std::unique_lock lock(mutex);
      done_changed.wait(lock, [&] { return !done.empty(); });
      batch.swap(done);
      done.clear();
    }
    for (const std::size_t index : batch) {
      report.finished(index, checks[index], std::move(outcomes[index]));
    }
  }
  for (auto& worker : workers) {
    worker.join();
  }
}

}  // namespace

std::expected<std::thread, std::error_code> start_os_thread(std::function<void()> work) {
  try {
    return std::thread(std::move(work));
  } catch (const std::system_error& refused) {
    return std::unexpected(refused.code());
  }
}

RunEnvironment process_environment() {
  RunEnvironment environment;
  if (const char* setting = std::getenv(THREADS_SETTING.data())) {
    environment.threads_setting = setting;
  }
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    environment.hardware_threads = static_cast<std::size_t>(CPU_COUNT(&cpus));
  } else {
    environment.hardware_threads = std::max(1U, std::thread::hardware_concurrency());
  }
  return environment;
}

int run(std::span<const std::string_view> arguments, std::span<const CheckDescriptor* const> table,
        const RunEnvironment& environment) {
  std::ostream& out = environment.out != nullptr ? *environment.out : std::cout;
  std::ostream& err = environment.err != nullptr ? *environment.err : std::cerr;
  const std::string_view program = arguments.empty() ? "checks" : arguments.front();
  const auto reject = [&](std::string_view reason) {
    err << program << ": " << reason << "; try '--help'\n";
    err.flush();
    return EXIT_FAILED;
  };

  for (const CheckDescriptor* check : table) {
    if (!std::holds_alternative<CheckFunction>(check->function)) {
      err << program << ": only plain checks can run, but '" << check->name << "' is a benchmark\n";
      err.flush();
      return EXIT_FAILED;
    }
  }

  const auto parsed = detail::parse_options(arguments.empty() ? arguments : arguments.subspan(1));
  if (!parsed) {
    return reject(parsed.error());
  }
  const detail::Options& options = *parsed;
  if (options.help) {
    const std::size_t slash = program.rfind('/');
    out << "Usage: " << program.substr(slash == program.npos ? 0 : slash + 1)
        << " [OPTIONS] [FILTER...]\n\n"
        << usage();
    out.flush();
    return EXIT_SUCCESS;
  }

  std::size_t width = environment.hardware_threads;
  if (options.threads) {
    width = *options.threads;
  } else if (environment.threads_setting) {
    const auto count = detail::parse_thread_count(*environment.threads_setting, THREADS_SETTING);
    if (!count) {
      return reject(count.error());
    }
    width = *count;
  }

  // Each selected descriptor is copied: the run never reads the caller's table again.
  std::vector<CheckDescriptor> selected;
  for (const CheckDescriptor* check : table) {
    const bool named = options.filters.empty() ||
                       std::ranges::any_of(options.filters, [&](std::string_view filter) {
                         return matches(check->name, filter, options.exact);
                       });
    const bool skipped = std::ranges::any_of(options.skips, [&](std::string_view filter) {
      return matches(check->name, filter, options.exact);
    });
    const bool wanted = options.ignored != detail::IgnoredMode::Only || check->ignored;
    if (named && !skipped && wanted) {
      selected.push_back(*check);
    }
  }
  const std::size_t filtered_out = table.size() - selected.size();

  if (options.list) {
    for (const CheckDescriptor& check : selected) {
      out << check.name << ": test\n";
    }
    out << '\n' << selected.size() << (selected.size() == 1 ? " test\n" : " tests\n");
    out.flush();
    return EXIT_SUCCESS;
  }

  const Clock::time_point started = Clock::now();
  Report report(out, options.quiet);
  report.started(selected.size());

  std::vector<CheckDescriptor> runnable;
  runnable.reserve(selected.size());
  for (CheckDescriptor& check : selected) {
    if (check.ignored && options.ignored == detail::IgnoredMode::Exclude) {
      report.ignored(check);
    } else {
      runnable.push_back(std::move(check));
    }
  }
  run_checks(runnable, std::min(width, runnable.size()), environment.start_thread, report);
  return report.summary(filtered_out, Clock::now() - started);
}

std::string_view usage() noexcept {
  return R"(Runs the program's checks and reports each by name. A check is selected when its name contains any
FILTER (every check when no FILTER is given). Exit status: 0 when every selected check passed, 101
when a check failed or the command line was rejected.

Options:
      --exact             a FILTER (and a --skip FILTER) must equal the whole name
      --skip FILTER       leave out the checks whose names contain FILTER; may be repeated
      --list              print the selected checks as "NAME: test" and their count; run nothing
      --ignored           run only the ignored checks
      --include-ignored   run the ignored checks as well
      --test-threads N    run at most N checks at once (default: the machine's hardware threads)
  -q, --quiet             print one character per check: '.' passed, 'F' failed, 'i' ignored
  -h, --help              print this text and run nothing
  --                      every later argument is a FILTER

Environment:
  ZOL_CHECK_THREADS=N     as --test-threads N; the option wins when both are given
)";
}

}  // namespace zol_runner
