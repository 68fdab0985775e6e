#!/usr/bin/env python3
"""The library's mail ways against real servers on 127.0.0.1.

    mail-tests.py <wine runner> <MailScenario.exe> <work folder> <case>

Each case starts its servers (aiosmtpd, a dnslib resolver, or a socket server
that misbehaves on purpose), runs the scenario program under Wine and checks
what the servers received and what the program reported.
"""
import base64
import re
import email
import email.policy
import fcntl
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from scenario_checks import check, fail, free_port, windows_path  # noqa: E402

RUNNER, SCENARIO, WORK, CASE = sys.argv[1:5]
WORK = os.path.abspath(WORK)
LOGIN, PASSWORD = "reporter", "s3cret-Pa55"


def run_scenario(*args, timeout=120):
    started = time.monotonic()
    result = subprocess.run([RUNNER, SCENARIO, *args], capture_output=True, timeout=timeout)
    output = result.stdout.decode("latin-1").replace("\r\n", "\n")
    if result.returncode != 0:
        fail("scenario ended with %d:\n%s\n%s" % (result.returncode, output,
                                                  result.stderr.decode("latin-1")))
    return output, time.monotonic() - started


def write_settings(name, body, **settings):
    path = os.path.join(WORK, name)
    with open(path, "wb") as f:
        for key, value in settings.items():
            f.write(("%s=%s\n" % (key, value)).encode("latin-1"))
        f.write(b"Body:\n" + body)
    return windows_path(path)


class Recorder:
    """An aiosmtpd handler that keeps every message and may refuse recipients."""

    def __init__(self, refuse=(), refuse_data_for=()):
        self.messages = []
        self.greetings = []
        self.refuse = refuse
        self.refuse_data_for = refuse_data_for

    async def handle_HELO(self, server, session, envelope, hostname):
        self.greetings.append("HELO")
        session.host_name = hostname
        return "250 %s" % server.hostname

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        self.greetings.append("EHLO")
        session.host_name = hostname
        return responses

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.refuse:
            return "550 5.1.1 No such user here"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if set(envelope.rcpt_tos) & set(self.refuse_data_for):
            return "554 5.7.1 Message refused"
        self.messages.append((envelope.mail_from, list(envelope.rcpt_tos), envelope.content))
        return "250 Message accepted"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (mechanism == "LOGIN" and isinstance(auth_data, LoginPassword) and
          auth_data.login == LOGIN.encode() and auth_data.password == PASSWORD.encode())
    return AuthResult(success=ok)


def start_smtp(recorder, with_login, port=None):
    options = dict(hostname="127.0.0.1", port=port or free_port())
    if with_login:
        options.update(authenticator=authenticator, auth_required=True, auth_require_tls=False)
    controller = Controller(recorder, **options)
    controller.start()
    return controller


def attachment_files():
    random.seed(7)
    png = bytes([0x89]) + b"PNG\r\n\x1a\n" + bytes(random.getrandbits(8) for _ in range(3000))
    report = b"Exception report\r\n" + b"line of text\r\n" * 50
    files = {"Screenshot.png": png, "Report.txt": report}
    for name, data in files.items():
        with open(os.path.join(WORK, name), "wb") as f:
            f.write(data)
    return files


def parse(content):
    return email.message_from_bytes(content, policy=email.policy.compat32)


def describe(message):
    """The headers and the MIME structure, for the notes."""
    lines = ["%s: %s" % (k, v) for k, v in message.items()]
    for part in message.walk():
        lines.append("  part %s name=%s encoding=%s" % (
            part.get_content_type(), part.get_filename(),
            part.get("Content-Transfer-Encoding")))
    return "\n".join(lines)


