#!/usr/bin/env python3
# Readers who keep the minimum answer rate while their kernels acknowledge
# nothing for minutes, against the shipped program (its shipped limits:
# BodyTimeoutSeconds 120, MinResponseBytesPerSecond 240 after 20 s).
#
# "silent_readers.py SECONDS OUTDIR": an administrator uploads a 16 MiB world
# save, then reads it at once over HTTP/1.1 and HTTP/2 (windows wide, so the
# socket paces it) out of the system's receive buffer with a real path's
# 1,448-byte segments, at 300 and 960 B/s, two of each; and curl
# --limit-rate 300, over HTTP/1.1 and with HTTP/2's prior knowledge. Each
# reads for SECONDS (300 takes more than twice the time-out). Prints, for
# each, whether the server ended it (reset or closed, and when) and what it
# read, the longest time its kernel acknowledged nothing (as the reader's
# own TCP_INFO sees it: the time between its window updates is not visible,
# so the time between the bytes its kernel took in), and the server's lines
# of answers it cut.
#
# Sessions are made in the server's database by `bench_web --cookies`. The
# server runs in OUTDIR (removed first). (HALVERN_BUILD: the Release tree)
import json, os, select, shutil, socket, struct, subprocess, sys, threading, time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from raw_peer import frame, lit, read_answer, wait_for_port  # noqa: E402

SECONDS, OUT = float(sys.argv[1]), sys.argv[2]
PORT = 17731
SAVE = 16 << 20
BUILD = os.environ.get("HALVERN_BUILD", os.path.join(os.path.dirname(os.path.abspath(__file__)), "../build/release"))
shutil.rmtree(OUT, ignore_errors=True)
os.makedirs(OUT)
shutil.copy(BUILD + "/app/halvern-relay", OUT)
json.dump({"Server": {"Port": PORT, "Password": "", "NoDisconnect": False},
           "ServerList": {"Enabled": False, "Name": "b", "Gamemode": "Cooperative", "MaxPlayers": 16,
                          "Description": "b", "Country": "DE"},
           "Telemetry": {"Mode": "Full"},
           "Save": {"RootPath": "saves", "AutosaveInterval": "01:00:00", "ShutdownDrainTimeout": "00:00:30"},
           "Web": {"Enabled": True, "ListenAddress": "*"},
           "MasterServerUrl": "https://127.0.0.1:9", "MasterServerApiKey": ""},
          open(OUT + "/config.json", "w"))
server = subprocess.Popen(["./halvern-relay"], cwd=OUT, stdout=open(OUT + "/out.log", "w"), stderr=subprocess.STDOUT)
wait_for_port(PORT)
time.sleep(1)
cookie = [l for l in subprocess.run([BUILD + "/bench/bench_web", "--cookies", OUT, "1"],
                                    capture_output=True, text=True).stdout.splitlines()
          if l.startswith("halvern_session=")][0]
AUTH = "Cookie: " + cookie + "\r\n"
s = socket.create_connection(("127.0.0.1", PORT))
s.sendall(("PUT /api/save/WorldSave HTTP/1.1\r\nHost: b\r\n" + AUTH + "Content-Type: application/octet-stream\r\n"
           "Content-Length: %d\r\n\r\n" % SAVE).encode() + b"w" * SAVE)
assert read_answer(s)[0] in (200, 201, 204), "the save upload failed"
s.close()

GET11 = ("GET /api/save/WorldSave HTTP/1.1\r\nHost: b\r\n" + AUTH + "\r\n").encode()
GET2 = (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, struct.pack(">HI", 4, 0x7fffffff)) +
        frame(8, 0, 0, struct.pack(">I", 0x7fffffff - 65535)) +
        frame(1, 5, 1, lit(":method", "GET") + lit(":scheme", "http") + lit(":path", "/api/save/WorldSave") +
              lit(":authority", "b") + lit("cookie", cookie)))


def reader(name, request, rate, out):
    c = socket.socket()
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 1448)
    c.connect(("127.0.0.1", PORT))
    c.sendall(request)
    c.setblocking(False)
    p = select.poll()
    p.register(c, select.POLLIN | select.POLLRDHUP)
    start = time.time()
    got, ended, longest, last_in, last_total = 0, "", 0.0, start, 0
    while time.time() - start < SECONDS and not ended:
        for _, ev in p.poll(0):
            if ev & (select.POLLERR | select.POLLHUP | select.POLLRDHUP):
                err = c.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                ended = "%s at %.0f s" % ("reset" if err or ev & select.POLLERR else "closed", time.time() - start)
        # What the kernel took in (read, and what its buffer holds): its silences.
        info = c.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 232)
        total = struct.unpack_from("Q", info, 128)[0]  # tcpi_bytes_received
        now = time.time()
        if total > last_total:
            longest, last_in, last_total = max(longest, now - last_in), now, total
        allowed = int((now - start) * rate)
        if allowed > got:
            try:
                got += len(c.recv(min(allowed - got, 65536)))
            except BlockingIOError:
                pass
            except OSError as e:
                ended = "%s at %.0f s" % (e.strerror, now - start)
        time.sleep(0.05)
    longest = max(longest, time.time() - last_in)
    out[name] = "%-28s %-18s read %7d B, its kernel silent %3.0f s at most" % (name, ended or "kept", got, longest)
    c.close()


def curl(name, http2, rate, out):
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", str(int(SECONDS)), "--limit-rate", str(rate),
                        "-w", "%{http_code} %{size_download}", "-H", AUTH.strip()] +
                       (["--http2-prior-knowledge"] if http2 else []) +
                       ["http://127.0.0.1:%d/api/save/WorldSave" % PORT], capture_output=True, text=True)
    out[name] = "%-28s exit %d (28: its own time limit), status and bytes %s" % (name, r.returncode, r.stdout)


results = {}
threads = []
for rate in (300, 960):
    for i in range(2):
        threads.append(threading.Thread(target=reader, args=("HTTP/1.1 %d B/s #%d" % (rate, i), GET11, rate, results)))
        threads.append(threading.Thread(target=reader, args=("HTTP/2 %d B/s #%d" % (rate, i), GET2, rate, results)))
threads.append(threading.Thread(target=curl, args=("curl --limit-rate 300", False, 300, results)))
threads.append(threading.Thread(target=curl, args=("curl --http2 --limit-rate 300", True, 300, results)))
for t in threads:
    t.start()
for t in threads:
    t.join()
server.terminate()
server.wait()
for name in sorted(results):
    print(results[name])
cuts = [l.rstrip() for l in open(OUT + "/out.log") if "took no byte" in l or "MinResponseBytesPerSecond (" in l]
print("server lines of answers cut: %d" % len(cuts))
for l in cuts:
    print("  " + l)
