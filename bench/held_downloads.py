#!/usr/bin/env python3
# Downloads of replaced saves held, against the shipped program.
#
# "held_downloads.py NOFILE SECONDS OUTDIR": under an open-file limit of
# NOFILE (prlimit) and an autosave every 5 s, one administrator from
# 127.0.0.2-5 uploads a 4 KiB world save and then opens its download on an
# HTTP/2 stream at a zero window (95 a connection, a byte of window every
# 3 s), as fast as it is answered; another administrator from 127.0.0.6
# does a round a second, 5 s alone first: /ping, a 64 KiB upload, the save
# downloaded whole. Prints the rounds answered, the autosaves the log
# records, and the server's descriptors and deleted files held at most.
#
# "held_downloads.py versions HOLDERS SAVE SECONDS OUTDIR [BUDGET]": HOLDERS
# accounts (administrators standing in for players: the same shares), each
# from an address of its own (127.0.1.N), keep as many old versions of
# their own save (SAVE bytes) as they can: each opens an HTTP/2 download of
# its save, read at its own rate (300 to 4,096 B/s across the holders: its
# stream's window opened ten times a second), then replaces the save under
# it, as fast as they are answered, renewing what the server takes back.
# Beside them, a round every 2 s (5 s alone first): another account's
# upload of its save and the download of it (127.0.0.6), and the API key's
# world save upload and download (127.0.0.7), each SAVE bytes read whole.
# BUDGET: Web:Limits:UploadDiskBudgetBytes (the shipped 256 MiB when left
# out). Prints the rounds answered, the holders' uploads and downloads by
# status, the held downloads the server ended, and the replaced versions'
# bytes on disk at most (the server's deleted files still open).
#
# "held_downloads.py shared READERS SAVE SECONDS OUTDIR [BUDGET]": READERS
# accounts (administrators standing in for players), each from an address
# of its own (127.0.1.N), open one HTTP/2 download of the world save (SAVE
# bytes) and read it at 2,000 B/s, while the API key (127.0.0.7) replaces
# it every 5 s: all read one version, on disk once. Prints the API key's
# uploads by status, the readers the server reset, the server's lines of
# versions given back, and the replaced versions' bytes on disk at most.
#
# Sessions are made in the server's database by `bench_web --cookies`. The
# server runs in OUTDIR (removed first); SECONDS of load.
# (HALVERN_BUILD: the Release tree)
import os, socket, struct, subprocess, sys, threading, time, json, shutil, re
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from raw_peer import frame, hint, lit, read_answer, wait_for_port  # noqa: E402

VERSIONS = sys.argv[1] in ("versions", "shared")
SHARED = sys.argv[1] == "shared"
if VERSIONS:
    HOLDERS, SAVE, SECONDS, OUT = int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
    BUDGET = int(sys.argv[6]) if len(sys.argv) > 6 else 0
    NOFILE = 0
    PORT = 17800 + HOLDERS % 97
else:
    NOFILE, SECONDS, OUT = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
    HOLDERS, BUDGET = 0, 0
    PORT = 17900 + (NOFILE % 97)
API_KEY = "held-downloads-bench-key"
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
           "Web": dict({"Enabled": True, "ListenAddress": "*"},
                       **({"Limits": {"UploadDiskBudgetBytes": BUDGET}} if BUDGET else {})),
           "MasterServerUrl": "https://127.0.0.1:9", "MasterServerApiKey": ""},
          open(OUT + "/config.json", "w"))
server = subprocess.Popen((["prlimit", "--nofile=%d:%d" % (NOFILE, NOFILE)] if NOFILE else []) + ["./halvern-relay"],
                          cwd=OUT, stdout=open(OUT + "/out.log", "w"), stderr=subprocess.STDOUT,
                          env=dict(os.environ, SERVER_API_KEY=API_KEY))
wait_for_port(PORT)
time.sleep(1)
pid = server.pid  # prlimit execs the program: its pid is the server's