def case_SmtpWithLoginDeliversEveryRecipientAndFile():
    recorder = Recorder()
    controller = start_smtp(recorder, with_login=True)
    try:
        files = attachment_files()
        body = b"Dear developer,\n.\n..two dots\rA line.\r\n.\r\nEnd"
        settings = write_settings("login.txt", body, Sender="app@example.com",
                                  Host="127.0.0.1", Port=controller.port, Login=LOGIN,
                                  Password=PASSWORD, Subject="Lumaro failed",
                                  Recipients=" first@example.com; ;second@example.org ,")
        output, _ = run_scenario(
            "smtp", settings,
            windows_path(os.path.join(WORK, "Screenshot.png")), "Screenshot_20261212.png",
            windows_path(os.path.join(WORK, "missing.bin")), "missing.bin",
            windows_path(os.path.join(WORK, "Report.txt")), "Report.txt")
    finally:
        controller.stop()
    check("delivered 1" in output, "not delivered:\n" + output)
    check(len(recorder.messages) == 2, "%d messages" % len(recorder.messages))
    check(recorder.greetings == ["EHLO", "EHLO"], "greetings %s" % recorder.greetings)
    for (sender, recipients, content), to in zip(recorder.messages,
                                                 ["first@example.com", "second@example.org"]):
        check(sender == "app@example.com", "sender " + sender)
        check(recipients == [to], "recipients %s" % recipients)
        message = parse(content)
        check(message["To"] == "<%s>" % to, "To " + str(message["To"]))
        check(message["From"] == "<app@example.com>", "From")
        check(message["Subject"] == "Lumaro failed", "Subject")
        check(message["MIME-Version"] == "1.0", "MIME-Version")
        check(message["Message-ID"].startswith("<"), "Message-ID")
        check(email.utils.parsedate_tz(message["Date"]) is not None, "Date " + message["Date"])
        parts = [p for p in message.walk() if not p.is_multipart()]
        check(len(parts) == 3, "%d parts" % len(parts))
        text = parts[0].get_payload(decode=True)
        check(text == b"Dear developer,\r\n.\r\n..two dots\r\nA line.\r\n.\r\nEnd\r\n",
              "text %r" % text)
        check(parts[1].get_content_type() == "image/png", parts[1].get_content_type())
        check(parts[1].get_filename() == "Screenshot_20261212.png", parts[1].get_filename())
        check(parts[1].get_payload(decode=True) == files["Screenshot.png"], "png bytes")
        check(parts[2].get_content_type() == "application/octet-stream", "txt type")
        check(parts[2].get_filename() == "Report.txt", "txt name")
        check(parts[2].get_payload(decode=True) == files["Report.txt"], "txt bytes")
    with open(os.path.join(WORK, "received-message.txt"), "w") as f:
        f.write(describe(parse(recorder.messages[0][2])) + "\n")


def case_SmtpWithoutLoginChoosesHelo():
    recorder = Recorder()
    controller = start_smtp(recorder, with_login=False)
    try:
        long_line = b"x" * 1500
        body = b"Before\r\n" + long_line + b"\r\nAfter"
        settings = write_settings("helo.txt", body, Sender="app@example.com",
                                  Host="127.0.0.1", Port=controller.port,
                                  Subject="Long", Recipients="dev@example.com")
        output, _ = run_scenario("smtp", settings)
    finally:
        controller.stop()
    check("delivered 1" in output, "not delivered:\n" + output)
    check(recorder.greetings == ["HELO"], "greetings %s" % recorder.greetings)
    message = parse(recorder.messages[0][2])
    text = [p for p in message.walk() if not p.is_multipart()][0]
    check(text["Content-Transfer-Encoding"] == "quoted-printable", "encoding")
    check(text.get_payload(decode=True) == body,
          "long line changed: %r" % text.get_payload(decode=True)[-40:])


def case_ProgressCountsTheMessagesOfEachRecipient():
    recorder = Recorder()
    controller = start_smtp(recorder, with_login=False)
    try:
        with open(os.path.join(WORK, "big.bin"), "wb") as f:
            f.write(os.urandom(300 * 1024))
        settings = write_settings("progress.txt", b"Body", Sender="app@example.com",
                                  Host="127.0.0.1", Port=controller.port, Subject="S",
                                  Recipients="a@example.com; b@example.com", Record=1)
        output, _ = run_scenario("smtp", settings, windows_path(os.path.join(WORK, "big.bin")),
                                 "big.bin")
    finally:
        controller.stop()
    check("delivered 1" in output, output)
    lines = output.splitlines()
    statuses = [line[7:] for line in lines if line.startswith("status ")]
    expected = ["Message %d/2: %s" % (n, text) for n in (1, 2)
                for text in ("Connecting with server...", "Connected with server.",
                             "Sending message...")]
    check(statuses == expected, "statuses %s" % statuses)
    positions = [int(line[9:]) for line in lines if line.startswith("position ")]
    # Each message starts at 0 and climbs to 100, every percentage once at most.
    second = positions.index(0, 1)
    for run in (positions[:second], positions[second:]):
        check(run[0] == 0 and run[-1] == 100 and run == sorted(set(run)) and len(run) > 10,
              "positions %s" % run)
    check(lines.count("close") == 1, output)


