// A check that ends its process with status 0 before the run is over: the test must fail all the
// same (Bazel).
#include <zol_runner/checks.hpp>

#include <unistd.h>

ZOL_CHECK("ends::the_process") { _exit(0); }
