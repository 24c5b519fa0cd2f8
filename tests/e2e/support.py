"""Runs the built programs as a user would: exit status, standard output, standard error."""

import os
import subprocess
from dataclasses import dataclass

FAILED = 101


def program(variable):
    """The path of a built program, handed over by CTest in an environment variable."""
    path = os.environ.get(variable)
    if not path:
        raise RuntimeError(f"{variable} is not set; run this test through ctest")
    return path


@dataclass
class Run:
    status: int
    out: str
    err: str

    def failure_block(self, check):
        """The text under the failure heading of `check`, up to the next heading or list."""
        heading = f"---- {check} ----\n"
        start = self.out.index(heading) + len(heading)
        end = self.out.index("\n\n", start)
        return self.out[start:end]

    def verdicts(self):
        """{check name: verdict} from the report's "test NAME ... VERDICT" lines."""
        verdicts = {}
        for line in self.out.splitlines():
            if line.startswith("test ") and " ... " in line:
                name, verdict = line[len("test "):].split(" ... ", 1)
                verdicts[name] = verdict
        return verdicts


def environment_with(env):
    """This process's environment without ZOL_CHECK_THREADS, with `env` added."""
    environment = {k: v for k, v in os.environ.items() if k != "ZOL_CHECK_THREADS"}
    environment.update(env or {})
    return environment


def run(path, *arguments, env=None, timeout=60):
    environment = environment_with(env)
    # Bytes that are not UTF-8 survive as surrogates, so that tests can see exactly what was written.
    done = subprocess.run([path, *arguments], capture_output=True, encoding="utf-8",
                          errors="surrogateescape", env=environment, timeout=timeout, check=False)
    return Run(done.returncode, done.stdout, done.stderr)
