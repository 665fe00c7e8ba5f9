#!/usr/bin/env python3
# Downloads of replaced saves held, against the shipped program: under an
# open-file limit of NOFILE (prlimit) and an autosave every 5 s, one
# administrator from 127.0.0.2-5 uploads a 4 KiB world save and then opens
# its download on an HTTP/2 stream at a zero window (95 a connection, a
# byte of window every 3 s), as fast as it is answered; another
# administrator from 127.0.0.6 does a round a second, 5 s alone first: /ping, a 64 KiB
# upload, the save downloaded whole. Sessions are made in the server's
# database by `bench_web --cookies`. Prints the rounds answered, the
# autosaves the log records, and the server's descriptors and deleted files
# held at most. The server runs in OUTDIR (removed first); SECONDS of load.
# usage: held_downloads.py NOFILE SECONDS OUTDIR  (HALVERN_BUILD: the Release tree)
import os, socket, struct, subprocess, sys, threading, time, json, shutil, re

NOFILE, SECONDS, OUT = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
PORT = 17900 + (NOFILE % 97)
BUILD = os.environ.get("HALVERN_BUILD", os.path.join(os.path.dirname(os.path.abspath(__file__)), "../build/release"))
BIN = BUILD + "/app/halvern-relay"
shutil.rmtree(OUT, ignore_errors=True)
os.makedirs(OUT)
shutil.copy(BIN, OUT)
json.dump({"Server": {"Port": PORT, "Password": "", "NoDisconnect": False},
           "ServerList": {"Enabled": False, "Name": "b", "Gamemode": "Cooperative", "MaxPlayers": 16,
                          "Description": "b", "Country": "DE"},
           "Telemetry": {"Mode": "Full"},
           "Save": {"RootPath": "saves", "AutosaveInterval": "00:00:05", "ShutdownDrainTimeout": "00:00:30"},
           "Web": {"Enabled": True, "ListenAddress": "*"},
           "MasterServerUrl": "https://127.0.0.1:9", "MasterServerApiKey": ""},
          open(OUT + "/config.json", "w"))
server = subprocess.Popen(["prlimit", "--nofile=%d:%d" % (NOFILE, NOFILE), "./halvern-relay"], cwd=OUT,
                          stdout=open(OUT + "/out.log", "w"), stderr=subprocess.STDOUT)
for _ in range(200):
    try:
        socket.create_connection(("127.0.0.1", PORT), 0.2).close()
        break
    except OSError:
        time.sleep(0.1)
time.sleep(1)
pid = server.pid  # prlimit execs the program: its pid is the server's

SMALL = b"v" * 4096
cookies = [l for l in subprocess.run([BUILD + "/bench/bench_web", "--cookies", OUT, "2"],
                                     capture_output=True, text=True).stdout.splitlines() if l.startswith("halvern_session=")]
AUTH = "Cookie: " + cookies[0] + "\r\n"  # the attacker's account
HONEST = "Cookie: " + cookies[1] + "\r\n"  # another administrator
stop = threading.Event()


def conn(src, timeout=5.0):
    s = socket.socket()
    s.settimeout(timeout)
    s.bind((src, 0))
    s.connect(("127.0.0.1", PORT))
    return s


def read_answer(s, whole=True):
    data = b""
    while b"\r\n\r\n" not in data:
        c = s.recv(65536)
        if not c:
            return 0, b""
        data += c
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1])
    m = re.search(rb"(?i)content-length: *(\d+)", head)
    n = int(m.group(1)) if m else 0
    while whole and len(body) < n:
        c = s.recv(1 << 20)
        if not c:
            return 0, body
        body += c
    return status, body


def upload(s, body, auth=None):
    s.sendall(("PUT /api/save/WorldSave HTTP/1.1\r\nHost: b\r\n" + (auth or AUTH) + "Content-Type: application/octet-stream\r\n"
               "Content-Length: %d\r\n\r\n" % len(body)).encode() + body)
    return read_answer(s)[0]