SMALL = b"v" * 4096
cookies = [l for l in subprocess.run([BUILD + "/bench/bench_web", "--cookies", OUT, str(HOLDERS + 2)],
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


def upload(s, body, auth=None, save="WorldSave"):
    s.sendall(("PUT /api/save/" + save + " HTTP/1.1\r\nHost: b\r\n" + (auth or AUTH) +
               "Content-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n" % len(body)).encode() + body)
    return read_answer(s)[0]


def upload_expecting(s, body, auth, save):  # as curl sends a large body: the head admitted first
    s.sendall(("PUT /api/save/" + save + " HTTP/1.1\r\nHost: b\r\n" + auth + "Expect: 100-continue\r\n"
               "Content-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n" % len(body)).encode())
    status = read_answer(s, False)[0]
    if status != 100:
        return status
    s.sendall(body)
    return read_answer(s)[0]


def download(s, auth, save):  # the status, and the body read whole
    s.sendall(("GET /api/save/" + save + " HTTP/1.1\r\nHost: b\r\n" + auth + "\r\n").encode())
    return read_answer(s)



BLOCK = lit(":method", "GET") + lit(":scheme", "http") + lit(":path", "/api/save/WorldSave") + \
    lit(":authority", "b") + lit("cookie", cookies[0])


class H2Holder:
    def __init__(self, src, block=None):
        self.block = block or BLOCK
        self.resets = 0  # streams the server reset
        self.heads = {}  # stream: its answer's status
        self.indexed = 0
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
                    if kind == 1 and sid:
                        self.heads[sid] = self.status_of(buf[9:9 + n])
                    if sid and (kind == 3 or (kind in (0, 1) and flags & 1)):
                        self.resets += kind == 3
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

    def status_of(self, block):  # an indexed :status of HPACK's static table, or the last literal one
        if block and block[0] & 0x80:
            index = block[0] & 0x7F
            return [200, 204, 206, 304, 400, 404, 500][index - 8] if 8 <= index <= 14 else self.indexed
        if len(block) >= 5 and block[1] == 3:
            status = int(block[2:5])
            if block[0] < 0x80 and block[0] & 0x40:
                self.indexed = status  # added to the dynamic table
            return status
        return 0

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
        self.send(frame(1, 5, sid, self.block))
        return sid

    def nudge(self, n=1):  # each open stream's window, and the connection's for them, by n
        with self.lock:
            frames = b"".join(frame(8, 0, sid, struct.pack(">I", n)) for sid in self.streams)
            if n > 1 and self.streams:
                frames += frame(8, 0, 0, struct.pack(">I", n * len(self.streams)))
        self.send(frames)


def disk():  # the deleted files the server holds open: their count and bytes
    files, size = 0, 0
    try:
        names = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return 0, 0
    for name in names:
        f = "/proc/%d/fd/%s" % (pid, name)
        try:
            if os.readlink(f).endswith(" (deleted)"):
                files += 1
                size += os.stat(f).st_size
        except OSError:
            pass
    return files, size


def stop_server():
    server.send_signal(2)
    try:
        server.wait(40)
    except subprocess.TimeoutExpired:
        server.kill()
    return open(OUT + "/out.log", errors="replace").read().splitlines()


def run_shared():
    key = "Authorization: ApiKey " + API_KEY + "\r\n"
    s = conn("127.0.0.7", 60)
    first = upload_expecting(s, b"w" * SAVE, key, "WorldSave")
    s.close()
    readers = []
    for i in range(HOLDERS):
        block = lit(":method", "GET") + lit(":scheme", "http") + lit(":path", "/api/save/WorldSave") + \
            lit(":authority", "b") + lit("cookie", cookies[i + 2])
        h = H2Holder("127.0.1.%d" % (i + 1), block)
        h.open()
        readers.append(h)
    statuses = {}
    most, began, k = (0, 0), time.time(), 0
    next_upload = began + 5
    while time.time() < began + SECONDS:
        time.sleep(0.1)
        for h in readers:
            h.nudge(200)  # 2,000 B/s
        most = max(most, disk(), key=lambda x: x[1])
        if time.time() >= next_upload:
            next_upload += 5
            k += 1
            try:
                s = conn("127.0.0.7", 60)
                st = upload_expecting(s, bytes([97 + k % 26]) * SAVE, key, "WorldSave")
                s.close()
            except OSError as e:
                st = "err:" + type(e).__name__
            statuses[st] = statuses.get(st, 0) + 1
    reset = sum(h.resets > 0 for h in readers)
    stop.set()
    log = stop_server()
    given = [l for l in log if "replaced saves for room" in l]
    print("%d readers of the world save (%d bytes) at 2000 B/s, replaced every 5 s, budget %s, %.0f s" % (
        HOLDERS, SAVE, BUDGET or "shipped", SECONDS))
    print("first upload %s; the API key's uploads by status %s" % (first, statuses))
    print("readers the server reset %d of %d" % (reset, HOLDERS))
    print("server lines: versions given back for room %d%s" % (len(given), (": " + given[0][:240]) if given else ""))
    print("replaced versions on disk at most: %d files, %.1f MiB" % (most[0], most[1] / 1048576))


def run_versions():
    stop_v = threading.Event()
    counts = {"uploads": {}, "downloads": {}, "errors": 0}
    holders_v = []
    lock = threading.Lock()

    def count(kind, status):
        with lock:
            counts[kind][status] = counts[kind].get(status, 0) + 1

    def holder(i):
        src, cookie = "127.0.1.%d" % (i + 1), cookies[i + 2]
        auth = "Cookie: " + cookie + "\r\n"
        block = lit(":method", "GET") + lit(":scheme", "http") + lit(":path", "/api/save/PlayerSave") + \
            lit(":authority", "b") + lit("cookie", cookie)
        rate = 300 + i * (4096 - 300) // max(1, HOLDERS - 1)
        h, s, n = None, None, 0
        while not stop_v.is_set():
            try:
                if h is None or h.dead:
                    h = H2Holder(src, block)
                    with lock:
                        holders_v.append((h, rate))
                if s is None:
                    s = conn(src, 30)
                sid = h.open()
                end = time.time() + 10
                while sid not in h.heads and time.time() < end and not h.dead:
                    time.sleep(0.005)
                st = h.heads.get(sid, 0)
                count("downloads", st)
                if st not in (200, 404):  # its share is full: what it holds goes back as the server takes it
                    time.sleep(1)
                    continue
                n += 1
                st = upload_expecting(s, bytes([65 + n % 26]) * SAVE, auth, "PlayerSave")
                count("uploads", st)
                if st != 204:  # a refusal closes the connection
                    s.close()
                    s = None
                    time.sleep(0.5)
            except OSError:
                counts["errors"] += 1
                s = None
                time.sleep(0.1)

    def pump():  # each holder's readers take at its rate
        while not stop_v.is_set():
            time.sleep(0.1)
            with lock:
                hs = list(holders_v)
            for h, rate in hs:
                if not h.dead:
                    h.nudge(rate // 10)

    rounds = []

    def honest():
        player = "Cookie: " + cookies[1] + "\r\n"
        key = "Authorization: ApiKey " + API_KEY + "\r\n"
        k = 0
        while not stop_v.is_set():
            began = time.time()
            k += 1
            r = []
            for src, auth, save in (("127.0.0.6", player, "PlayerSave"), ("127.0.0.7", key, "WorldSave")):
                body = bytes([97 + k % 26]) * (SAVE - k % 100)
                for step in ("upload", "download"):
                    try:
                        s = conn(src, 60)
                        if step == "upload":
                            r.append(upload_expecting(s, body, auth, save))
                        else:
                            st, got = download(s, auth, save)
                            r.append(st if got == body or st != 200 else "an older save")
                        s.close()
                    except OSError as e:
                        r.append("err:" + type(e).__name__)
            rounds.append((round(time.time() - start_v, 1), r))
            time.sleep(max(0, began + 2 - time.time()))

    start_v = time.time()
    threading.Thread(target=honest, daemon=True).start()
    time.sleep(5)
    quiet = len(rounds)
    threads = [threading.Thread(target=holder, args=(i,), daemon=True) for i in range(HOLDERS)]
    threads.append(threading.Thread(target=pump, daemon=True))
    for t in threads:
        t.start()
    most = (0, 0)
    samples = []
    while time.time() < start_v + 5 + SECONDS:
        time.sleep(2)
        d = disk()
        most = max(most, d, key=lambda x: x[1])
        samples.append((round(time.time() - start_v), d[0], d[1] >> 20, len(rounds)))
    stop_v.set()
    time.sleep(1)
    log = stop_server()
    ok = [200 if i % 2 else 204 for i in range(4)]
    loaded = rounds[quiet:]
    print("%d holders, saves of %d bytes, budget %s, %.0f s" % (HOLDERS, SAVE, BUDGET or "shipped", SECONDS))
    print("quiet rounds %d, all answered %d" % (quiet, sum(r == ok for _, r in rounds[:quiet])))
    print("rounds beside the holders %d, all answered %d; answered: player upload %d, its download %d, "
          "API key's world save upload %d, its download %d" % (
              len(loaded), sum(r == ok for _, r in loaded), *[sum(r[j] == ok[j] for _, r in loaded) for j in range(4)]))
    print("rounds not all answered:", [x for x in loaded if x[1] != ok][:10])
    print("holders: downloads by status %s, uploads by status %s, errors %d" % (
        counts["downloads"], counts["uploads"], counts["errors"]))
    print("held downloads the server reset %d" % sum(h.resets for h, _ in holders_v))
    print("server lines: versions given back for room %d, uploads closed for room %d, refused downloads %d" % (
        len([l for l in log if "replaced saves for room" in l]), len([l for l in log if "Closed an upload" in l]),
        len([l for l in log if "Refused a save download" in l])))
    print("replaced versions on disk at most: %d files, %.1f MiB" % (most[0], most[1] / 1048576))
    print("samples (s, deleted files, MiB, rounds):", samples[::3])


if VERSIONS:
    run_shared() if SHARED else run_versions()
    sys.exit(0)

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
