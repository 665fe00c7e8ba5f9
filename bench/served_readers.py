#!/usr/bin/env python3
# Strangers reading many distinct panel files slowly, against the shipped
# program: under an open-file limit of NOFILE (prlimit) and an autosave every
# 5 s, wwwroot holds FILES files of 8 KiB; from 127.0.0.2 on, ADDRESSES
# addresses open CONNS HTTP/2 connections each with STREAMS streams, each a
# GET of another file read at 300 B/s (a stream window of 300 bytes, opened
# by 300 a second); a stream the server ends is followed by another, a
# connection it closes by another. An administrator from 127.0.0.250 does a
# round a second, 5 s alone first: /ping, a panel file nobody else reads, a
# 4 KiB upload of the world's save and its download. Prints the rounds
# answered, the strangers' heads by status (404s for files that exist), the
# autosaves and failed saves the log records, and the server's descriptors
# at most. The server runs in OUTDIR (removed first) for SECONDS of load.
# With CHURN set (seconds, 0.8 say), the strangers read nothing instead:
# each stream is at a shut window on a file of its own and is replaced by
# another of the same file every CHURN s (the new one opened, then the old
# one reset; one the server ended is replaced only then), so every
# stranger's reader is young; the honest panel files answered are printed
# apart.
# usage: served_readers.py NOFILE FILES SECONDS OUTDIR [ADDRESSES CONNS STREAMS]
#        (HALVERN_BUILD: the build tree, build/release by default; TABLE: the
#        connection table's places, Web:Limits:MaxConnections, when set;
#        CHURN: as above)
import json, os, random, re, selectors, shutil, socket, struct, subprocess, sys, threading, time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from raw_peer import frame, hint, lit, read_answer, wait_for_port  # noqa: E402

NOFILE, FILES, SECONDS, OUT = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
ADDRESSES, CONNS, STREAMS = (int(a) for a in (sys.argv[5:8] if len(sys.argv) > 7 else (8, 64, 1)))
PORT = 18100 + (NOFILE % 89)
BUILD = os.environ.get("HALVERN_BUILD", os.path.join(os.path.dirname(os.path.abspath(__file__)), "../build/release"))
BIN = BUILD + "/app/halvern-relay"
RATE, SIZE = 300, 8192
CHURN = float(os.environ.get("CHURN", "0"))
shutil.rmtree(OUT, ignore_errors=True)
os.makedirs(OUT + "/wwwroot")
shutil.copy(BIN, OUT)
for i in range(FILES):
    with open(OUT + "/wwwroot/f%05d.txt" % i, "wb") as f:
        f.write(b"f" * SIZE)
for i in range(1000):
    with open(OUT + "/wwwroot/honest%d.txt" % i, "wb") as f:
        f.write(b"h" * 512)
json.dump({"Server": {"Port": PORT, "Password": "", "NoDisconnect": False},
           "ServerList": {"Enabled": False, "Name": "b", "Gamemode": "Cooperative", "MaxPlayers": 16,
                          "Description": "b", "Country": "DE"},
           "Telemetry": {"Mode": "Full"},
           "Save": {"RootPath": "saves", "AutosaveInterval": "00:00:05", "ShutdownDrainTimeout": "00:00:30"},
           "Web": dict({"Enabled": True, "ListenAddress": "*"},
                       **({"Limits": {"MaxConnections": int(os.environ["TABLE"])}} if os.environ.get("TABLE") else {})),
           "MasterServerUrl": "https://127.0.0.1:9", "MasterServerApiKey": ""},
          open(OUT + "/config.json", "w"))
server = subprocess.Popen(["prlimit", "--nofile=%d:%d" % (NOFILE, NOFILE), "./halvern-relay"], cwd=OUT,
                          stdout=open(OUT + "/out.log", "w"), stderr=subprocess.STDOUT)
wait_for_port(PORT, 300)
time.sleep(1)
pid = server.pid  # prlimit execs the program: its pid is the server's
cookies = [l for l in subprocess.run([BUILD + "/bench/bench_web", "--cookies", OUT, "1"],
                                     capture_output=True, text=True).stdout.splitlines() if l.startswith("halvern_session=")]
