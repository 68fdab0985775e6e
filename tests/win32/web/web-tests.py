#!/usr/bin/env python3
"""The library's web ways against real servers on 127.0.0.1.

    web-tests.py <wine runner> <WebScenario.exe> <work folder> <case>

Each case starts its servers (an HTTP server of the standard library, the same
over TLS with a certificate made here by openssl, pyftpdlib in active mode),
runs the scenario program under Wine and checks what the servers received and
what the program reported. Everything the servers need lives in the work
folder; the test certificate is trusted only inside the build's Wine prefix,
and only while the case runs.
"""
import base64
import email
import email.policy
import http.server
import logging
import os
import random
import re
import shutil
import socket
import ssl
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from scenario_checks import check, fail, windows_path  # noqa: E402

RUNNER, SCENARIO, WORK, CASE = sys.argv[1:5]
WORK = os.path.abspath(WORK)
LOGIN, PASSWORD = "reporter", "s3cret:Pa55"
BOUNDARY = re.compile(r"^multipart/form-data; boundary=(-{27}[0-9A-F]{12})$")


def run_scenario(*args, timeout=120, environment=None):
    # Wine's WinInet would take a proxy from the environment, even for 127.0.0.1.
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env.update(environment or {})
    result = subprocess.run([RUNNER, SCENARIO, *args], capture_output=True, timeout=timeout,
                            env=env)
    output = result.stdout.decode("latin-1").replace("\r\n", "\n")
    if result.returncode != 0:
        fail("scenario ended with %d:\n%s\n%s" % (result.returncode, output,
                                                  result.stderr.decode("latin-1")))
    return output


def write_settings(name, *lines, **settings):
    path = os.path.join(WORK, name)
    with open(path, "wb") as f:
        for key, value in settings.items():
            f.write(("%s=%s\n" % (key, value)).encode("latin-1"))
        for line in lines:
            f.write((line + "\n").encode("latin-1"))
    return windows_path(path)


def report_files(large=False):
    """A report, a PNG-like file of random bytes and an empty file; the
    PNG's bytes hold CR LF and "--" runs, which a careless parser would cut."""
    random.seed(11)
    files = {
        "Report.txt": b"Exception report\r\n" + b"line of text\r\n" * 200,
        "Screenshot.png": bytes([0x89]) + b"PNG\r\n\x1a\n\r\n--\r\n" +
        bytes(random.getrandbits(8) for _ in range(300 * 1024 if large else 20000)),
        "Empty.log": b"",
    }
    for name, data in files.items():
        with open(os.path.join(WORK, name), "wb") as f:
            f.write(data)
    return files


def event_lines(output):
    return [line for line in output.splitlines() if line.startswith("event ")]


# --- HTTP -------------------------------------------------------------------

class Recorder(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The answer's head and page go in two writes: without this the page
    # waits for the client's delayed acknowledgement, and the figures with it.
    disable_nagle_algorithm = True

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        self.server.requests.append((self.command, self.path, self.headers, body))
        status, reason, headers = self.server.answers.get(self.path, (200, "OK", {}))
        page = b"<html>thanks</html>"
        self.send_response(status, reason)
        for key, value in headers.items():
            self.send_header(key, value)
        self.send_header("Content-Length", str(len(page)))
        self.end_headers()
        self.wfile.write(page)

    do_GET = do_POST

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, answers=None, context=None):
        super().__init__(("127.0.0.1", 0), Recorder)
        self.requests = []
        self.answers = answers or {}
        self.context = context
        self.thread = threading.Thread(target=self.serve_forever, kwargs={"poll_interval": 0.1},
                                       daemon=True)
        self.thread.start()

    def finish_request(self, request, client_address):
        # The handshake in the connection's own thread: on a wrapped listening
        # socket it ran inside accept(), and a client that connected without
        # speaking held up every later one.
        if not self.context:
            super().finish_request(request, client_address)
            return
        request.settimeout(120)
        try:
            secure = self.context.wrap_socket(request, server_side=True)
        except OSError:
            return
        try:
            super().finish_request(secure, client_address)
        finally:
            self.shutdown_request(secure)

    @property
    def port(self):
        return self.server_address[1]

    def close(self):
        self.shutdown()
        self.server_close()
        self.thread.join(5)


