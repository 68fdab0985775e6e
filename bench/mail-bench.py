#!/usr/bin/env python3
"""The mail ways' figures against servers on this machine.

    mail-bench.py <wine runner> <MailScenario.exe> <work folder>

One report (50 KB of report text and a 200 KB PNG) to two recipients through a
local aiosmtpd, and one mail-exchanger lookup against a local dnslib resolver.
"""
import os
import random
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "win32", "mail"))
RUNNER, SCENARIO, WORK = sys.argv[1:4]
WORK = os.path.abspath(WORK)
os.makedirs(WORK, exist_ok=True)
sys.argv = [sys.argv[0], RUNNER, SCENARIO, WORK, "bench"]
import importlib  # noqa: E402

tests = importlib.import_module("mail-tests")


def main():
    random.seed(1)
    report = os.path.join(WORK, "BenchReport.txt")
    png = os.path.join(WORK, "BenchShot.png")
    with open(report, "wb") as f:
        line = b"Exception report line with some text and numbers 0123456789\r\n"
        f.write(line * (50 * 1024 // len(line)))
    with open(png, "wb") as f:
        f.write(bytes(random.getrandbits(8) for _ in range(200 * 1024)))
    recorder = tests.Recorder()
    controller = tests.start_smtp(recorder, with_login=False)
    try:
        settings = tests.write_settings("bench.txt", b"A report.", Sender="app@example.com",
                                        Host="127.0.0.1", Port=controller.port, Subject="Bench",
                                        Recipients="a@example.com; b@example.com")
        output = subprocess.run([RUNNER, SCENARIO, "smtp-bench", "15", settings,
                                 tests.windows_path(report), "Report.txt",
                                 tests.windows_path(png), "Screenshot.png"],
                                capture_output=True, timeout=600).stdout.decode()
        print(output.strip())
    finally:
        controller.stop()
    dns = tests.DnsServer()
    dns.start()
    try:
        output = subprocess.run([RUNNER, SCENARIO, "mx-bench", "50", "dev@good.test",
                                 "127.0.0.1", str(dns.port)],
                                capture_output=True, timeout=600).stdout.decode()
        print(output.strip())
    finally:
        dns.close()


if __name__ == "__main__":
    main()