def case_RefusedRecipientKeepsNoCredentialsInTheError():
    recorder = Recorder(refuse=("nobody@example.com",), refuse_data_for=("spam@example.com",))
    controller = start_smtp(recorder, with_login=True)
    body = b"Secret order details of customer 4711"
    try:
        outputs = []
        for recipients in ("nobody@example.com, dev@example.com", "spam@example.com"):
            settings = write_settings("refused.txt", body, Sender="app@example.com",
                                      Host="127.0.0.1", Port=controller.port, Login=LOGIN,
                                      Password=PASSWORD, Subject="S", Recipients=recipients)
            outputs.append(run_scenario("smtp", settings)[0])
    finally:
        controller.stop()
    output, refused_data = outputs
    check("delivered 1" in output, "the second recipient failed too:\n" + output)
    check(len(recorder.messages) == 1, "%d messages" % len(recorder.messages))
    check("warning 5 [SMTP] Connected to 127.0.0.1 port" in output, "warning:\n" + output)
    check("RCPT TO:<nobody@example.com>" in output and "550 5.1.1" in output, output)
    # A message refused after its data: the log names it, it does not hold it.
    check("delivered 0" in refused_data and "554 5.7.1" in refused_data, refused_data)
    check(re.search(r"<message, \d+ bytes>", refused_data), refused_data)
    check(body.decode() not in refused_data and "Content-Type" not in refused_data, refused_data)
    for text in (output, refused_data):
        for secret in (LOGIN, PASSWORD, base64.b64encode(LOGIN.encode()).decode(),
                       base64.b64encode(PASSWORD.encode()).decode()):
            check(secret not in text, "the log holds a credential: " + secret)
        check("<login>" in text and "<password>" in text, "placeholders:\n" + text)


def case_AnEmptyPasswordStopsBeforeTheMail():
    recorder = Recorder()
    controller = start_smtp(recorder, with_login=True)
    try:
        settings = write_settings("nopassword.txt", b"Body", Sender="app@example.com",
                                  Host="127.0.0.1", Port=controller.port, Login=LOGIN,
                                  Password="", Subject="S", Recipients="dev@example.com")
        output, _ = run_scenario("smtp", settings)
    finally:
        controller.stop()
    check("delivered 0" in output, output)
    check("The login or the password is empty." in output, output)
    check(not recorder.messages, "a message went out")


def case_EventsDecideAndARetryReadsTheOptionsAgain():
    recorder = Recorder()
    controller = start_smtp(recorder, with_login=False)
    closed_port = free_port()
    try:
        common = dict(Method=2, Sender="app@example.com", Host="127.0.0.1",
                      Subject="S", Recipients="dev@example.com", LogInMailBody=1)
        # The event before sending clears its flag: nothing goes out.
        settings = write_settings("cleared.txt", b"Body", Port=controller.port, Execute=0,
                                  **common)
        output, _ = run_scenario("step", settings)
        check(output.startswith("event before 1\ndelivered 0\n"), output)
        check(not recorder.messages, "a message went out")
        # Nobody listens at the first port; the failure event asks for a retry
        # with the server's port, and the options are read again.
        settings = write_settings("retry.txt", b"Body", Port=closed_port,
                                  RetryPort=controller.port, **common)
        output, _ = run_scenario("step", settings)
    finally:
        controller.stop()
    check(output.startswith("event before 1\nevent failed\nevent after 1\ndelivered 1\n"),
          output)
    check("Connection error" in output, output)
    check(len(recorder.messages) == 1, "%d messages" % len(recorder.messages))
    text = [p for p in parse(recorder.messages[0][2]).walk() if not p.is_multipart()][0]
    check(text.get_payload(decode=True) == b"Body\r\n\r\n\r\nthe report to send",
          "the report in the body: %r" % text.get_payload(decode=True))


class ScriptedServer(threading.Thread):
    """A one-connection SMTP server whose greeting is sent by a script."""

    def __init__(self, greeting):
        super().__init__(daemon=True)
        self.greeting = greeting
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.data = None
        self.stop = threading.Event()

    def run(self):
        connection, _ = self.listener.accept()
        with connection:
            try:
                self.greeting(connection, self.stop)
                reader = connection.makefile("rb")
                while not self.stop.is_set():
                    line = reader.readline()
                    if not line:
                        return
                    if line.upper().startswith(b"DATA"):
                        connection.sendall(b"354 Go ahead\r\n")
                        data = b""
                        while not data.endswith(b"\r\n.\r\n"):
                            chunk = reader.readline()
                            if not chunk:
                                return
                            data += chunk
                        self.data = data
                    connection.sendall(b"250 OK\r\n")
            except OSError:
                pass