def parse_form(headers, body):
    """The form as a server reads it, with the standard library's MIME parser."""
    content_type = headers["Content-Type"]
    match = BOUNDARY.match(content_type)
    check(match, "Content-Type " + content_type)
    check(body.endswith(b"--" + match.group(1).encode() + b"--\r\n"), "form not closed")
    message = email.message_from_bytes(b"Content-Type: " + content_type.encode() + b"\r\n\r\n" +
                                       body, policy=email.policy.HTTP)
    check(message.is_multipart() and not message.defects, "form defects %s" % message.defects)
    parts = []
    for part in message.iter_parts():
        parts.append((part.get_param("name", header="content-disposition"),
                      part.get_filename(), part.get_content_type(),
                      part.get_payload(decode=True)))
    return parts


def describe(request):
    """The request as the server received it, shortened, for the notes."""
    command, path, headers, body = request
    lines = ["%s %s" % (command, path)] + ["%s: %s" % item for item in headers.items()]
    for name, filename, content_type, data in parse_form(headers, body):
        lines.append("  part name=%s filename=%s type=%s %d bytes%s" % (
            name, filename, content_type, len(data),
            (" %r" % data) if filename is None else ""))
    return "\n".join(lines)


def check_form(request, files, names, path="/cgi-bin/upload.php", fields=None):
    command, got_path, headers, body = request
    check(command == "POST" and got_path == path, "request %s %s" % (command, got_path))
    check(headers["User-Agent"] == "VantorLog", "agent %s" % headers["User-Agent"])
    check(int(headers["Content-Length"]) == len(body), "length")
    expected_auth = "Basic " + base64.b64encode(("%s:%s" % (LOGIN, PASSWORD)).encode()).decode()
    check(headers["Authorization"] == expected_auth, "authorization %s" % headers["Authorization"])
    parts = parse_form(headers, body)
    fields = fields if fields is not None else [("product", "Lumaro"), ("build", "5.0.5 a=b")]
    got_fields = [(name, data.decode()) for name, filename, _, data in parts if filename is None]
    check(got_fields == fields, "fields %s" % got_fields)
    uploads = [(name, filename, data) for name, filename, _, data in parts if filename is not None]
    expected = [("vl_upload_file_%d" % index, names[index], files[key])
                for index, key in ((0, "Report.txt"), (2, "Screenshot.png"), (3, "Empty.log"))]
    check([(n, f) for n, f, _ in uploads] == [(n, f) for n, f, _ in expected],
          "files %s" % [(n, f) for n, f, _ in uploads])
    for (name, _, data), (_, _, want) in zip(uploads, expected):
        check(data == want, "%s: %d bytes, %d sent" % (name, len(data), len(want)))


def post_form(port, scheme="http", timestamp=False, **extra):
    settings = dict(Method=2 if scheme == "https" else 1,
                    Url="%s://ignored:user@localhost/cgi-bin/upload.php" % scheme, Port=port,
                    Login=LOGIN, Password=PASSWORD, TimestampCopies=1 if timestamp else 0)
    settings.update(extra)
    path = write_settings("%s-%d.txt" % (scheme, timestamp), "Field=product=Lumaro",
                          "Field=build=5.0.5 a=b", "Field=unpaired", **settings)
    # The second file does not exist: the third keeps its index 2. A secure
    # request in a fresh prefix waits for Wine to fill its certificate stores
    # first, which on a busy machine has taken over two minutes.
    return run_scenario("web", path, windows_path(os.path.join(WORK, "Report.txt")),
                        windows_path(os.path.join(WORK, "Missing.bin")),
                        windows_path(os.path.join(WORK, "Screenshot.png")),
                        windows_path(os.path.join(WORK, "Empty.log")),
                        timeout=400 if scheme == "https" else 120)


