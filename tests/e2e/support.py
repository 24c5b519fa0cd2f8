"""Runs the built programs as a user would: exit status, standard output, standard error. Every
JSON line a run prints is validated against the event schema, every TAP stream read by the reader
behind prove, which must know each of its lines, and every JUnit file it writes validated against
the JUnit schema (with xmllint) and read through junitparser, as CI readers would."""

import json
import os
import stat
import subprocess
from dataclasses import dataclass

import jsonschema
import junitparser

FAILED = 101

SCHEMAS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "schemas")
with open(os.path.join(SCHEMAS, "events.schema.json"), encoding="utf-8") as schema_file:
    EVENTS = jsonschema.Draft202012Validator(json.load(schema_file))
JUNIT_SCHEMA = os.path.join(SCHEMAS, "junit.xsd")


def check_json_lines(text):
    """Fails unless every line of `text` is an object of the event schema."""
    for number, line in enumerate(text.splitlines(), 1):
        event = json.loads(line)
        errors = sorted(EVENTS.iter_errors(event), key=str)
        if errors:
            raise AssertionError(f"line {number} is outside the event schema: {line}\n{errors[0]}")


# Each line of a TAP stream (standard input) that TAP::Parser, the reader behind prove, does not
# know as TAP: a line of a report that is not a test point, its YAML block, the plan, the version
# or a comment. One per line.
TAP_UNKNOWN_LINES = r"""
use TAP::Parser;
my $tap = do { local $/; <STDIN> };
my $parser = TAP::Parser->new({tap => $tap});
while (my $result = $parser->next) {
    print $result->as_string, "\n" if $result->is_unknown;
}
"""


def check_tap_stream(text):
    """Fails unless prove's reader knows every line of the TAP stream `text`."""
    done = subprocess.run(["perl", "-e", TAP_UNKNOWN_LINES], capture_output=True, check=True,
                          input=text.encode("utf-8", errors="surrogateescape"))
    if done.stdout:
        unknown = done.stdout.decode("utf-8", errors="replace")
        raise AssertionError(f"lines of a TAP stream that a TAP reader does not know:\n{unknown}")


def check_junit_file(path):
    """Fails unless the JUnit file at `path` validates and junitparser reads every case of it.
    Returns the cases junitparser read."""
    done = subprocess.run(["xmllint", "--noout", "--schema", JUNIT_SCHEMA, path],
                          capture_output=True, encoding="utf-8", errors="replace", check=False)
    if done.returncode != 0:
        raise AssertionError(f"{path} is outside the JUnit schema:\n{done.stderr}")
    document = junitparser.JUnitXml.fromfile(path)
    return [case for suite in document for case in suite]


def option_value(arguments, option):
    """The value given to `option` ("--format json" or "--format=json"), or None."""
    for i, argument in enumerate(arguments):
        if argument == option and i + 1 < len(arguments):
            return arguments[i + 1]
        if argument.startswith(option + "="):
            return argument[len(option) + 1:]
    return None


# What a test harness (Bazel) tells a test program through its environment.
HARNESS_SETTINGS = ("TEST_TOTAL_SHARDS", "TEST_SHARD_INDEX", "TEST_SHARD_STATUS_FILE",
                    "XML_OUTPUT_FILE", "TEST_PREMATURE_EXIT_FILE", "TESTBRIDGE_TEST_ONLY")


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
    """This process's environment without ZOL_CHECK_THREADS, with `env` added. An outer test
    harness's settings (when the suite itself runs under one) reach no program."""
    environment = {k: v for k, v in os.environ.items()
                   if k != "ZOL_CHECK_THREADS" and k not in HARNESS_SETTINGS}
    environment.update(env or {})
    return environment


def run(path, *arguments, env=None, timeout=60):
    environment = environment_with(env)
    # Bytes that are not UTF-8 survive as surrogates, so that tests can see exactly what was written.
    done = subprocess.run([path, *arguments], capture_output=True, encoding="utf-8",
                          errors="surrogateescape", env=environment, timeout=timeout, check=False)
    if option_value(arguments, "--format") == "json":
        check_json_lines(done.stdout)
    if option_value(arguments, "--format") == "tap" and "--list" not in arguments:
        check_tap_stream(done.stdout)
    junit = option_value(arguments, "--junit")
    if junit and os.path.exists(junit) and stat.S_ISREG(os.stat(junit).st_mode):
        check_junit_file(junit)
    return Run(done.returncode, done.stdout, done.stderr)
