#include <zol_runner/runner.hpp>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "crash.hpp"
#include "options.hpp"
#include "report.hpp"
#include "scheduler.hpp"
#include "thread_hook.hpp"

namespace zol_runner {
namespace {

bool matches(std::string_view name, std::string_view filter, bool exact) {
  return exact ? name == filter : name.find(filter) != std::string_view::npos;
}

std::optional<std::string_view> setting(std::string_view name) {
  if (const char* value = std::getenv(std::string(name).c_str())) {
    return value;
  }
  return std::nullopt;
}

std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "30 s", "0.5 s": the limit as the user wrote it, without trailing zeros.
std::string seconds_text(double seconds) {
  std::ostringstream text;
  text << seconds << " s";
  return std::move(text).str();
}

}  // namespace

RunEnvironment process_environment() {
  RunEnvironment environment;
  environment.threads_setting = setting(THREADS_SETTING);
  environment.timeout_setting = setting(TIMEOUT_SETTING);
  environment.slow_setting = setting(SLOW_SETTING);
  const auto no_color = setting("NO_COLOR");
  environment.no_color = no_color && !no_color->empty();
  const auto term = setting("TERM");
  environment.out_is_terminal = ::isatty(STDOUT_FILENO) == 1 && !(term && *term == "dumb");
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
  return detail::run_with_threads(arguments, table, environment, &detail::start_os_thread);
}

namespace detail {

std::expected<std::thread, std::error_code> start_os_thread(std::function<void()> work) {
  try {
    return std::thread(std::move(work));
  } catch (const std::system_error& refused) {
    return std::unexpected(refused.code());
  }
}

int run_with_threads(std::span<const std::string_view> arguments,
                     std::span<const CheckDescriptor* const> table,
                     const RunEnvironment& environment, ThreadStarter start_thread) {
  std::ostream& out = environment.out != nullptr ? *environment.out : std::cout;
  std::ostream& err = environment.err != nullptr ? *environment.err : std::cerr;
  const std::string_view program = base_name(arguments.empty() ? "checks" : arguments.front());
  const auto reject = [&](std::string_view reason) {
    err << program << ": " << reason << "; try '--help'\n";
    err.flush();
    return FAILURE_STATUS;
  };

  for (const CheckDescriptor* check : table) {
    if (!std::holds_alternative<CheckFunction>(check->function)) {
      err << program << ": only plain checks can run, but '" << check->name << "' is a benchmark\n";
      err.flush();
      return FAILURE_STATUS;
    }
  }

  const auto parsed = detail::parse_options(arguments.empty() ? arguments : arguments.subspan(1));
  if (!parsed) {
    return reject(parsed.error());
  }
  const detail::Options& options = *parsed;
  if (options.help) {
    out << "Usage: " << program << " [OPTIONS] [FILTER...]\n\n" << usage();
    out.flush();
    return EXIT_SUCCESS;
  }

  // An option wins over its environment setting, which is not even read then.
  std::size_t width = environment.hardware_threads;
  if (options.threads) {
    width = *options.threads;
  } else if (environment.threads_setting) {
    const auto count = detail::parse_count(*environment.threads_setting, THREADS_SETTING, 1);
    if (!count) {
      return reject(count.error());
    }
    width = static_cast<std::size_t>(std::min<std::uint64_t>(*count, SIZE_MAX));
  }
  std::optional<double> timeout = options.timeout_seconds;
  if (!timeout && environment.timeout_setting) {
    const auto seconds = detail::parse_seconds(*environment.timeout_setting, TIMEOUT_SETTING);
    if (!seconds) {
      return reject(seconds.error());
    }
    timeout = *seconds;
  }
  double slow_seconds = 60;
  if (environment.slow_setting) {
    const auto seconds = detail::parse_seconds(*environment.slow_setting, SLOW_SETTING);
    if (!seconds) {
      return reject(seconds.error());
    }
    slow_seconds = *seconds;
  }

  std::vector<std::size_t> selected;  // places in the table
  for (std::size_t position = 0; position < table.size(); ++position) {
    const CheckDescriptor& check = *table[position];
    const auto matches_any = [&](const std::vector<std::string_view>& filters) {
      return std::ranges::any_of(filters, [&](std::string_view filter) {
        return matches(check.name, filter, options.exact);
      });
    };
    const bool named = options.filters.empty() || matches_any(options.filters);
    const bool wanted = options.ignored != detail::IgnoredMode::Only || check.ignored;
    if (named && wanted && !matches_any(options.skips)) {
      selected.push_back(position);
    }
  }
  const std::size_t filtered_out = table.size() - selected.size();

  if (options.list) {
    for (const std::size_t position : selected) {
      out << table[position]->name << ": test\n";
    }
    out << '\n' << selected.size() << (selected.size() == 1 ? " test\n" : " tests\n");
    out.flush();
    return EXIT_SUCCESS;
  }

  std::optional<std::uint64_t> seed = options.shuffle_seed;
  if (options.shuffle && !seed) {
    seed = std::random_device{}();
  }
  const bool color = !environment.no_color &&
                     (options.color == detail::ColorMode::Always ||
                      (options.color == detail::ColorMode::Auto && environment.out_is_terminal));
  detail::Report report(out, err,
                        {.program = program,
                         .format = options.format,
                         .color = color,
                         .report_time = options.report_time,
                         .count_flaky = options.retries > 0,
                         .shuffle_seed = seed,
                         .junit = options.junit});
  const auto started = detail::Clock::now();
  report.run_started(selected.size());

  // Each descriptor to run is copied: from here on the run reads the caller's table no more.
  std::vector<CheckDescriptor> runnable;
  std::vector<std::size_t> runnable_positions;
  runnable.reserve(selected.size());
  runnable_positions.reserve(selected.size());
  for (const std::size_t position : selected) {
    if (table[position]->ignored && options.ignored == detail::IgnoredMode::Exclude) {
      report.check_ignored(position, *table[position]);
    } else {
      runnable.push_back(*table[position]);
      runnable_positions.push_back(position);
    }
  }
  if (seed) {
    // The same seed gives the same order on every machine: std::shuffle's use of the engine is
    // left to the library, so the permutation is drawn here.
    std::mt19937_64 engine(*seed);
    for (std::size_t i = runnable.size(); i > 1; --i) {
      const auto j = static_cast<std::size_t>(engine() % i);
      std::swap(runnable[i - 1], runnable[j]);
      std::swap(runnable_positions[i - 1], runnable_positions[j]);
    }
  }

  detail::RunningChecks running(program, runnable);
  detail::ScheduleSettings schedule{
      .width = width,
      .start_thread = start_thread,
      .timeout = std::nullopt,
      .timeout_text = {},
      .retries = options.retries,
      .fail_fast = options.fail_fast,
      .slow_after = std::chrono::duration_cast<detail::Clock::duration>(
          std::chrono::duration<double>(slow_seconds)),
  };
  if (timeout) {
    schedule.timeout = std::chrono::duration_cast<detail::Clock::duration>(
        std::chrono::duration<double>(*timeout));
    schedule.timeout_text = seconds_text(*timeout);
  }
  detail::ScheduleResult result;
  {
    const detail::CrashGuard guard(running);
    result = detail::run_scheduled(runnable, runnable_positions, schedule, report, running);
  }
  const int status = report.finish(filtered_out, detail::Clock::now() - started);
  if (result.abandoned) {
    // A thread still runs the abandoned check, over memory this frame owns: end here, at once.
    out.flush();
    err.flush();
    std::fflush(nullptr);
    std::_Exit(FAILURE_STATUS);
  }
  return status;
}

}  // namespace detail

std::string_view usage() noexcept {
  return R"(Runs the program's checks and reports each by name. A check is selected when its name contains any
FILTER (every check when no FILTER is given). Exit status: 0 when every selected check passed, 101
when a check failed or the command line was rejected.

Selecting:
      --exact              a FILTER (and a --skip FILTER) must equal the whole name
      --skip FILTER        leave out the checks whose names contain FILTER; may be repeated
      --ignored            run only the ignored checks
      --include-ignored    run the ignored checks as well
      --list               print the selected checks as "NAME: test" and their count; run nothing
  --                       every later argument is a FILTER

Running:
      --test-threads N     run at most N checks at once (default: the machine's hardware threads)
      --shuffle            start the checks in a random order; the seed is printed
      --shuffle-seed N     start them in the random order that seed N gives
      --fail-fast          start no check after the first failure
      --timeout SECONDS    fail a check still running after SECONDS; see below
      --retries N          run a failing check again, up to N times; see below

Reporting:
      --format FORMAT      pretty (a line per check, the default), terse (a character per check:
                           '.' passed, 'F' failed, 'f' flaky, 'i' ignored) or json (one JSON
                           object per line: the run's start, each check's start and result, the
                           summary)
  -q, --quiet              --format terse
      --report-time        show each check's duration on its line
      --junit FILE         also write a JUnit XML report to FILE when the run ends
      --color WHEN         colour the verdicts: auto (on a terminal), always or never
  -h, --help               print this text and run nothing

Hanging, crashing and flaky checks:
  A check still running after 60 seconds is named on the report and goes on. With --timeout, a
  check still running past the limit fails with "timed out after N s" and the other checks go on;
  its thread cannot be stopped, so once every other check has finished, the report is written and
  the process ends at once with status 101. A check that crashes the process (SIGSEGV, SIGBUS,
  SIGFPE, SIGILL, SIGABRT) is named, with every check running at that moment, in one line on
  stderr; the process then dies by that signal. With --retries N, a check that fails and then
  passes on a retry counts as passed but is reported as FLAKY, with the failures it had.

Environment:
  ZOL_CHECK_THREADS=N      as --test-threads N; the option wins when both are given
  ZOL_CHECK_TIMEOUT=S      as --timeout S; the option wins when both are given
  ZOL_CHECK_SLOW_SECONDS=S name a check still running after S seconds instead of 60
  NO_COLOR                 when set and not empty, no colour whatever --color says
)";
}

}  // namespace zol_runner