def hint(n):  # an HPACK integer of a 7-bit prefix, no Huffman
    if n < 127:
        return bytes([n])
    out, n = [127], n - 127
    while n >= 128:
        out.append(n % 128 + 128)
        n //= 128
    return bytes(out + [n])


def lit(name, value):
    n, v = name.encode(), value.encode()
    return b"\x00" + hint(len(n)) + n + hint(len(v)) + v


def frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


BLOCK = lit(":method", "GET") + lit(":scheme", "http") + lit(":path", "/api/save/WorldSave") + \
    lit(":authority", "b") + lit("cookie", cookies[0])


class H2Holder:
    def __init__(self, src):
        self.s = conn(src, 5)
        self.s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, struct.pack(">HI", 4, 0)))
        self.next = 1
        self.streams = []
        self.dead = False
        self.closed = 0
        self.full_since = 0
        self.lock = threading.Lock()
        threading.Thread(target=self.reader, daemon=True).start()

    def reader(self):
        buf = b""
        try:
            self.s.settimeout(None)
            while not stop.is_set():
                c = self.s.recv(65536)
                if not c:
                    break
                buf += c
                while len(buf) >= 9:
                    n = int.from_bytes(buf[:3], "big")
                    if len(buf) < 9 + n:
                        break
                    kind, flags = buf[3], buf[4]
                    sid = int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
                    if sid and (kind == 3 or (kind in (0, 1) and flags & 1)):
                        with self.lock:
                            if sid in self.streams:
                                self.streams.remove(sid)
                                self.closed += 1
                    if kind == 4 and not flags & 1:
                        self.send(frame(4, 1, 0, b""))
                    elif kind == 6 and not flags & 1:
                        self.send(frame(6, 1, 0, buf[9:9 + n]))
                    buf = buf[9 + n:]
        except OSError:
            pass
        self.dead = True

    def send(self, b):
        with self.lock:
            try:
                self.s.sendall(b)
            except OSError:
                self.dead = True

    def open(self):
        sid = self.next
        self.next += 2
        with self.lock:
            self.streams.append(sid)
        self.send(frame(1, 5, sid, BLOCK))

    def nudge(self):
        with self.lock:
            frames = b"".join(frame(8, 0, sid, struct.pack(">I", 1)) for sid in self.streams)
        self.send(frames)


stats = {"uploads": 0, "upload_status": {}, "held": 0, "h2conns": 0, "errors": 0}
holders = []
hl = threading.Lock()


def attacker(src):
    s = None
    h = None
    while not stop.is_set():
        try:
            if s is None:
                s = conn(src)
            st = upload(s, SMALL)
            stats["upload_status"][st] = stats["upload_status"].get(st, 0) + 1
            stats["uploads"] += 1
            if st == 0:
                s.close()
                s = None
                continue
            while h is not None and not h.dead and len(h.streams) >= 95 and not stop.is_set():
                # full: the next opens when the server ends one, or on a new connection
                if time.time() - h.full_since > 1:
                    break
                time.sleep(0.01)
            if h is None or h.dead or len(h.streams) >= 95:
                h = H2Holder(src)
                stats["h2conns"] += 1
                with hl:
                    holders.append(h)
            h.open()
            if len(h.streams) >= 95:
                h.full_since = time.time()
            stats["held"] += 1
        except OSError:
            stats["errors"] += 1
            s = None
            h = None
            time.sleep(0.05)


def nudger():
    while not stop.is_set():
        time.sleep(3)
        with hl:
            hs = list(holders)
        for h in hs:
            if not h.dead:
                h.nudge()


honest = {"rounds": 0, "ping": 0, "upload": 0, "download": 0, "statuses": []}


