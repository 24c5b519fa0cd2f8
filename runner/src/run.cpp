#include <zol_runner/runner.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <zol_text/quoted.hpp>

#include "crash.hpp"
#include "interrupt.hpp"
#include "isolate.hpp"
#include "marker_file.hpp"
#include "report.hpp"
#include "report_file.hpp"
#include "rerun.hpp"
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

// The part this process plays in a run.
enum class Role : unsigned char {
  InProcess,   // runs the checks itself (or only lists them, or prints the help)
  Supervisor,  // --isolate: runs them in child processes that it supervises
  Supervised,  // a supervisor's child: runs the checks it is given and reports them to it
};

// Decides, once, the part this process plays, from its settings and its environment. The
// supervisor's setting that is set but empty counts as not set, as every setting's does.
Role role_of(const RunSettings& settings, const RunEnvironment& environment) {
  if (environment.supervisor && !environment.supervisor->empty()) {
    return Role::Supervised;
  }
  if (settings.options.isolate && !settings.options.list && !settings.options.help) {
    return Role::Supervisor;
  }
  return Role::InProcess;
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

// Writes `text` (`what`, as a failure's line names it) to `out`: 0 when it all went out.
int write_whole(Sink out, ErrorStream& err, std::string_view program, std::string_view what,
                const std::ostringstream& text) {
  out.write(text.view());
  out.report_failure(err, program, what);
  return out.failed() ? FAILURE_STATUS : EXIT_SUCCESS;
}

// Refuses, on one line, a --junit file that would replace the file the report goes to: before
// anything runs.
bool refuse_junit(std::optional<std::string_view> junit, const Sink& out, ErrorStream& err,
                  std::string_view program) {
  const std::optional<int> fd = out.descriptor();
  if (!junit || !fd) {
    return false;
  }
  const auto refusal = refuse_report_file(*junit, *fd);
  if (!refusal) {
    return false;
  }
  say_junit_not_written(err, program, *junit, *refusal);
  return true;
}

// With --rerun-failed, keeps in `selection` the checks that failed or did not run in the earlier
// report; false, after one line saying why, when the report cannot be read or names a check that
// is not in `table`.
bool narrow_to_rerun(std::optional<std::string_view> path, Selection& selection,
                     std::span<const CheckDescriptor* const> table, ErrorStream& err,
                     std::string_view program) {
  if (!path) {
    return true;
  }
  auto earlier = read_earlier_run_file(*path);
  auto narrowed = earlier ? narrow_to_earlier_run(selection, table, *earlier)
                          : std::expected<void, std::string>(std::unexpect, earlier.error());
  if (!narrowed) {
    err << program << ": cannot rerun the failures of " << zol_text::Quoted{*path} << ": "
        << narrowed.error() << '\n';
    err.flush();
    return false;
  }
  if (earlier->failed.empty() && earlier->whole) {
    err << program << ": nothing failed in " << zol_text::Quoted{*path}
        << ", so --rerun-failed selects no check\n";
    err.flush();
  }
  return true;
}

// Creates the harness's files before anything runs: the premature exit file first, so that a run
// that ends early in any way shows.
bool mark_started(const RunSettings& settings, ErrorStream& err, std::string_view program) {
  const std::pair<std::optional<std::string_view>, std::string_view> files[] = {
      {settings.premature_exit_file, PREMATURE_EXIT_FILE_SETTING},
      {settings.shard_status_file, SHARD_STATUS_FILE_SETTING}};
  for (const auto& [path, setting] : files) {
    if (!path) {
      continue;
    }
    if (const auto created = create_marker_file(*path); !created) {
      err << program << ": cannot create " << zol_text::Quoted{*path} << ", named by " << setting
          << ": " << created.error() << '\n';
      err.flush();
      return false;
    }
  }
  return true;
}

// Ends a run that ended as the runner decided, with `status`: the premature exit file goes.
int mark_ended(const RunSettings& settings, ErrorStream& err, std::string_view program,
               int status) {
  if (!settings.premature_exit_file) {
    return status;
  }
  if (const auto removed = remove_marker_file(*settings.premature_exit_file); !removed) {
    err << program << ": cannot remove " << zol_text::Quoted{*settings.premature_exit_file}
        << ", named by " << PREMATURE_EXIT_FILE_SETTING << ": " << removed.error() << '\n';
    err.flush();
    return FAILURE_STATUS;
  }
  return status;
}

// Reports the selected checks that stay ignored, and returns the places of the others in the order
// they start.
std::vector<std::size_t> runnable_positions(std::span<const CheckDescriptor* const> table,
                                            const Selection& selection, const RunSettings& settings,
                                            Report& report) {
  std::vector<std::size_t> positions;
  positions.reserve(selection.positions.size());
  for (const std::size_t position : selection.positions) {
    if (table[position]->ignored && settings.options.ignored == IgnoredMode::Exclude) {
      report.check_ignored(position, *table[position]);
    } else {
      positions.push_back(position);
    }
  }
  if (!settings.options.shuffle_seed) {
    return positions;
  }
  std::vector<std::size_t> shuffled;
  shuffled.reserve(positions.size());
  for (const std::size_t index : shuffled_order(positions.size(), *settings.options.shuffle_seed)) {
    shuffled.push_back(positions[index]);
  }
  return shuffled;
}

// The checks at `positions` copied from the table: from here on the run reads the caller's table
// no more (bar the descriptors of ignored checks, for the JUnit file).
std::vector<RunnableCheck> copies_of(std::span<const CheckDescriptor* const> table,
                                     std::span<const std::size_t> positions) {
  std::vector<RunnableCheck> checks;
  checks.reserve(positions.size());
  for (const std::size_t position : positions) {
    checks.emplace_back(*table[position], position);
  }
  return checks;
}

// The checks that run, copied in the order they start; the selection's positions are let go, the
// copies hold them.
std::vector<RunnableCheck> take_runnable(std::span<const CheckDescriptor* const> table,
                                         Selection&& selection, const RunSettings& settings,
                                         Report& report) {
  const std::vector<std::size_t> positions = runnable_positions(table, selection, settings, report);
  std::vector<std::size_t>().swap(selection.positions);
  return copies_of(table, positions);
}

ReportSettings report_settings(std::string_view program, const RunSettings& settings,
                               std::size_t in_other_shards) {
  return {.program = program,
          .format = settings.options.format,
          .color = settings.color,
          .report_time = settings.options.report_time,
          .count_flaky = settings.options.retries > 0,
          .shuffle_seed = settings.options.shuffle_seed,
          .junit = settings.options.junit,
          .shard = settings.options.partition,
          .in_other_shards = in_other_shards};
}

// The rules the checks' attempts are held to, in this process or in the children it supervises.
AttemptPolicy attempt_policy(const RunSettings& settings) {
  AttemptPolicy policy{.retries = settings.options.retries,
                       .fail_fast = settings.options.fail_fast,
                       .time_limit = std::nullopt};
  if (const std::optional<double>& seconds = settings.options.timeout_seconds) {
    policy.time_limit = TimeLimit{.duration = duration_of(*seconds), .text = seconds_text(*seconds)};
  }
  return policy;
}

// Runs the checks on the workers, watching `interrupt`.
ScheduleResult schedule(const std::shared_ptr<SharedChecks>& checks, const RunSettings& settings,
                        ThreadStarter start_thread, Report& report,
                        const InterruptFlag& interrupt) {
  const ScheduleSettings schedule{
      .width = settings.width,
      .start_thread = start_thread,
      .policy = attempt_policy(settings),
      .slow_after = duration_of(settings.slow_seconds),
      .grow_after = GROW_AFTER,
      .interrupt = &interrupt,
  };
  return run_scheduled(checks, schedule, report);
}

// Ends a run that was interrupted by `signal`, or whose abandoned checks may still be running, once
// its report is out: at once, so that no abandoned check runs on past it.
[[noreturn]] void end_at_once(const RunSettings& settings, ErrorStream& err,
                              std::string_view program, int signal) {
  err.flush();
  std::fflush(nullptr);
  if (signal != 0) {
    end_by(signal);
  }
  // Abandoning a check is the runner's own decision: the run ends as it should, and the harness's
  // premature exit file goes.
  const int status = mark_ended(settings, err, program, FAILURE_STATUS);
  err.flush();
  // A thread still runs the abandoned check and cannot be stopped: end here, at once, while a
  // call of exit from that check would still be named and not taken for the verdict.
  std::_Exit(status);
}

// How an isolated run starts its children; with no interrupt to watch yet.
IsolateSettings isolate_settings(const RunSettings& settings, std::string_view program_path) {
  return {.program_path = program_path,
          .width = settings.width,
          .policy = attempt_policy(settings),
          .report_starts = settings.options.format == Format::Json || settings.options.report_time ||
                           settings.options.junit.has_value() ||
                           settings.options.timeout_seconds.has_value(),
          .interrupt = nullptr};
}

// Runs the checks in child processes that this one supervises (--isolate), the first of them
// `first`, started before the selection.
int run_isolated_selected(std::span<const CheckDescriptor* const> table, const Selection& selection,
                          const RunSettings& settings, FirstChild first,
                          std::string_view program_path, std::string_view program, Sink out,
                          ErrorStream& err, Ending ending) {
  Report report(out, err, report_settings(program, settings, selection.in_other_shards));
  const auto started = Clock::now();
  report.run_started(selection.positions.size());
  const std::size_t filtered_out = selection.filtered_out;
  InterruptGuard interrupts;
  // The first child, waiting for its checks, starts on them before this process copies them.
  const std::vector<std::size_t> positions = runnable_positions(table, selection, settings, report);
  first.give(positions);
  const std::vector<RunnableCheck> checks = copies_of(table, positions);
  IsolateSettings isolate = isolate_settings(settings, program_path);
  isolate.interrupt = &interrupts.flag();
  if (auto ran = run_isolated(checks, positions, isolate, std::move(first), report); !ran) {
    report.flush();
    err << program << ": " << ran.error() << '\n';
    err.flush();
    return FAILURE_STATUS;
  }
  // Decided before the summary, as in a run without --isolate.
  const int interrupted = interrupts.settle(program);
  if (interrupted != 0) {
    report.interrupted(interrupt_name(interrupted));
  }
  int status = report.finish(filtered_out, Clock::now() - started);
  (void)interrupts.release();
  // No check runs in this process: the one to end by is the interrupt, when there was one.
  if (interrupted != 0) {
    if (ending == Ending::Process) {
      end_at_once(settings, err, program, interrupted);
    }
    status = FAILURE_STATUS;
  }
  return status;
}

// In the child of an isolated run: runs the checks the supervisor asks for, in its order, and
// reports them to it.
int run_supervised(std::span<const CheckDescriptor* const> table, const RunSettings& settings,
                   ThreadStarter start_thread, std::string_view program,
                   std::string_view supervisor, ErrorStream& err) {
  const auto plan = read_supervised_plan(table, supervisor);
  if (!plan) {
    err << program << ": " << plan.error() << '\n';
    err.flush();
    return FAILURE_STATUS;
  }
  std::vector<RunnableCheck> runnable;
  runnable.reserve(plan->positions.size());
  for (const std::size_t position : plan->positions) {
    runnable.emplace_back(*table[position], position);
  }
  const auto checks = std::make_shared<SharedChecks>(program, std::move(runnable));
  // The supervisor writes the report and the JUnit file.
  ReportSettings to_supervisor = report_settings(program, settings, 0);
  to_supervisor.junit = std::nullopt;
  to_supervisor.to_supervisor =
      ToSupervisor{.checks = checks->checks, .starts = plan->report_starts};
  Report report(Sink(EVENTS_FD, "the supervisor's pipe"), err, to_supervisor);
  checks->running.mirror_to(plan->states);
  // The states it shares say which checks were running when it died: no report line to finish.
  const CrashGuard crash_guard(checks->running);
  InterruptGuard interrupts;
  const ScheduleResult result = schedule(checks, settings, start_thread, report, interrupts.flag());
  const int status = report.finish(0, Clock::duration{});
  if (interrupts.release() != 0 || result.abandoned) {
    std::_Exit(FAILURE_STATUS);
  }
  return status;
}

int run_selected(std::span<const CheckDescriptor* const> table, Selection selection,
                 const RunSettings& settings, ThreadStarter start_thread, std::string_view program,
                 Sink out, ErrorStream& err, Ending ending) {
  Report report(out, err, report_settings(program, settings, selection.in_other_shards));
  const auto started = Clock::now();
  report.run_started(selection.positions.size());
  const std::size_t filtered_out = selection.filtered_out;
  const auto checks = std::make_shared<SharedChecks>(
      program, take_runnable(table, std::move(selection), settings, report));
  // Until the report and the JUnit file are written, a check that ends the process is named (with
  // the report's last write finished and the running checks' starts out), and an interrupt ends
  // the run cleanly.
  const CrashGuard crash_guard(checks->running);
  const CrashOutputWatch output = report.watch_crashes(checks->checks);
  InterruptGuard interrupts;
  const ScheduleResult result = schedule(checks, settings, start_thread, report, interrupts.flag());
  // The run's end is decided here, before the summary: an interrupt that came after the last look
  // interrupts it all the same, and one that comes later changes nothing the summary says.
  const int interrupted = interrupts.settle(program);
  if (interrupted != 0 && result.interrupted == 0) {
    report.interrupted(interrupt_name(interrupted));
  }
  int status = report.finish(filtered_out, Clock::now() - started);
  (void)interrupts.release();
  if (interrupted != 0) {
    status = FAILURE_STATUS;
  }
  if (ending == Ending::Process && (interrupted != 0 || result.abandoned)) {
    end_at_once(settings, err, program, interrupted);
  }
  return status;
}

// The run once its settings and this process's `role` (not a supervised child's) are known, up to
// its exit status: the selection, the list or the run.
int run_settled(std::span<const CheckDescriptor* const> table, const RunSettings& settings,
                Role role, ThreadStarter start_thread, std::string_view program_path,
                std::string_view program, Sink out, ErrorStream& err, Ending ending) {
  // An isolated run's first child starts before anything else, so that its start-up overlaps the
  // selection here; it is killed if no run follows.
  FirstChild first_child = role == Role::Supervisor
                               ? FirstChild(isolate_settings(settings, program_path))
                               : FirstChild();
  Selection selection = select_checks(table, settings.options);
  // Said before --rerun-failed and the shard narrow the selection: a FILTER that selects only
  // checks that passed before, or that other shards run, still selects checks.
  if (!say_unmatched(selection, settings.options, settings.harness_filter, err, program)) {
    return FAILURE_STATUS;
  }
  if (!narrow_to_rerun(settings.options.rerun_failed, selection, table, err, program)) {
    return FAILURE_STATUS;
  }
  if (settings.options.partition) {
    keep_shard(selection, table, *settings.options.partition);
  }
  if (settings.options.list) {
    return Report(out, err, report_settings(program, settings, selection.in_other_shards))
        .list(table, selection.positions);
  }
  if (refuse_junit(settings.options.junit, out, err, program)) {
    return FAILURE_STATUS;
  }
  if (role == Role::Supervisor) {
    return run_isolated_selected(table, selection, settings, std::move(first_child), program_path,
                                 program, out, err, ending);
  }
  return run_selected(table, std::move(selection), settings, start_thread, program, out, err,
                      ending);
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
  const Sink out =
      environment.out != nullptr ? Sink(*environment.out) : Sink(STDOUT_FILENO, "standard output");
  ErrorStream err = environment.err != nullptr ? ErrorStream(*environment.err) : ErrorStream();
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
  const Role role = role_of(*settings, environment);
  // A supervised child runs what it is given: the harness's files and settings are its
  // supervisor's.
  if (role == Role::Supervised) {
    return run_supervised(table, *settings, start_thread, program,
                          environment.supervisor.value_or(""), err);
  }
  if (settings->options.help) {
    std::ostringstream help;
    write_help(help, program);
    return write_whole(out, err, program, "the usage", help);
  }
  if (!mark_started(*settings, err, program)) {
    return FAILURE_STATUS;
  }
  const int status = run_settled(table, *settings, role, start_thread,
                                 arguments.empty() ? "checks" : arguments.front(), program, out,
                                 err, ending);
  return mark_ended(*settings, err, program, status);
}

}  // namespace detail
}  // namespace zol_runner
