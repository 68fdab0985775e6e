#!/usr/bin/env python3
"""A failing web program as the user meets it.

    webapp-tests.py <wine runner> <WebAppScenario.exe> <WinCgiScenario.exe> <work folder> <case>

CGI cases run the program under a real web server (Debian's lighttpd with
mod_cgi on 127.0.0.1, a configuration of the test's own; the program started
through Wine by a small wrapper script). The Windows-CGI case hands the
windowed build a request file. Exit code 77: no lighttpd on this machine.
"""
import os
import shutil
import socket
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from scenario_checks import check, fail, free_port, windows_path  # noqa: E402

RUNNER, CGI, WINCGI, WORK, CASE = sys.argv[1:6]
WORK = os.path.abspath(os.path.join(WORK, CASE))
LIGHTTPD = shutil.which("lighttpd") or "/usr/sbin/lighttpd"
ID_COMMENT = "<!-- VantorLog ID: "


def prepare():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(os.path.join(WORK, "temp"))
    return os.path.join(WORK, "results.txt")


def program_environment(results):
    env = dict(os.environ)
    env["WEBAPP_RESULTS"] = windows_path(results)
    env["WEBAPP_TEMP"] = windows_path(os.path.join(WORK, "temp")) + "\\"
    return env


def results_text(results):
    if not os.path.exists(results):
        return ""
    with open(results, "rb") as f:
        return f.read().decode("latin-1")