def case_HttpPostsTheFormWithItsIndicesAndNames():
    files = report_files(large=True)
    server = Server()
    try:
        plain = post_form(server.port, Progress=1)
        stamped = post_form(server.port, timestamp=True)
    finally:
        server.close()
    for output in (plain, stamped):
        check("delivered 1" in output, "not delivered:\n" + output)
    check(len(server.requests) == 2, "%d requests" % len(server.requests))
    plain_names = ["Report.txt", "Missing.bin", "Screenshot.png", "Empty.log"]
    stamped_names = ["Report_20261212140509.txt", "Missing_20261212140509.bin",
                     "Screenshot_20261212140509.png", "Empty_20261212140509.log"]
    check_form(server.requests[0], files, plain_names)
    check_form(server.requests[1], files, stamped_names)
    # The dialog: connecting, connected, sending; a position only when the
    # percentage changes, rising to 100; closed once.
    statuses = [line[7:] for line in plain.splitlines() if line.startswith("status ")]
    check(statuses == ["Connecting with server...", "Connected with server.",
                       "Sending message..."], "statuses %s" % statuses)
    positions = [int(line[9:]) for line in plain.splitlines() if line.startswith("position ")]
    check(positions[0] == 0 and positions[-1] == 100, "positions %s" % positions)
    check(all(a < b for a, b in zip(positions, positions[1:])), "positions %s" % positions)
    check(plain.count("close") == 1, plain)
    with open(os.path.join(WORK, "received-request.txt"), "w") as f:
        f.write(describe(server.requests[1]) + "\n")


def case_StatusesOtherThan200AreFailures():
    report_files()
    answers = {"/created": (201, "Created", {}),
               "/moved": (302, "Found", {"Location": "/elsewhere"})}
    server = Server(answers)
    try:
        outputs = {}
        for path in ("created", "moved"):
            settings = write_settings(path + ".txt", Method=1,
                                      Url="http://127.0.0.1/%s" % path, Port=server.port)
            outputs[path] = run_scenario("web", settings,
                                         windows_path(os.path.join(WORK, "Report.txt")))
    finally:
        server.close()
    check("delivered 0" in outputs["created"], outputs["created"])
    check("warning 6 HTTP error code: 201 (Created)" in outputs["created"], outputs["created"])
    check("warning 6 HTTP error code: 302 (Found)" in outputs["moved"], outputs["moved"])
    # No credentials: no Authorization header.
    check(all("Authorization" not in r[2] for r in server.requests), "authorization sent")
    check([r[1] for r in server.requests] == ["/created", "/moved"],
          "requests %s: the redirection was followed" % [r[1] for r in server.requests])


def make_certificates():
    """A certificate authority and a server certificate for localhost and
    127.0.0.1 that it signed, made fresh for the case."""
    folder = os.path.join(WORK, "tls")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=folder)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout", "ca.key",
            "-out", "ca.pem", "-subj", "/CN=VantorLog test authority",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=localhost")
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-out", "server.pem", "-extfile", "server.ext")
    openssl("x509", "-in", "ca.pem", "-outform", "der", "-out", "ca.der")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
    return context, os.path.join(folder, "ca.der")


