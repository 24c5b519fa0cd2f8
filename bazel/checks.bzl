"""zol_check_test: a program of linked checks (ZOL_CHECK and the others of <zol_runner/checks.hpp>)
with the runner's main, run as a Bazel test that fails when the program ends before its run does.

    load("@zol_driver//bazel:checks.bzl", "zol_check_test")

    zol_check_test(
        name = "tile_checks",
        srcs = ["tile_checks.cpp"],
        deps = ["@zol_driver//driver"],
        shard_count = 2,
    )
"""

load("@rules_cc//cc:defs.bzl", "cc_binary")

def zol_check_test(
        name,
        srcs = [],
        deps = [],
        args = [],
        size = None,
        timeout = None,
        shard_count = None,
        flaky = None,
        tags = [],
        visibility = None,
        **kwargs):
    """The test NAME: the check program built from SRCS and DEPS, run by Bazel's test protocol.

    The program, NAME_program, links its libraries statically (as every cc_binary does), so that
    the checks of DEPS are its own; a cc_library of checks needs alwayslink = True, or the linker
    leaves its checks out. The test runs the program under the premature exit check: when the
    program ends before its run did (a check that calls exit or _exit, a crash), the premature
    exit file stays behind and the test fails, whatever the exit status. Bazel's shards, its
    --test_filter and its XML report reach the program.

    Args:
      name: the test's name
      srcs: the program's sources, with their checks
      deps: the libraries it uses: the runner comes with the macro, the driver library does not
      args: the runner's options for every run
      size: as for every test
      timeout: as for every test
      shard_count: as for every test; the runner takes Bazel's shards
      flaky: as for every test
      tags: the test's tags
      visibility: the test's visibility
      **kwargs: the rest goes to the program's cc_binary (copts, defines, data, linkopts, ...)
    """
    program = name + "_program"
    cc_binary(
        name = program,
        srcs = srcs,
        deps = deps + [Label("//runner:main")],
        testonly = True,
        visibility = ["//visibility:private"],
        **kwargs
    )
    native.sh_test(
        name = name,
        srcs = [Label("//bazel:premature_exit_check.sh")],
        # A path with a slash, so that the program is never looked up on PATH.
        args = ["./$(rootpath :%s)" % program] + args,
        data = [":" + program],
        size = size,
        timeout = timeout,
        shard_count = shard_count,
        flaky = flaky,
        tags = tags,
        visibility = visibility,
    )