HONEST = "Cookie: " + cookies[0] + "\r\n"
stop = threading.Event()



heads = {}  # status of the strangers' heads (404 seen only as itself: it is in HPACK's static table)
counts = {"connections": 0, "closed_by_server": 0, "streams": 0, "ended": 0, "replaced": 0}


def status_of(block):
    if not block:
        return "none"
    if block[0] & 0x80:
        return {8: 200, 9: 204, 10: 206, 11: 304, 12: 400, 13: 404, 14: 500}.get(block[0] & 0x7F, "indexed")
    if len(block) >= 5 and block[1] == 3:
        return int(block[2:5])
    return "other"


class Reader:
    made = 0

    def __init__(self, sel, src):
        self.src, self.sel = src, sel
        self.index, Reader.made = Reader.made, Reader.made + 1
        self.due = time.time() + random.random() * CHURN
        self.connect()

    def connect(self):
        self.s = socket.socket()
        self.s.bind((self.src, 0))
        self.s.settimeout(5)
        self.s.connect(("127.0.0.1", PORT))
        self.s.setblocking(False)
        self.buf, self.out, self.next, self.streams = b"", b"", 1, set()
        self.send(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, struct.pack(">HI", 4, 0 if CHURN else RATE)) +
                  frame(8, 0, 0, struct.pack(">I", 1 << 30)))
        self.sel.register(self.s, selectors.EVENT_READ, self)
        counts["connections"] += 1
        for _ in range(STREAMS):
            self.open()

    def send(self, b):
        self.out += b
        try:
            n = self.s.send(self.out)
            self.out = self.out[n:]
        except BlockingIOError:
            pass
        except OSError:
            self.out = b""

    def open(self):
        sid = self.next
        self.next += 2
        self.streams.add(sid)
        counts["streams"] += 1
        path = "/f%05d.txt" % ((self.index * STREAMS + len(self.streams)) % FILES if CHURN else random.randrange(FILES))
        self.send(frame(1, 5, sid, lit(":method", "GET") + lit(":scheme", "http") + lit(":path", path) +
                        lit(":authority", "b")))

    def readable(self):
        try:
            c = self.s.recv(1 << 16)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            c = b""
        if not c:
            counts["closed_by_server"] += 1
            self.sel.unregister(self.s)
            self.s.close()
            if not stop.is_set():
                try:
                    self.connect()
                except OSError:
                    time.sleep(0.05)
                    self.retry = True
            return
        self.buf += c
        while len(self.buf) >= 9:
            n = int.from_bytes(self.buf[:3], "big")
            if len(self.buf) < 9 + n:
                break
            kind, flags = self.buf[3], self.buf[4]
            sid = int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF
            payload = self.buf[9:9 + n]
            self.buf = self.buf[9 + n:]
            if kind == 1 and sid in self.streams:
                st = status_of(payload)
                heads[st] = heads.get(st, 0) + 1
            if sid in self.streams and (kind == 3 or (kind in (0, 1) and flags & 1)):
                self.streams.discard(sid)
                counts["ended"] += 1
                if self.next < (1 << 30) and not CHURN:
                    self.open()
            if kind == 4 and not flags & 1:
                self.send(frame(4, 1, 0, b""))
            elif kind == 6 and not flags & 1:
                self.send(frame(6, 1, 0, payload))

    def tick(self):
        if not CHURN:
            self.send(b"".join(frame(8, 0, sid, struct.pack(">I", RATE)) for sid in self.streams))

    def replace(self):
        # Its streams anew (those the server ended too, only now), then the old ones reset.
        old = set(self.streams)
        self.streams.clear()
        for _ in range(STREAMS):
            if self.next < (1 << 30):
                self.open()
        self.send(b"".join(frame(3, 0, sid, struct.pack(">I", 8)) for sid in old))
        counts["replaced"] += STREAMS


