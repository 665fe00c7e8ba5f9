# HTTP/2 frames and HPACK literals for the benchmarks' raw peers: header
# blocks of literal fields without indexing (no Huffman), and frames.
import struct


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