def case_HttpsPostsOnlyToATrustedServer():
    files = report_files()
    context, authority = make_certificates()
    server = Server(context=context)
    trusted = False
    try:
        untrusted = post_form(server.port, scheme="https")
        check("delivered 0" in untrusted and "warning 7 HTTPS error code: " in untrusted,
              "an unknown authority was accepted:\n" + untrusted)
        check(not server.requests, "the form reached an untrusted server")
        check("trust add done" in run_scenario("trust", "add", windows_path(authority)), "add")
        trusted = True
        output = post_form(server.port, scheme="https")
    finally:
        if trusted:
            run_scenario("trust", "remove", windows_path(authority))
        server.close()
    check("absent" in run_scenario("trust", "has", windows_path(authority)),
          "the test authority stayed in the prefix")
    check("delivered 1" in output, "not delivered:\n" + output)
    check(len(server.requests) == 1, "%d requests" % len(server.requests))
    check_form(server.requests[0], files, ["Report.txt", "Missing.bin", "Screenshot.png",
                                           "Empty.log"])
    print("untrusted: " + [l for l in untrusted.splitlines() if l.startswith("warning")][0])


def case_MissingWinInetIsReported():
    report_files()
    settings = write_settings("nolib.txt", Method=1, Url="http://127.0.0.1/x", Port=9)
    output = run_scenario("web", settings, windows_path(os.path.join(WORK, "Report.txt")),
                          environment={"LUMARO_DLL_OVERRIDES": "wininet=d"})
    check("delivered 0" in output, output)
    check('warning 6 HTTP error code: -1 - Cannot find the "wininet.dll" library.' in output,
          output)


def case_AddressGivesThePortWhenTheOptionsHaveNone():
    """Port 0 in the options: the address's port, not the service's 80; an
    address whose port is no number sends nothing."""
    report_files()
    server = Server()
    try:
        settings = write_settings("port.txt", Method=1, Port=0,
                                  Url="http://127.0.0.1:%d/cgi-bin/upload.php" % server.port)
        output = run_scenario("web", settings, windows_path(os.path.join(WORK, "Report.txt")))
        settings = write_settings("badport.txt", Method=1, Port=server.port,
                                  Url="http://127.0.0.1:%dx/cgi-bin/upload.php" % server.port)
        bad = run_scenario("web", settings, windows_path(os.path.join(WORK, "Report.txt")))
    finally:
        server.close()
    check("delivered 1" in output, output)
    check([r[1] for r in server.requests] == ["/cgi-bin/upload.php"],
          "requests %s" % [r[1] for r in server.requests])
    check("warning 6 HTTP error code: 12005 (The URL is invalid.)" in bad, bad)


# --- FTP --------------------------------------------------------------------

class FtpServer(threading.Thread):
    """pyftpdlib with one user. refuse="middle" makes it answer 451 and drop
    the data connection once a file's bytes pass 64 KB; refuse="end" takes a
    file whole and then answers 452."""

    def __init__(self, root, refuse=None):
        super().__init__(daemon=True)
        from pyftpdlib.authorizers import DummyAuthorizer
        from pyftpdlib.handlers import DTPHandler, FTPHandler
        from pyftpdlib.servers import FTPServer

        class RefusingDTP(DTPHandler):
            def handle_read(self):
                super().handle_read()
                if refuse == "middle" and not self._closed and self.tot_bytes_received > 65536:
                    self._resp = ("451 Refused: quota exceeded.", logging.info)
                    self.transfer_finished = False
                    self.close()

            handle_read_event = handle_read

            def handle_close(self):
                if refuse == "end" and self.receive and not self._closed:
                    self._resp = ("452 Refused: no room for the file.", logging.info)
                    self.close()
                else:
                    super().handle_close()

        authorizer = DummyAuthorizer()
        # refuse="start": a user who may not store refuses the file at once.
        authorizer.add_user(LOGIN, PASSWORD, root,
                            perm="elr" if refuse == "start" else "elradfmwMT")
        handler = type("Handler", (FTPHandler,), dict(authorizer=authorizer,
                                                      dtp_handler=RefusingDTP))
        self.commands = []
        handler.pre_process_command = lambda h, line, cmd, arg: (
            self.commands.append(cmd), FTPHandler.pre_process_command(h, line, cmd, arg))[1]
        quiet = logging.getLogger("pyftpdlib")
        quiet.addHandler(logging.NullHandler())
        quiet.propagate = False
        self.server = FTPServer(("127.0.0.1", 0), handler)
        self.port = self.server.address[1]
        self.running = True

    def run(self):
        while self.running:
            self.server.serve_forever(timeout=0.1, blocking=False)
        self.server.close_all()

    def close(self):
        self.running = False
        self.join(5)


