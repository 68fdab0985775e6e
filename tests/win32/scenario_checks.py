"""What the Python drivers of the scenario programs share: failing with a
message, and the Windows form of a path for a program under Wine."""
import os
import socket
import sys


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
