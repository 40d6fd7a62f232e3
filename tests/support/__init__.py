"""Helpers shared by the integration tests: the built programs, free ports, test data."""

import json
import os
import shutil
import socket
import subprocess
import tempfile
from pathlib import Path

BUILD_DIR = Path(os.environ.get("DEDERU_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
SOURCE_DIR = Path(os.environ.get("DEDERU_SOURCE_DIR", Path(__file__).resolve().parents[2]))
INVOKE = BUILD_DIR / "tarvolin-invoke"
DEDERU = BUILD_DIR / "tarvolin-dederu"


def sanitized_build() -> bool:
    """Whether the programs carry AddressSanitizer: it reserves terabytes of address space
    and adds its own memory to every allocation, so address-space limits are not set and
    peak memory is not the program's."""
    return b"libasan" in subprocess.run(["ldd", str(INVOKE)], capture_output=True).stdout
UNPRIVILEGED_ID = 65534


def invoke_as_user(test_case):
    """The start of a command line that runs tarvolin-invoke as an ordinary user, so file
    permissions bind: as root the unprivileged user 65534 (through setpriv), with a copy
    of the program that user may run wherever the build lives; otherwise the program."""
    if os.geteuid() != 0:
        return [str(INVOKE)]
    tools = Path(tempfile.mkdtemp(prefix="dederu-tools-"))
    test_case.addCleanup(shutil.rmtree, tools, ignore_errors=True)
    os.chmod(tools, 0o755)
    shutil.copy2(INVOKE, tools / "tarvolin-invoke")
    return ["setpriv", f"--reuid={UNPRIVILEGED_ID}", f"--regid={UNPRIVILEGED_ID}", "--clear-groups",
            str(tools / "tarvolin-invoke")]


def invoke(command, args=None, env=None, timeout=120, stdin_args=False, program=None):
    """Runs one command through tarvolin-invoke (or the command line `program` starts
    with); returns the parsed answer line."""
    payload = json.dumps(args if args is not None else {})
    argv = (program or [str(INVOKE)]) + [command, "-" if stdin_args else payload]
    proc = subprocess.run(argv, input=payload if stdin_args else None, capture_output=True,
                          text=True, env=env, timeout=timeout)
    if proc.returncode != 0:
        raise AssertionError(f"tarvolin-invoke exited {proc.returncode}: {proc.stderr}")
    lines = proc.stdout.splitlines()
    if len(lines) != 1:
        raise AssertionError(f"expected one line of output, got {proc.stdout!r}")
    return json.loads(lines[0])


def invoke_ok(command, args=None, **kwargs):
    answer = invoke(command, args, **kwargs)
    if not answer.get("ok"):
        raise AssertionError(f"{command} failed: {answer.get('error')}")
    return answer["value"]


def invoke_error(command, args=None, **kwargs):
    answer = invoke(command, args, **kwargs)
    if answer.get("ok"):
        raise AssertionError(f"{command} succeeded unexpectedly: {answer.get('value')!r}")
    return answer["error"]


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def env_with(**overrides):
    env = dict(os.environ)
    for key, value in overrides.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = str(value)
    return env
