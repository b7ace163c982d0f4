"""What the end-to-end scripts that run inside a network namespace of their own share: the list of
failed checks, and the start that re-runs the script under `unshare -rn` (exit 77 where namespaces
are not available, 1 with failures, 0 when every check held)."""
import os
import subprocess
import sys

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, flush=True)


def main(inside, arguments, doc, held):
    """Runs inside(*arguments) in a namespace of its own; `held` is printed when every check held."""
    if len(sys.argv) != arguments + 1:
        print(doc)
        return 2
    if os.environ.get("QM_IN_NAMESPACE") != "1":
        env = dict(os.environ, QM_IN_NAMESPACE="1")
        probe = subprocess.run(["unshare", "-rn", "true"], capture_output=True)
        if probe.returncode != 0:
            print("user and network namespaces are not available here:", probe.stderr.decode().strip())
            return 77
        return subprocess.run(["unshare", "-rn", sys.executable] + sys.argv, env=env).returncode
    inside(*sys.argv[1:])
    if failures:
        return 1
    print(held)
    return 0
