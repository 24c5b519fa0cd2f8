#include <zol_runner/runner.hpp>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "thread_hook.hpp"

namespace zol_runner {
namespace {

// The process's argument list, as the start-up recorded it. Written once, before the check
// program's main runs and before any thread starts; read-only afterwards.
std::span<char* const>& arguments_slot() noexcept {
  static std::span<char* const> arguments;
  return arguments;
}

}  // namespace

int start(int argc, char** argv, void (*checks_main)()) {
  arguments_slot() = std::span<char* const>(argv, argc > 0 ? static_cast<std::size_t>(argc) : 0);
  checks_main();
  return EXIT_SUCCESS;
}

std::span<char* const> recorded_arguments() noexcept { return arguments_slot(); }

void run_static(std::span<const CheckDescriptor* const> table) {
  detail::run_static_with_threads(table, &detail::start_os_thread);
}

void detail::run_static_with_threads(std::span<const CheckDescriptor* const> table,
                                     ThreadStarter start_thread) {
  const std::vector<std::string_view> arguments(recorded_arguments().begin(),
                                                recorded_arguments().end());
  const int status =
      run_with_threads(arguments, table, process_environment(), start_thread, Ending::Process);
  if (status != EXIT_SUCCESS) {
    // exit flushes C's streams, and the standard C++ streams of a program that uses them.
    std::exit(status);
  }
}

}  // namespace zol_runner
