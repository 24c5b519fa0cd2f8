// The `main` of zol_runner_main: runs the checks linked into the program.
#include <zol_runner/checks.hpp>

int main(int argc, char** argv) { return zol_runner::start(argc, argv, &zol_runner::run_linked); }