def readers():
    sel = selectors.DefaultSelector()
    all_readers = []
    for a in range(ADDRESSES):
        for _ in range(CONNS):
            try:
                all_readers.append(Reader(sel, "127.0.0.%d" % (2 + a)))
            except OSError:
                pass
    last = time.time()
    while not stop.is_set():
        for key, _ in sel.select(0.02 if CHURN else 0.1):
            key.data.readable()
        if CHURN:
            now = time.time()
            for r in all_readers:
                if now >= r.due:
                    r.due += CHURN
                    r.replace()
        if time.time() - last >= 1:
            last = time.time()
            for r in all_readers:
                r.tick()


honest = {"rounds": 0, "statuses": []}


def honest_rounds():
    body = b"h" * 4096
    n = 0
    while not stop.is_set():
        began = time.time()
        r = []
        for what in ("ping", "static", "upload", "download"):
            try:
                s = socket.socket()
                s.settimeout(5)
                s.bind(("127.0.0.250", 0))
                s.connect(("127.0.0.1", PORT))
                if what == "ping":
                    s.sendall(b"GET /ping HTTP/1.1\r\nHost: b\r\n\r\n")
                elif what == "static":
                    s.sendall(("GET /honest%d.txt HTTP/1.1\r\nHost: b\r\n\r\n" % (n % 1000)).encode())
                elif what == "upload":
                    s.sendall(("PUT /api/save/WorldSave HTTP/1.1\r\nHost: b\r\n" + HONEST +
                               "Content-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n" % len(body)).encode() + body)
                else:
                    s.sendall(("GET /api/save/WorldSave HTTP/1.1\r\nHost: b\r\n" + HONEST + "\r\n").encode())
                st, _ = read_answer(s)
                s.close()
            except OSError as e:
                st = "err:" + type(e).__name__
            r.append(st)
        n += 1
        honest["rounds"] += 1
        honest["statuses"].append(r)
        time.sleep(max(0, began + 1 - time.time()))


def fds():
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return 0


threading.Thread(target=honest_rounds, daemon=True).start()
time.sleep(5)
quiet = honest["rounds"]
start = time.time()
threading.Thread(target=readers, daemon=True).start()
most, samples = 0, []
while time.time() < start + SECONDS:
    time.sleep(2)
    f = fds()
    most = max(most, f)
    samples.append((round(time.time() - start), f, counts["streams"], heads.get(200, 0)))
stop.set()
time.sleep(1)
server.send_signal(2)
try:
    server.wait(60)
except subprocess.TimeoutExpired:
    server.kill()
log = open(OUT + "/out.log", errors="replace").read().splitlines()
saves = [l for l in log if "Saved " in l and "slots" in l]
failed = [l for l in log if "save failed" in l.lower() or "Too many open files" in l]
budget = [l for l in log if "Open-file limit" in l]


def ok(r):
    return r[0] == 200 and r[1] == 200 and r[2] == 204 and r[3] == 200


loaded = honest["statuses"][quiet:]
print("nofile %d, %d files, %.0f s: %d addresses x %d HTTP/2 connections x %d streams %s" % (
    NOFILE, FILES, SECONDS, ADDRESSES, CONNS, STREAMS,
    "at a shut window, replaced every %g s" % CHURN if CHURN else "at %d B/s" % RATE))
print("  " + (budget[0].split("] ", 1)[-1] if budget else "no budget line"))
print("strangers: connections made %d (%d closed by the server), streams %d (%d ended), heads %s" % (
    counts["connections"], counts["closed_by_server"], counts["streams"], counts["ended"], heads))
print("server descriptors at most %d of %d" % (most, NOFILE))
print("honest rounds beside the readers: %d of %d answered whole (ping, static, upload, download); not: %s" % (
    sum(ok(r) for r in loaded), len(loaded), [r for r in loaded if not ok(r)][:8]))
print("honest panel files beside the readers: %d of %d answered 200; not: %s" % (
    sum(r[1] == 200 for r in loaded), len(loaded), [r[1] for r in loaded if r[1] != 200][:8]))
print("autosave lines %d (incl. the stop save), save failures / EMFILE lines %d" % (len(saves), len(failed)))
for l in failed[:5]:
    print("  ", l)
print("samples (s, fds, streams opened, heads 200):", samples[::5])
