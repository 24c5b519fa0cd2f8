// How the runner starts its worker threads, and a run with another way of starting them: tests
// stand in for an OS that refuses threads with it. Internal and not installed: a user of the runner
// never needs it.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>

#include <zol_runner/check.hpp>
#include <zol_runner/runner.hpp>

namespace zol_runner::detail {

// Starts `work` on a new OS thread, or returns the reason the OS refused one.
using ThreadStarter = std::expected<std::thread, std::error_code> (*)(std::function<void()> work);

// The runner's `ThreadStarter`: a std::thread, with the OS's refusal returned instead of thrown.
[[nodiscard]] std::expected<std::thread, std::error_code> start_os_thread(
    std::function<void()> work);

// What a run does once its report and its JUnit file are written.
enum class Ending : unsigned char {
  Return,   // returns the exit status, as `zol_runner::run` does
  Process,  // ends the process by the signal that interrupted the run, or with FAILURE_STATUS at
            // once when a check was abandoned; returns the exit status otherwise
};

// `zol_runner::run`, with worker threads started by `start_thread`, ending as `ending` says. When
// it refuses, fewer workers share the checks; when it refuses every thread, the checks run on the
// calling thread.
[[nodiscard]] int run_with_threads(std::span<const std::string_view> arguments,
                                   std::span<const CheckDescriptor* const> table,
                                   const RunEnvironment& environment, ThreadStarter start_thread,
                                   Ending ending);

// `zol_runner::run_static`, with worker threads started by `start_thread`.
void run_static_with_threads(std::span<const CheckDescriptor* const> table,
                             ThreadStarter start_thread);

}  // namespace zol_runner::detail
