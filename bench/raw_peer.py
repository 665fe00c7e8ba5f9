# What the benchmarks' raw peers share: HTTP/2 frames and HPACK literals
# (header blocks of literal fields without indexing, no Huffman), and an
# HTTP/1.1 answer read from a socket.
import re
import socket
import struct
import time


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


def read_answer(s, whole=True):  # the status and the body (its head alone unless `whole`)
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


def wait_for_port(port, tries=200):  # until the server accepts, at most 20 s
    for _ in range(tries):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.1)
