#!/usr/bin/env python3
"""A failing program that sends its report, against servers on 127.0.0.1.

    send-tests.py <wine runner> <SendScenario.exe> <work folder> <case>

The program fails once in its main thread; its options (set from a settings
file) say how the report goes out. The cases check what the servers
received, what stayed behind and what the program saw.
"""
import email
import email.policy
import glob
import importlib
import io
import os
import shutil
import subprocess
import sys
import tarfile
import threading
import time

RUNNER, SCENARIO, WORK, CASE = sys.argv[1:5]
WORK = os.path.abspath(WORK)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mail"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "web"))
sys.argv = [sys.argv[0], RUNNER, SCENARIO, WORK, CASE]
mail = importlib.import_module("mail-tests")
check, fail, windows_path = mail.check, mail.fail, mail.windows_path

SHOW_SEND_PROGRESS, REPORT_SEND_RESULT, ATTACH_XML, ATTACH_SCREENSHOT = 1, 2, 8, 16
SEND_IN_BACKGROUND, TIMESTAMP_COPIES, PACK_ATTACHMENTS = 128, 256, 512
CLIPBOARD_ON_FAILURE, KEEP_FILES_ON_FAILURE = 32, 64


def case_folder(name):
    folder = os.path.join(WORK, name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder


def run(folder, settings, timeout=120, background=False):
    """Runs the program with the settings; its output lines, or its process."""
    path = os.path.join(folder, "settings.txt")
    with open(path, "w") as f:
        for key, value in settings.items():
            f.write("%s=%s\n" % (key, value))
    output = os.path.join(folder, "output.txt")
    if os.path.exists(output):
        os.remove(output)
    command = [RUNNER, SCENARIO, windows_path(path), windows_path(output)]
    if background:
        return subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(command, timeout=timeout, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return read_output(output)


def read_output(path):
    try:
        with open(path) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def settings_for(folder, port, send_flags, behaviour=0, **more):
    extra = os.path.join(folder, "extra.bin")
    with open(extra, "wb") as f:
        f.write(bytes(range(256)) * 40)
    settings = dict(MailServer="127.0.0.1", MailPort=port, MailRecipients="dev@example.com",
                    SendFlags=send_flags, BehaviourFlags=behaviour,
                    LogFolder=windows_path(folder), ExtraFiles=windows_path(extra))
    settings.update(more)
    return settings


def attachments(content):
    message = email.message_from_bytes(content, policy=email.policy.compat32)
    return {p.get_filename(): p.get_payload(decode=True) for p in message.walk()
            if p.get_filename()}


def case_PackedAttachmentsTravelAsOneArchive():
    folder = case_folder("packed")
    recorder = mail.Recorder()
    controller = mail.start_smtp(recorder, with_login=False)
    try:
        run(folder, settings_for(folder, controller.port,
                                 ATTACH_XML | ATTACH_SCREENSHOT | PACK_ATTACHMENTS))
    finally:
        controller.stop()
    check(len(recorder.messages) == 1, "%d messages" % len(recorder.messages))
    files = attachments(recorder.messages[0][2])
    check(list(files) == ["CompressFiles.tgz"], "attachments %s" % list(files))
    with tarfile.open(fileobj=io.BytesIO(files["CompressFiles.tgz"]), mode="r:gz") as archive:
        names = archive.getnames()
        check(names == ["extra.bin", "SendScenario.elf", "Screenshot.png", "SendScenario.xml"],
              "members %s" % names)
        check(archive.extractfile("extra.bin").read() == bytes(range(256)) * 40, "extra.bin")
        report = archive.extractfile("SendScenario.elf").read()
        check(b"The order total is not a number" in report, "the report")
        check(archive.extractfile("Screenshot.png").read()[:8] == b"\x89PNG\r\n\x1a\n", "png")
    # The working files went with their folder; nothing was kept.
    prefix = os.environ.get("LUMARO_WINEPREFIX", os.path.expanduser("~/.lumaro-wine"))
    temporary = glob.glob(os.path.join(prefix, "drive_c", "users", "*", "Temp"))
    check(temporary, "no temporary folder in the prefix")
    leftovers = glob.glob(os.path.join(temporary[0], "VantorLog_*")) + \
        glob.glob(os.path.join(folder, "*.tgz"))
    check(not leftovers, "left behind: %s" % leftovers)


def case_KeptArchivesAreTheTenNewestOfTheLibrarysOwn():
    folder = case_folder("kept")
    for year in range(2014, 2026):
        with open(os.path.join(folder, "CompressFiles_%d0101120000.tgz" % year), "wb") as f:
            f.write(b"old")
    with open(os.path.join(folder, "foreign.tgz"), "wb") as f:
        f.write(b"not ours")
    output = run(folder, settings_for(folder, mail.free_port(), TIMESTAMP_COPIES,
                                      KEEP_FILES_ON_FAILURE, Clipboard=1))
    kept = sorted(os.path.basename(p) for p in glob.glob(os.path.join(folder, "*.tgz")))
    check(len(kept) == 11 and "foreign.tgz" in kept, "kept %s" % kept)
    check("CompressFiles_20160101120000.tgz" not in kept and
          "CompressFiles_20170101120000.tgz" in kept, "kept %s" % kept)
    newest = [k for k in kept if k.startswith("CompressFiles_2026")]
    check(len(newest) == 1, "kept %s" % kept)
    with tarfile.open(os.path.join(folder, newest[0])) as archive:
        names = archive.getnames()
        modes = {m.name: m.mode for m in archive.getmembers()}
    check(any(n.startswith("SendScenario_2026") and n.endswith(".elf") for n in names),
          "members %s" % names)
    check(set(modes.values()) == {0o644}, "modes %s" % modes)
    # Not asked for: the clipboard keeps what it had.
    check("clipboard 0" in output, output)


def case_AFailedSendPutsTheReportOnTheClipboardAndSaysSo():
    folder = case_folder("clipboard")
    output = run(folder, settings_for(folder, mail.free_port(), REPORT_SEND_RESULT,
                                      CLIPBOARD_ON_FAILURE, Clipboard=1))
    check("clipboard 1" in output, output)
    check("box caption Information." in output, output)
    check("box text Sorry, sending the message didn't work." in output, output)


def case_AFileThatCannotBePackedFailsTheSendAndTheRestStillRuns():
    folder = case_folder("unpackable")
    recorder = mail.Recorder()
    controller = mail.start_smtp(recorder, with_login=False)
    try:
        output = run(folder, settings_for(folder, controller.port,
                                          PACK_ATTACHMENTS | REPORT_SEND_RESULT,
                                          CLIPBOARD_ON_FAILURE | KEEP_FILES_ON_FAILURE,
                                          LockExtra=1, Clipboard=1))
    finally:
        controller.stop()
    check(not recorder.messages, "a message went out without its files")
    check("box text Sorry, sending the message didn't work." in output, output)
    check("clipboard 1" in output, output)
    check("went on" in output, output)
    check(not glob.glob(os.path.join(folder, "*.tgz")), "an archive was kept half-made")


def case_ASuccessIsSaid():
    folder = case_folder("success")
    recorder = mail.Recorder()
    controller = mail.start_smtp(recorder, with_login=False)
    try:
        output = run(folder, settings_for(folder, controller.port, REPORT_SEND_RESULT))
    finally:
        controller.stop()
    check(len(recorder.messages) == 1, "%d messages" % len(recorder.messages))
    check("box text The message was sent successfully." in output, output)


def greeting_after(output_file, line):
    """A greeting the server sends only once the program has said the line."""

    def greeting(connection, stop):
        deadline = time.time() + 60
        while line not in read_output(output_file):
            if time.time() > deadline or stop.is_set():
                return
            time.sleep(0.05)
        connection.sendall(b"220 ready\r\n")

    return greeting


def case_ABackgroundSendLeavesTheProgramAnswering():
    """The server greets only once the program has said that its window
    answered: a send in the failing thread would never get there."""
    folder = case_folder("background")
    greeting = greeting_after(os.path.join(folder, "output.txt"), "window answered")
    server = mail.ScriptedServer(greeting)
    server.start()
    try:
        output = run(folder, settings_for(folder, server.port, SEND_IN_BACKGROUND,
                                          Answering=1), timeout=90)
    finally:
        server.stop.set()
    check("window answered" in output, output)
    check(server.data is not None and b"extra.bin" in server.data, "the message did not arrive")


def case_TheProgressDialogShowsWhileSending():
    """The server greets only once the program has seen its progress dialog
    say that it connects."""
    folder = case_folder("progress")
    greeting = greeting_after(os.path.join(folder, "output.txt"),
                              "progress Message 1/1: Connecting with server...")
    server = mail.ScriptedServer(greeting)
    server.start()
    try:
        output = run(folder, settings_for(folder, server.port, SHOW_SEND_PROGRESS), timeout=90)
    finally:
        server.stop.set()
    check(server.data is not None, "the message did not arrive: %s" % output)
    check("went on" in output, output)


def case_ARepeatedErrorIsSentOnlyTheFirstTime():
    """With SkipRepeatedErrors the first report of an error is logged and
    sent; the same error in a second run is neither."""
    web = importlib.import_module("web-tests")
    folder = case_folder("repeated")
    server = web.Server()
    try:
        for _ in range(2):
            run(folder, settings_for(folder, 0, 0, MailMethod=0, WebMethod=1, LogFlags=1,
                                     WebAddress="http://127.0.0.1:%d/upload" % server.port))
            check(len(server.requests) == 1, "%d uploads" % len(server.requests))
    finally:
        server.close()
    with open(os.path.join(folder, "SendScenario.elf"), "rb") as f:
        log = f.read()
    check(log.count(b"The order total is not a number") >= 1, "the report is not in the log")


def case_TwoProgramsFailingAtOnceBothDeliverWholeAttachments():
    """Each program's message carries its own files only: with working files
    of fixed names in one folder they would take or delete each other's."""
    recorder = mail.Recorder()
    controller = mail.start_smtp(recorder, with_login=False)
    try:
        runs = []
        for name in ("first", "second"):
            folder = case_folder(name)
            runs.append(run(folder, settings_for(folder, controller.port,
                                                 ATTACH_XML | ATTACH_SCREENSHOT,
                                                 Marker="run " + name),
                            background=True))
        for process in runs:
            process.wait(120)
    finally:
        controller.stop()
    check(len(recorder.messages) == 2, "%d messages" % len(recorder.messages))
    markers = set()
    for _, _, content in recorder.messages:
        files = attachments(content)
        check(sorted(files) == ["Screenshot.png", "SendScenario.elf", "SendScenario.xml",
                                "extra.bin"], "attachments %s" % sorted(files))
        check(files["extra.bin"] == bytes(range(256)) * 40, "extra.bin")
        check(files["Screenshot.png"][:8] == b"\x89PNG\r\n\x1a\n", "png")
        own = [m for m in (b"(run first)", b"(run second)") if m in files["SendScenario.elf"]]
        check(len(own) == 1, "the log copy holds %s" % own)
        check(own[0] in files["SendScenario.xml"], "the XML copy is another program's")
        markers.add(own[0])
    check(len(markers) == 2, "both messages carry one program's report")


def main():
    os.makedirs(WORK, exist_ok=True)
    globals()["case_" + CASE]()
    print("PASS " + CASE)


if __name__ == "__main__":
    main()
