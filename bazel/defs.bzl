"""The project's own Bazel macros."""

load("@rules_cc//cc:defs.bzl", "cc_library")

def zol_library(name, deps = [], linkopts = [], exclude = []):
    """The library NAME of a folder: its sources in src/ and its subfolders, its public headers in
    include/zol_NAME/.

    Args:
      name: the library's name, which is also its folder's
      deps: the libraries it uses
      linkopts: what linking it needs besides them
      exclude: sources of src/ that are not the library's
    """
    cc_library(
        name = name,
        srcs = native.glob([
            "src/**/*.cpp",
            "src/**/*.hpp",
        ], exclude = exclude),
        hdrs = native.glob(["include/zol_%s/*.hpp" % name]),
        strip_include_prefix = "include",
        linkopts = linkopts,
        visibility = ["//visibility:public"],
        deps = deps,
    )