def honest_rounds():
    body = b"h" * 65536
    while not stop.is_set():
        began = time.time()
        r = []
        for what in ("ping", "upload", "download"):
            try:
                s = conn("127.0.0.6", 5)
                if what == "ping":
                    s.sendall(b"GET /ping HTTP/1.1\r\nHost: b\r\n\r\n")
                    st, b = read_answer(s)
                    ok = st == 200 and b == b"pong"
                elif what == "upload":
                    st = upload(s, body, HONEST)
                    ok = 200 <= st < 300
                else:
                    s.sendall(("GET /api/save/WorldSave HTTP/1.1\r\nHost: b\r\n" + HONEST + "\r\n").encode())
                    st, b = read_answer(s)
                    ok = st == 200 and len(b) > 0
                s.close()
            except OSError as e:
                st, ok = "err:" + type(e).__name__, False
            honest[what] += ok
            r.append(st)
        honest["rounds"] += 1
        honest["statuses"].append(r)
        time.sleep(max(0, began + 1 - time.time()))


def fds():
    try:
        names = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return 0, 0
    deleted = 0
    for n in names:
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, n)).endswith(" (deleted)"):
                deleted += 1
        except OSError:
            pass
    return len(names), deleted


threading.Thread(target=honest_rounds, daemon=True).start()
time.sleep(5)  # the quiet rounds
quiet = dict(honest)
threads = [threading.Thread(target=attacker, args=("127.0.0.%d" % a,), daemon=True) for a in range(2, 6)]
threads += [threading.Thread(target=nudger, daemon=True)]
start = time.time()
for t in threads:
    t.start()
most = (0, 0)
samples = []
while time.time() < start + SECONDS:
    time.sleep(2)
    f = fds()
    most = max(most, f)
    samples.append((round(time.time() - start), f[0], f[1], stats["held"], honest["rounds"]))
open_at_end = sum(len(h.streams) for h in holders if not h.dead)
stop.set()
time.sleep(1)
server.send_signal(2)
try:
    server.wait(40)
except subprocess.TimeoutExpired:
    server.kill()
log = open(OUT + "/out.log", errors="replace").read()
saves = [l for l in log.splitlines() if "Saved " in l and "slots" in l]
failed = [l for l in log.splitlines() if "save failed" in l.lower() or "Too many open files" in l]
print("nofile %d, %.0f s: attacker uploads %d %s, held downloads opened %d on %d HTTP/2 connections, errors %d" % (
    NOFILE, SECONDS, stats["uploads"], stats["upload_status"], stats["held"], stats["h2conns"], stats["errors"]))
print("held streams ended by the server %d, open at the end %d" % (sum(h.closed for h in holders), open_at_end))
print("server log: lines of answers below the minimum rate %d; refused descriptor lines %d" % (
    len([l for l in log.splitlines() if "MinResponseBytesPerSecond" in l]), len([l for l in log.splitlines() if "Refused 1 descriptor" in l or "descriptors (" in l])))
print("server descriptors at most %d, deleted files held at most %d" % most)
print("quiet rounds %d: ping %d, upload %d, download %d" % (
    quiet["rounds"], quiet["ping"], quiet["upload"], quiet["download"]))
print("rounds beside the held downloads %d: ping %d, upload %d, download %d" % tuple(
    honest[k] - quiet[k] for k in ("rounds", "ping", "upload", "download")))
bad = [r for r in honest["statuses"] if r[0] != 200 or not (200 <= (r[1] if isinstance(r[1], int) else 0) < 300) or r[2] != 200]
print("rounds not all answered:", len(bad), bad[:12])
print("autosave lines 'Saved N entities' %d (incl. the stop save), save failures / EMFILE lines %d" % (len(saves), len(failed)))
for l in failed[:5]:
    print("  ", l)
print("samples (s, fds, deleted, held, rounds):", samples[::5])
print("exit:", server.returncode, open(OUT + "/logs/last-exit.txt").read().strip()[:300] if os.path.exists(OUT + "/logs/last-exit.txt") else "")
