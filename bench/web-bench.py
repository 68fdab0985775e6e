#!/usr/bin/env python3
"""The web way's figure against a server on this machine.

    web-bench.py <wine runner> <WebScenario.exe> <work folder>

One report of 1 MB posted over HTTP to the standard library's HTTP server on
127.0.0.1, 25 times in one process: the median time of the web step.
"""
import importlib
import os
import random
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "win32", "web"))
RUNNER, SCENARIO, WORK = sys.argv[1:4]
WORK = os.path.abspath(WORK)
os.makedirs(WORK, exist_ok=True)
sys.argv = [sys.argv[0], RUNNER, SCENARIO, WORK, "bench"]
tests = importlib.import_module("web-tests")


def main():
    random.seed(1)
    report = os.path.join(WORK, "BenchReport.txt")
    with open(report, "wb") as f:
        line = b"Exception report line with some text and numbers 0123456789\r\n"
        data = line * (1024 * 1024 // len(line))
        f.write(data + b"x" * (1024 * 1024 - len(data)))
    tests.WORK = WORK
    server = tests.Server()
    try:
        settings = tests.write_settings("bench.txt", "Field=product=Lumaro", Method=1,
                                        Url="http://127.0.0.1/upload", Port=server.port,
                                        Login=tests.LOGIN, Password=tests.PASSWORD)
        env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        result = subprocess.run([RUNNER, SCENARIO, "web-bench", "25", settings,
                                 tests.windows_path(report)],
                                capture_output=True, timeout=600, env=env)
        print(result.stdout.decode().strip())
    finally:
        server.close()
    sizes = {len(r[3]) for r in server.requests}
    if sizes and min(sizes) < 1024 * 1024:
        print("a request was short: %s" % sorted(sizes))


if __name__ == "__main__":
    main()