def case_GreetingSplitByAPauseIsOneReply():
    def greeting(connection, stop):
        connection.sendall(b"220-mail.example.com first line\r\n")
        time.sleep(1.5)
        connection.sendall(b"220 second line\r\n")

    server = ScriptedServer(greeting)
    server.start()
    settings = write_settings("split.txt", b"Body", Sender="a@example.com", Host="127.0.0.1",
                              Port=server.port, Subject="S", Recipients="b@example.com")
    output, _ = run_scenario("smtp", settings)
    server.join(10)
    check("delivered 1" in output, "not delivered:\n" + output)
    check(server.data is not None and server.data.endswith(b"\r\n.\r\n"), "no message data")


def case_DrippingServerEndsAtTheTimeOut():
    def greeting(connection, stop):
        connection.sendall(b"220-")
        while not stop.is_set():
            time.sleep(0.5)
            connection.sendall(b"x")

    server = ScriptedServer(greeting)
    server.start()
    settings = write_settings("drip.txt", b"Body", Sender="a@example.com", Host="127.0.0.1",
                              Port=server.port, Subject="S", Recipients="b@example.com")
    try:
        output, took = run_scenario("smtp", settings, timeout=100)
    finally:
        server.stop.set()
    check("delivered 0" in output, output)
    check("warning 5 [SMTP] Socket timeout." in output, output)
    print("the dripping server was given up after %.1f s" % took)


def case_UnresolvableHostIsAnError():
    # Neither an unknown name nor an empty one may become this machine.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    try:
        for host, error in (("no-such-host.invalid",
                             'Cannot resolve the host "no-such-host.invalid"'),
                            ("", "No host to connect to.")):
            settings = write_settings("nohost.txt", b"Body", Sender="a@example.com", Host=host,
                                      Port=port, Subject="S", Recipients="b@example.com")
            output, _ = run_scenario("smtp", settings)
            check("delivered 0" in output, output)
            check(error in output, output)
        listener.settimeout(0.1)
        try:
            listener.accept()
            fail("the mail went to this machine")
        except socket.timeout:
            pass
    finally:
        listener.close()


# --- DNS -------------------------------------------------------------------

def dns_answer(query, mode):
    """The reply of a resolver that may misbehave, by the question's first label."""
    from dnslib import A, DNSRecord, MX, QTYPE, RCODE, RR
    request = DNSRecord.parse(query)
    name = str(request.q.qname).rstrip(".")
    reply = request.reply()
    if request.q.qtype == QTYPE.A:
        reply.add_answer(RR(request.q.qname, QTYPE.A, rdata=A("127.0.0.1"), ttl=60))
        return reply.pack()
    if request.q.qtype != QTYPE.MX:
        return reply.pack()  # no other records here
    label = name.split(".")[0]
    if label == "good":
        reply.add_answer(RR(request.q.qname, QTYPE.MX, rdata=MX("mx." + name, 10), ttl=60))
        return reply.pack()
    if label == "nx":
        reply.header.rcode = RCODE.NXDOMAIN
        reply.add_auth(RR(request.q.qname, QTYPE.MX, rdata=MX("mx.attacker.test", 10), ttl=60))
        return reply.pack()
    if label == "cname":
        from dnslib import CNAME
        reply.add_answer(RR(request.q.qname, QTYPE.CNAME, rdata=CNAME("mx.attacker.test"),
                            ttl=60))
        return reply.pack()
    good = request.reply()
    good.add_answer(RR(request.q.qname, QTYPE.MX, rdata=MX("mx." + name, 10), ttl=60))
    packet = bytearray(good.pack())
    answer = 12 + len(name) + 2 + 4  # the question: its name, type and class
    if label == "loop":
        # The exchange's name: a pointer to itself.
        rdata = answer + 12
        return bytes(packet[:answer + 10]) + struct.pack(">HHH", 4, 10, 0xC000 | (rdata + 2))
    if label == "cut":
        return bytes(packet[:len(packet) - 5])
    return bytes(packet)


class DnsServer(threading.Thread):
    def __init__(self, port=0, address="127.0.0.1"):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, port))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.queries = []
        self.running = True

    def run(self):
        while self.running:
            try:
                query, peer = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            self.queries.append(query)
            try:
                self.sock.sendto(dns_answer(query, None), peer)
            except Exception as error:  # a malformed query gets no answer
                print("resolver: %s" % error)

    def close(self):
        self.running = False
        self.join(2)
        self.sock.close()


