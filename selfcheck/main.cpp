/*
 * Hands the command line and the self-check's entry function to the runner.
 */
#include <zol_runner/runner.hpp>

#include "selfcheck.hpp"

int main(int argc, char** argv) {
  return zol_runner::start(argc, argv, &selfcheck::selfcheck_main);
}
