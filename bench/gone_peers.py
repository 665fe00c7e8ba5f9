#!/usr/bin/env python3
# How long a connection whose peer is gone (neither it nor its kernel
# answers) lasts with the web host's socket options (keep-alive after 60 s
# idle, 6 probes 10 s apart; no TCP_USER_TIMEOUT), against this machine's
# kernel; and that a reader behind a shut window whose kernel answers every
# probe is never ended by them.
#
# "gone_peers.py SECONDS": run as root. Two network namespaces of its own
# (nothing of the host's is touched), joined by two TUN devices and this
# script relaying the packets between them, so a peer can vanish: from a
# moment on, the relay drops its packets both ways. Four connections:
# - idle: nothing sent, then gone;
# - sending: the server writes, the client reads, then gone (bytes in flight);
# - shut window: the client never reads, its window shut for 5 s, then gone;
# - alive: the client never reads and stays (its kernel answers the probes).
# Prints when the server's socket of each ended, at most SECONDS after the
# peers went.
import ctypes, fcntl, os, select, socket, struct, subprocess, sys, threading, time

SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 1500
CLONE_NEWNET = 0x40000000
libc = ctypes.CDLL(None, use_errno=True)


def tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, 0x400454CA, struct.pack("16sH", name.encode(), 0x0001 | 0x1000))  # TUNSETIFF: TUN, no info
    return fd


def own_namespace(name, address):  # of the calling thread
    assert libc.unshare(CLONE_NEWNET) == 0, "unshare: run as root"
    fd = tun(name)
    for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "link", "set", name, "up"],
                ["ip", "addr", "add", address + "/24", "dev", name]):
        subprocess.run(cmd, check=True)
    return fd


gone = set()  # client ports whose packets are dropped


def relay(src, dst, client_port_at):  # client_port_at: 0 for its source port, 2 for its destination
    while True:
        packet = os.read(src, 65536)
        ihl = (packet[0] & 15) * 4
        if packet[9] == 6 and struct.unpack_from(">H", packet, ihl + client_port_at)[0] in gone:
            continue
        os.write(dst, packet)


fds = {}
ready = threading.Event()
client_jobs, client_results = [], {}


def client_side():  # namespace B: the clients
    fds["b"] = own_namespace("hb", "10.7.0.2")
    ready.set()
    while True:
        job = None
        while not client_jobs:
            time.sleep(0.01)
        job = client_jobs.pop(0)
        c = socket.socket()
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        c.connect(("10.7.0.1", job))
        client_results[job] = c


threading.Thread(target=client_side, daemon=True).start()
ready.wait()
fds["a"] = own_namespace("ha", "10.7.0.1")
threading.Thread(target=relay, args=(fds["a"], fds["b"], 2), daemon=True).start()
threading.Thread(target=relay, args=(fds["b"], fds["a"], 0), daemon=True).start()
time.sleep(0.5)


def connect(port):
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("10.7.0.1", port))
    ls.listen(1)
    client_jobs.append(port)
    s, _ = ls.accept()
    while port not in client_results:
        time.sleep(0.01)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE, 60)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPINTVL, 10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPCNT, 6)
    s.setblocking(False)
    c = client_results[port]
    return s, c, c.getsockname()[1]


cases = {}
for name, port in (("idle", 7001), ("sending", 7002), ("shut window", 7003), ("alive", 7004)):
    cases[name] = connect(port)
start = time.time()
while time.time() - start < 5:  # the sending one reads; the shut windows fill
    for name in ("sending", "shut window", "alive"):
        try:
            cases[name][0].send(b"x" * 65536)
        except BlockingIOError:
            pass
    try:
        cases["sending"][1].recv(1 << 20, socket.MSG_DONTWAIT)
    except BlockingIOError:
        pass
    time.sleep(0.01)
for name in ("idle", "sending", "shut window"):
    gone.add(cases[name][2])
went = time.time()
ended = {}
while time.time() - went < SECONDS and len(ended) < 4:
    for name, (s, _, _) in cases.items():
        if name in ended:
            continue
        err = 0
        try:
            if name == "sending":
                s.send(b"x" * 65536)
        except BlockingIOError:
            pass
        except OSError as e:
            err = e.errno
        err = err or s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
        if err:
            ended[name] = "ended %4.0f s after the peer went (%s)" % (time.time() - went, os.strerror(err))
            print("%-12s %s" % (name, ended[name]), flush=True)
    time.sleep(0.5)
for name in cases:
    if name not in ended:
        print("%-12s open %4.0f s after the peers went" % (name, time.time() - went), flush=True)