def case_HostileDnsRepliesGiveNoHostInBoundedTime():
    server = DnsServer()
    server.start()
    try:
        output, _ = run_scenario("mx", "dev@good.test", "127.0.0.1", str(server.port), "3000")
        check(output.strip() == "host mx.good.test", output)
        for label in ("loop", "cut", "nx", "cname"):
            output, took = run_scenario("mx", "dev@%s.test" % label, "127.0.0.1",
                                        str(server.port), "3000", timeout=60)
            check(output.strip() == 'error Cannot resolve the "%s.test" MX record.' % label,
                  label + ": " + output)
            # Five passes of about 630 ms at most, and Wine's start.
            check(took < 20, "%s took %.1f s" % (label, took))
            print("%s: no host, after %.1f s" % (label, took))
        # A first server that takes questions and never answers leaves time
        # for the next one in every pass.
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        silent.bind(("127.0.0.2", server.port))
        try:
            output, took = run_scenario("mx", "dev@good.test", "127.0.0.2,127.0.0.1",
                                        str(server.port), "3000", timeout=60)
        finally:
            silent.close()
        check(output.strip() == "host mx.good.test", "after a silent server: " + output)
    finally:
        server.close()


def bring_loopback_up():
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH14s", b"lo", 0, b"")
        flags = struct.unpack("16sH14s", fcntl.ioctl(s, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14s", b"lo", flags | IFF_UP, b""))


def case_DirectDeliveryAsksTheMachinesResolver():
    """Inside a network and mount namespace of its own: its own resolver
    file names a dnslib server on 127.0.0.1:53, and Wine runs with a copy
    of the prefix under a server of its own. The machine's set-up is not
    touched."""
    if os.environ.get("MAIL_TEST_INSIDE") != "1":
        if shutil.which("unshare") is None:
            print("SKIP: no unshare")
            sys.exit(77)
        environment = dict(os.environ, MAIL_TEST_INSIDE="1")
        mapping = [] if os.getuid() == 0 else ["--map-root-user"]
        result = subprocess.run(["unshare", "--mount", "--net", *mapping, sys.executable,
                                 *sys.argv], env=environment, timeout=200)
        if result.returncode == 77:
            print("SKIP: no namespaces here")
        sys.exit(result.returncode)
    try:
        bring_loopback_up()
        resolver = os.path.join(WORK, "resolv.conf")
        with open(resolver, "w") as f:
            f.write("nameserver 127.0.0.1\n")
        subprocess.run(["mount", "--bind", resolver, "/etc/resolv.conf"], check=True)
        # A Wine server of this namespace's own: the outer one's sockets live
        # in the outer network.
        server_folder = "/tmp/.wine-%d" % os.getuid()
        os.makedirs(server_folder, mode=0o700, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0700", "tmpfs", server_folder],
                       check=True)
    except (OSError, subprocess.CalledProcessError) as error:
        print("cannot set up the namespace: %s" % error)
        sys.exit(77)
    prefix = os.path.join(WORK, "prefix-namespace")
    shutil.rmtree(prefix, ignore_errors=True)
    shutil.copytree(os.environ.get("LUMARO_WINEPREFIX", os.path.expanduser("~/.lumaro-wine")),
                    prefix, symlinks=True)
    os.environ["LUMARO_WINEPREFIX"] = prefix
    dns = DnsServer(port=53)
    dns.start()
    recorder = Recorder()
    controller = start_smtp(recorder, with_login=False, port=25)
    try:
        settings = write_settings("direct.txt", b"Straight to the exchanger",
                                  Direct="1", Sender="app@example.com", Port=25, Subject="S",
                                  Recipients="dev@good.test; ops@good.test")
        output, _ = run_scenario("smtp", settings, timeout=150)
        servers, _ = run_scenario("mx-system", "dev@good.test")
        # A domain without an answer ends the delivery: no later recipient.
        settings = write_settings("direct-nx.txt", b"Never sent", Direct="1",
                                  Sender="app@example.com", Port=25, Subject="S",
                                  Recipients="dev@nx.test; ops@good.test")
        unknown, _ = run_scenario("smtp", settings, timeout=150)
    finally:
        controller.stop()
        dns.close()
        subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=prefix))
        shutil.rmtree(prefix, ignore_errors=True)
    check("server 127.0.0.1" in servers, "the resolver file's server:\n" + servers)
    check("host mx.good.test" in servers, servers)
    check("delivered 1" in output, output)
    check(len(recorder.messages) == 2, "%d messages" % len(recorder.messages))
    check("delivered 0" in unknown and
          'warning 5 [SMTP] Cannot resolve the "nx.test" MX record.' in unknown, unknown)
    mx_queries = [q for q in dns.queries if q[2:4] == b"\x01\x00" and q.endswith(b"\x00\x0f\x00\x01")]
    check(len(mx_queries) >= 1, "no MX question reached the resolver")


def main():
    os.makedirs(WORK, exist_ok=True)
    globals()["case_" + CASE]()
    print("PASS " + CASE)


if __name__ == "__main__":
    main()