class WebServer:
    """lighttpd serving the program as /app.cgi, stopped on exit."""

    def __init__(self, results):
        if not os.path.exists(LIGHTTPD):
            print("SKIP: lighttpd is not installed")
            sys.exit(77)
        root = os.path.join(WORK, "root")
        os.makedirs(root)
        self.port = free_port()
        wrapper = os.path.join(root, "app.cgi")
        env = program_environment(results)
        keep = ["PATH", "HOME", "USER", "DISPLAY", "LUMARO_WINEPREFIX", "WINEPREFIX", "WINEARCH",
                "QEMU_SET_ENV", "QEMU_GUEST_BASE", "LUMARO_I386_EMULATED",
                "WINESERVER", "WEBAPP_RESULTS", "WEBAPP_TEMP", "XDG_RUNTIME_DIR"]
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\n")
            for name in keep:
                if name in env:
                    f.write("export %s='%s'\n" % (name, env[name].replace("'", "'\\''")))
            # lighttpd ends a CGI program once its answer is complete; the
            # report goes on after the page (log, delivery), so the program
            # runs in a session of its own and the script waits for it.
            f.write("setsid '%s' '%s' &\nwait $!\n" % (RUNNER, CGI))
        os.chmod(wrapper, os.stat(wrapper).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
        config = os.path.join(WORK, "lighttpd.conf")
        with open(config, "w") as f:
            f.write('server.modules = ("mod_cgi")\n'
                    'server.document-root = "%s"\n'
                    'server.bind = "127.0.0.1"\n'
                    'server.port = %d\n'
                    'server.errorlog = "%s"\n'
                    'cgi.assign = (".cgi" => "")\n'
                    % (root, self.port, os.path.join(WORK, "lighttpd-error.log")))
        self.process = subprocess.Popen([LIGHTTPD, "-D", "-f", config],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.1)
        self.stop()
        fail("lighttpd did not start")

    def get(self, query, timeout=120):
        """The raw answer: status line, header lines, body."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            s.sendall(("GET /app.cgi?%s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n" % query).encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        return lines[0], headers, body.decode("latin-1"), data

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()


def wait_for(results, text, count=1, seconds=90):
    """The program goes on after its answer is complete: its report's later
    steps are awaited in the results it writes."""
    deadline = time.time() + seconds
    while results_text(results).count(text) < count and time.time() < deadline:
        time.sleep(0.2)


def check_error_page(status, headers, body, what):
    check(status.split()[1] == "200", "status line " + status)
    check(headers.get("content-type", "").startswith("text/html"), "type %r" % headers)
    check(headers.get("content-length") == str(len(body.encode("latin-1"))),
          "length %s against %d" % (headers.get("content-length"), len(body)))
    check(("&lt;b&gt;%s&lt;/b&gt;&nbsp;&nbsp;is not a number" % what) in body,
          "report not shown literally: " + body[:400])
    check(body.count(ID_COMMENT) == 1 and "history.go(-1)" in body, "page " + body[-400:])


def last_pages(results):
    """The last page each report carried, in order."""
    text, pages = results_text(results), []
    while "last page " in text:
        text = text[text.index("last page ") + 10:]
        length, _, rest = text.partition("\n")
        pages.append(rest[:int(length)])
        text = rest[int(length):]
    return pages


def case_failing_request():
    results = prepare()
    server = WebServer(results)
    try:
        status, headers, body, raw = server.get("fail")
        wait_for(results, "shown ")
    finally:
        server.stop()
    with open(os.path.join(WORK, "answer.txt"), "wb") as f:
        f.write(raw)
    check_error_page(status, headers, body, "fail")
    check("shown 1" in results_text(results), "results: " + results_text(results))


def case_last_page():
    results = prepare()
    server = WebServer(results)
    try:
        status, headers, own, _ = server.get("ok-first")
        check(status.split()[1] == "200" and "own page ok-first" in own, "own page " + own)
        answers = []
        for count in (1, 2):
            answers.append(server.get("fail"))
            wait_for(results, "last page ", count)
    finally:
        server.stop()
    for status, headers, body, _ in answers:
        check_error_page(status, headers, body, "fail")
    ids = [body[body.index(ID_COMMENT):].partition("-->")[0] for _, _, body, _ in answers]
    check(ids[0] != ids[1], "both error pages carry " + ids[0])
    pages = last_pages(results)
    check(len(pages) == 2, "reports: " + results_text(results))
    for page in pages:
        check("own page ok-first" in page and ID_COMMENT not in page,
              "the report carried another page: " + page[:300])


def case_page_in_pieces():
    """A page written in several writes is the last page whole, in the
    working file as in the later request's report."""
    results = prepare()
    server = WebServer(results)
    try:
        status, _, own, _ = server.get("ok-pieces")
        answer = server.get("fail")
        wait_for(results, "last page ")
    finally:
        server.stop()
    check(status.split()[1] == "200" and own.count(" of the own page ok-pieces") == 300,
          "own page " + own[-300:])
    check_error_page(*answer[:3], "fail")
    whole = "Content-Type: text/html\r\nContent-Length: %d\r\n\r\n%s" % (len(own), own)
    with open(os.path.join(WORK, "temp", "LastHTMLPage.html"), "rb") as f:
        kept = f.read().decode("latin-1")
    pages = last_pages(results)
    check(len(pages) == 1, "reports: " + results_text(results)[:400])
    for where, page in (("the working file", kept), ("the report", pages[0])):
        check(page == whole, "%s holds %d of the page's %d bytes: ...%s"
              % (where, len(page), len(whole), page[-200:]))


def case_write_fails():
    results = prepare()
    # Standard output open for reading only: every write of the page fails.
    blocked = os.path.join(WORK, "blocked.txt")
    open(blocked, "w").close()
    env = program_environment(results)
    env.update({"REQUEST_METHOD": "GET", "QUERY_STRING": "fail"})
    with open(blocked, "rb") as out:
        subprocess.run([RUNNER, CGI], stdout=out, stderr=subprocess.DEVNULL, env=env,
                       timeout=120)
    check("shown 0" in results_text(results), "results: " + results_text(results))


def case_wincgi():
    results = prepare()
    output = os.path.join(WORK, "answer.html")
    with open(output, "wb") as f:
        f.write(b"x" * 300000)  # an older, longer answer
    request = os.path.join(WORK, "request.ini")
    with open(request, "w") as f:
        f.write("[CGI]\r\nRequest Method=GET\r\nQuery String=\r\n"
                "[System]\r\nOutput File=%s\r\n" % windows_path(output))
    env = program_environment(results)
    env["WEBAPP_CASE"] = "fail"
    subprocess.run([RUNNER, WINCGI, windows_path(request)], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, env=env, timeout=120)
    with open(output, "rb") as f:
        answer = f.read().decode("latin-1")
    head, _, body = answer.partition("\r\n\r\n")
    check(head.startswith("Status: 200 Error\r\nContent-Type: text/html\r\n"), "head " + head)
    check("Content-Length: %d\r\n" % len(body) in head + "\r\n", "length in " + head)
    check("x" * 10 not in body, "the older answer's tail stayed")
    check_error_page("Status: 200", {"content-type": "text/html",
                                     "content-length": str(len(body))}, body, "fail")
    check("shown 1" in results_text(results), "results: " + results_text(results))


CASES = {
    "AFailingRequestIsAnsweredWithTheErrorPage": case_failing_request,
    "TheProgramsOwnPageIsTheLastPageNeverTheLibrarys": case_last_page,
    "APageWrittenInPiecesIsTheLastPageWhole": case_page_in_pieces,
    "AnErrorPageThatCannotBeWrittenIsNotShown": case_write_fails,
    "WindowsCgiReplacesALongerOutputFile": case_wincgi,
}

if __name__ == "__main__":
    if CASE not in CASES:
        fail("unknown case " + CASE)
    CASES[CASE]()
    print("PASS")