def case_FtpFilesArriveWholeUnderThePath():
    files = report_files(large=True)
    root = os.path.join(WORK, "ftp-root")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(os.path.join(root, "incoming", "reports"))
    server = FtpServer(root)
    server.start()
    try:
        settings = write_settings("ftp.txt", Method=3, Url="ftp://127.0.0.1/incoming/reports/",
                                  Port=server.port, Login=LOGIN, Password=PASSWORD,
                                  TimestampCopies=1, Progress=1)
        output = run_scenario("web", settings, windows_path(os.path.join(WORK, "Report.txt")),
                              windows_path(os.path.join(WORK, "Missing.bin")),
                              windows_path(os.path.join(WORK, "Screenshot.png")),
                              windows_path(os.path.join(WORK, "Empty.log")))
        settings = write_settings("ftp-wrong.txt", Method=3, Url="ftp://127.0.0.1/",
                                  Port=server.port, Login=LOGIN, Password="wrong")
        refused = run_scenario("web", settings, windows_path(os.path.join(WORK, "Report.txt")))
    finally:
        server.close()
    check("warning 8 FTP error code: 12015 (Log on request failed.)" in refused, refused)
    check("delivered 1" in output, "not delivered:\n" + output)
    check("PORT" in server.commands and "PASV" not in server.commands,
          "not active mode: %s" % server.commands)
    folder = os.path.join(root, "incoming", "reports")
    arrived = sorted(os.listdir(folder))
    check(arrived == ["Empty_20261212140509.log", "Report_20261212140509.txt",
                      "Screenshot_20261212140509.png"], "arrived %s" % arrived)
    for name, data in files.items():
        stem, extension = os.path.splitext(name)
        with open(os.path.join(folder, stem + "_20261212140509" + extension), "rb") as f:
            check(f.read() == data, name + " changed on its way")
    positions = [int(line[9:]) for line in output.splitlines() if line.startswith("position ")]
    check(positions[0] == 0 and positions[-1] == 100 and
          all(a < b for a, b in zip(positions, positions[1:])), "positions %s" % positions)


def case_FtpRefusalIsAFailure():
    """A server that takes 64 KB of a file, then answers 451 and drops the data
    connection (the client meets it in a write, or in the reply once the file
    is closed, as the socket buffers have it), and one that takes a file whole
    and then refuses it (only the reply tells)."""
    root = os.path.join(WORK, "ftp-refusing")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    random.seed(5)
    with open(os.path.join(WORK, "Large.bin"), "wb") as f:
        f.write(random.randbytes(12 * 1024 * 1024))
    with open(os.path.join(WORK, "After.txt"), "wb") as f:
        f.write(b"never sent")
    outputs = {}
    for refuse in ("start", "middle", "end"):
        server = FtpServer(root, refuse=refuse)
        server.start()
        try:
            settings = write_settings("refused.txt", Method=3, Url="ftp://127.0.0.1/",
                                      Port=server.port, Login=LOGIN, Password=PASSWORD)
            outputs[refuse] = run_scenario("web", settings,
                                           windows_path(os.path.join(WORK, "Large.bin")),
                                           windows_path(os.path.join(WORK, "After.txt")))
        finally:
            server.close()
        check(server.commands.count("STOR") == 1, "%s: %s" % (refuse, server.commands))
    expected = {"start": r"warning 8 FTP error code: [1-9]\d* \(550 .*\)$",
                "middle": r"warning 8 FTP error code: \d+ \(451 Refused: quota exceeded\.\)$",
                "end": r"warning 8 FTP error code: 12003 \(452 Refused: no room for the file\.\)$"}
    for refuse, output in outputs.items():
        check("delivered 0" in output, refuse + ": counted as delivered:\n" + output)
        warning = [line for line in output.splitlines() if line.startswith("warning")][0]
        check(re.match(expected[refuse], warning), refuse + ": " + warning)
        check("event failed 8" in output, output)
        print(refuse + ": " + warning)


