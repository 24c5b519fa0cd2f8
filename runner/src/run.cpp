#include <zol_runner/runner.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "crash.hpp"
#include "interrupt.hpp"
#include "report.hpp"
#include "scheduler.hpp"
#include "selection.hpp"
#include "settings.hpp"
#include "thread_hook.hpp"

namespace zol_runner {

int run(std::span<const std::string_view> arguments, std::span<const CheckDescriptor* const> table,
        const RunEnvironment& environment) {
  return detail::run_with_threads(arguments, table, environment, &detail::start_os_thread,
                                  detail::Ending::Return);
}

namespace detail {
namespace {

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

Clock::duration duration_of(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

const CheckDescriptor* find_benchmark(std::span<const CheckDescriptor* const> table) {
  for (const CheckDescriptor* check : table) {
    if (!std::holds_alternative<CheckFunction>(check->function)) {
      return check;
    }
  }
  return nullptr;
}

void write_list(std::ostream& out, std::span<const CheckDescriptor* const> table,
                std::span<const std::size_t> positions) {
  for (const std::size_t position : positions) {
    out << table[position]->name << ": test\n";
  }
  out << '\n' << positions.size() << (positions.size() == 1 ? " test\n" : " tests\n");
  out.flush();
}

// The checks that run, copied from the table: from here on the run reads the caller's table no
// more.
struct Runnable {
  std::vector<CheckDescriptor> checks;  // in the order they start
  std::vector<std::size_t> positions;   // their places in the table
};

// Reports the selected checks that stay ignored, and takes the others in the order they start.
Runnable take_runnable(std::span<const CheckDescriptor* const> table, const Selection& selection,
                       const RunSettings& settings, Report& report) {
  Runnable runnable;
  runnable.checks.reserve(selection.positions.size());
  runnable.positions.reserve(selection.positions.size());
  for (const std::size_t position : selection.positions) {
    if (table[position]->ignored && settings.options.ignored == IgnoredMode::Exclude) {
      report.check_ignored(position, *table[position]);
    } else {
      runnable.checks.push_back(*table[position]);
      runnable.positions.push_back(position);
    }
  }
  if (settings.shuffle_seed) {
    const std::vector<std::size_t> order =
        shuffled_order(runnable.checks.size(), *settings.shuffle_seed);
    Runnable shuffled;
    shuffled.checks.reserve(order.size());
    shuffled.positions.reserve(order.size());
    for (const std::size_t index : order) {
      shuffled.checks.push_back(runnable.checks[index]);
      shuffled.positions.push_back(runnable.positions[index]);
    }
    return shuffled;
  }
  return runnable;
}

ReportSettings report_settings(std::string_view program, const RunSettings& settings) {
  return {.program = program,
          .format = settings.options.format,
          .color = settings.color,
          .report_time = settings.options.report_time,
          .count_flaky = settings.options.retries > 0,
          .shuffle_seed = settings.shuffle_seed,
          .junit = settings.options.junit};
}

// Runs the checks on the workers, watching `interrupt`.
ScheduleResult schedule(const std::shared_ptr<SharedChecks>& checks,
                        std::span<const std::size_t> positions, const RunSettings& settings,
                        ThreadStarter start_thread, Report& report,
                        const InterruptFlag& interrupt) {
  ScheduleSettings schedule{
      .width = settings.width,
      .start_thread = start_thread,
      .timeout = std::nullopt,
      .timeout_text = {},
      .retries = settings.options.retries,
      .fail_fast = settings.options.fail_fast,
      .slow_after = duration_of(settings.slow_seconds),
      .interrupt = &interrupt,
  };
  if (settings.timeout_seconds) {
    schedule.timeout = duration_of(*settings.timeout_seconds);
    schedule.timeout_text = seconds_text(*settings.timeout_seconds);
  }
  return run_scheduled(checks, positions, schedule, report);
}

int run_selected(std::span<const CheckDescriptor* const> table, const Selection& selection,
                 const RunSettings& settings, ThreadStarter start_thread, std::string_view program,
                 std::ostream& out, std::ostream& err, Ending ending) {
  Report report(out, err, report_settings(program, settings));
  const auto started = Clock::now();
  report.run_started(selection.positions.size());
  Runnable runnable = take_runnable(table, selection, settings, report);
  const auto checks = std::make_shared<SharedChecks>(program, std::move(runnable.checks));
  // Until the report and the JUnit file are written, a check that ends the process is named, and
  // an interrupt ends the run cleanly.
  const CrashGuard crash_guard(checks->running);
  InterruptGuard interrupts;
  const ScheduleResult result =
      schedule(checks, runnable.positions, settings, start_thread, report, interrupts.flag());
  if (const int signal = interrupts.flag().load(); signal != 0) {
    report.interrupted(interrupt_name(signal));
  }
  int status = report.finish(selection.filtered_out, Clock::now() - started);
  const int interrupted = interrupts.release();
  if (interrupted != 0) {
    status = FAILURE_STATUS;
  }
  if (ending == Ending::Process && (interrupted != 0 || result.abandoned)) {
    out.flush();
    err.flush();
    std::fflush(nullptr);
    if (interrupted != 0) {
      end_by(interrupted);
    }
    // A thread still runs the abandoned check and cannot be stopped: end here, at once, while a
    // call of exit from that check would still be named and not taken for the verdict.
    std::_Exit(FAILURE_STATUS);
  }
  return status;
}

}  // namespace

std::expected<std::thread, std::error_code> start_os_thread(std::function<void()> work) {
  try {
    return std::thread(std::move(work));
  } catch (const std::system_error& refused) {
    return std::unexpected(refused.code());
  }
}

int run_with_threads(std::span<const std::string_view> arguments,
                     std::span<const CheckDescriptor* const> table,
                     const RunEnvironment& environment, ThreadStarter start_thread, Ending ending) {
  std::ostream& out = environment.out != nullptr ? *environment.out : std::cout;
  std::ostream& err = environment.err != nullptr ? *environment.err : std::cerr;
  const std::string_view program = base_name(arguments.empty() ? "checks" : arguments.front());

  if (const CheckDescriptor* benchmark = find_benchmark(table)) {
    err << program << ": only plain checks can run, but '" << benchmark->name
        << "' is a benchmark\n";
    err.flush();
    return FAILURE_STATUS;
  }
  const auto settings = settle(arguments.empty() ? arguments : arguments.subspan(1), environment);
  if (!settings) {
    err << program << ": " << settings.error() << "; try '--help'\n";
    err.flush();
    return FAILURE_STATUS;
  }
  if (settings->options.help) {
    write_help(out, program);
    out.flush();
    return EXIT_SUCCESS;
  }
  const Selection selection = select_checks(table, settings->options);
  if (settings->options.list) {
    write_list(out, table, selection.positions);
    return EXIT_SUCCESS;
  }
  return run_selected(table, selection, *settings, start_thread, program, out, err, ending);
}

}  // namespace detail
}  // namespace zol_runner