# --- the events ---------------------------------------------------------------

def case_BeforeClearedOrNoFilesSendsNothing():
    report_files()
    server = Server()
    try:
        settings = write_settings("before.txt", Method=1, Url="http://127.0.0.1/x",
                                  Port=server.port, Before=0)
        refused = run_scenario("web", settings, windows_path(os.path.join(WORK, "Report.txt")))
        settings = write_settings("nofiles.txt", Method=1, Url="http://127.0.0.1/x",
                                  Port=server.port)
        empty = run_scenario("web", settings)
    finally:
        server.close()
    check(event_lines(refused) == ["event before"], refused)
    check("delivered 0" in refused, refused)
    check(event_lines(empty) == ["event before", "event fields 0", "event after 1"], empty)
    check("delivered 1" in empty, empty)
    check(not server.requests, "%d requests" % len(server.requests))


def case_RetryReadsTheOptionsAgain():
    files = report_files()
    server = Server({"/wrong": (404, "Not Found", {})})
    try:
        settings = write_settings("retry.txt", "Field=product=Lumaro", "Field=build=5.0.5 a=b",
                                  Method=1, Url="http://127.0.0.1/wrong", Port=server.port,
                                  Login=LOGIN, Password=PASSWORD,
                                  RetryUrl="http://localhost/cgi-bin/upload.php")
        output = run_scenario("web", settings, windows_path(os.path.join(WORK, "Report.txt")),
                              windows_path(os.path.join(WORK, "Missing.bin")),
                              windows_path(os.path.join(WORK, "Screenshot.png")),
                              windows_path(os.path.join(WORK, "Empty.log")))
    finally:
        server.close()
    check(event_lines(output) == ["event before", "event fields 2",
                                  "event failed 6 HTTP error code: 404 (Not Found)",
                                  "event fields 2", "event after 1"], output)
    check("delivered 1" in output, output)
    check([r[1] for r in server.requests] == ["/wrong", "/cgi-bin/upload.php"],
          "requests %s" % [r[1] for r in server.requests])
    check_form(server.requests[1], files, ["Report.txt", "Missing.bin", "Screenshot.png",
                                           "Empty.log"])


def case_FieldsEventChangesTheForm():
    files = report_files()
    server = Server()
    try:
        settings = write_settings("fields.txt", "Field=product=Lumaro", "Field=build=5.0.5 a=b",
                                  "EventRename=build=version", "EventField=user=Jane \"J\" Doe",
                                  Method=1, Url="http://127.0.0.1/cgi-bin/upload.php",
                                  Port=server.port, Login=LOGIN, Password=PASSWORD)
        output = run_scenario("web", settings, windows_path(os.path.join(WORK, "Report.txt")),
                              windows_path(os.path.join(WORK, "Missing.bin")),
                              windows_path(os.path.join(WORK, "Screenshot.png")),
                              windows_path(os.path.join(WORK, "Empty.log")))
    finally:
        server.close()
    check("delivered 1" in output, output)
    check_form(server.requests[0], files, ["Report.txt", "Missing.bin", "Screenshot.png",
                                           "Empty.log"],
               fields=[("product", "Lumaro"), ("version", "5.0.5 a=b"),
                       ("user", 'Jane "J" Doe')])


def main():
    global WORK
    # A folder of each case's own: cases run side by side.
    WORK = os.path.join(WORK, CASE)
    os.makedirs(WORK, exist_ok=True)
    os.chdir(WORK)
    globals()["case_" + CASE]()
    print("PASS " + CASE)


if __name__ == "__main__":
    main()
