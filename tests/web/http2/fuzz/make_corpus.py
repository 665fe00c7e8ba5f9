#!/usr/bin/env python3
"""Writes the HTTP/2 session fuzzer's seed corpus: valid client exchanges,
each the bytes a client sends after the connection preface's magic (so each
starts with the client's SETTINGS frame).

    python3 tests/web/http2/fuzz/make_corpus.py tests/web/http2/fuzz/corpus
"""
import os
import struct
import sys

DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 2, 3, 4, 6, 7, 8, 9
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_int(first, prefix, value):
    top = (1 << prefix) - 1
    if value < top:
        return bytes([first | value])
    out = bytearray([first | top])
    value -= top
    while value >= 128:
        out.append(value % 128 | 128)
        value //= 128
    out.append(value)
    return bytes(out)


def literal(name, value, first=0x00):
    """A literal field without indexing (0x00) or with incremental indexing (0x40)."""
    name, value = name.encode(), value.encode()
    return bytes([first]) + hpack_int(0, 7, len(name)) + name + hpack_int(0, 7, len(value)) + value


def block(method, path, *extra, scheme="http"):
    fields = [(":method", method), (":scheme", scheme), (":path", path), (":authority", "localhost")]
    return b"".join(literal(n, v) for n, v in fields + list(extra))


def settings(*entries):
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in entries))


def get(stream, path, *extra):
    return frame(HEADERS, END_STREAM | END_HEADERS, stream, block("GET", path, *extra))


def post(stream, path, body, declared=True):
    extra = [("content-length", str(len(body)))] if declared else []
    return frame(HEADERS, END_HEADERS, stream, block("POST", path, *extra)) + frame(DATA, END_STREAM, stream, body)


def seeds():
    hello = settings() + frame(SETTINGS, ACK, 0)
    yield "get", hello + get(1, "/ping")
    yield "post", hello + post(1, "/echo", b"hello world") + post(3, "/echo", b"x" * 3000, declared=False)
    yield "control", (
        settings((1, 4096), (4, 65535), (5, 16384), (3, 100))
        + frame(PING, 0, 0, b"12345678")
        + frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1 << 20))
        + get(1, "/big")
        + frame(WINDOW_UPDATE, 0, 1, struct.pack(">I", 40000))
        + frame(SETTINGS, ACK, 0)
        + frame(PING, ACK, 0, b"87654321")
    )
    yield "reset", (
        hello
        + get(1, "/events")
        + frame(RST_STREAM, 0, 1, struct.pack(">I", 8))
        + get(3, "/hold")
        + frame(RST_STREAM, 0, 3, struct.pack(">I", 8))
        + frame(HEADERS, END_HEADERS, 5, block("POST", "/echo", ("content-length", "10")))
        + frame(DATA, 0, 5, b"12345")
        + frame(RST_STREAM, 0, 5, struct.pack(">I", 0))
    )
    headers = block("GET", "/file?coding=gzip", ("accept-encoding", "gzip"), ("cookie", "a=1"), ("cookie", "b=2"))
    third = len(headers) // 3
    yield "continuation", (
        hello
        + frame(HEADERS, END_STREAM, 1, headers[:third])
        + frame(CONTINUATION, 0, 1, headers[third : 2 * third])
        + frame(CONTINUATION, END_HEADERS, 1, headers[2 * third :])
    )
    # At most eight streams at once: the server's cap (a peer over it has
    # broken the protocol once it acknowledged the server's settings).
    yield "routes", (
        hello
        + get(1, "/range")
        + get(3, "/file?coding=br")
        + frame(HEADERS, END_STREAM | END_HEADERS, 5, block("HEAD", "/file"))
        + get(7, "/headers")
        + get(9, "/throw")
        + get(11, "/bad")
        + get(13, "/missing")
        + get(15, "/context-fails")
    )
    yield "limits", (
        hello
        + get(1, "/flood")
        + get(3, "/ping?status=204")
        + post(5, "/small", b"more than sixteen bytes")
        + post(7, "/bulk", b"y" * 6000)
        + post(9, "/echo", b"z" * 5000, declared=False)
        + frame(HEADERS, END_HEADERS, 11, block("POST", "/echo"))
        + frame(DATA, 0, 11, b"body")
        + frame(HEADERS, END_STREAM | END_HEADERS, 11, literal("x-trailer", "t"))
        + get(13, "nopath")
        + frame(HEADERS, END_STREAM | END_HEADERS, 15, block("GET", "/ping", ("x-big", "v" * 1100)))
        + frame(PRIORITY, 0, 17, struct.pack(">IB", 0, 15))
        + frame(GOAWAY, 0, 0, struct.pack(">II", 0, 0))
    )
    # A request whose body is complete, reset in the same read before it ran.
    yield "reset-after-body", hello + post(1, "/echo", b"hello") + frame(RST_STREAM, 0, 1, struct.pack(">I", 8))
    # A body on a request answered 400: its path is not absolute (which
    # nghttp2 lets through for a scheme other than http and https).
    yield "body-bad-path", (
        hello
        + frame(HEADERS, END_HEADERS, 1, block("POST", "+echo", scheme="ws"))
        + frame(DATA, END_STREAM, 1, b"0123456789")
    )
    # Indexed static fields (GET, http, /), a field added to the dynamic
    # table and used again, and a table size update.
    yield "hpack", (
        hello
        + frame(HEADERS, END_STREAM | END_HEADERS, 1, bytes([0x82, 0x86, 0x84]) + literal(":authority", "h", 0x40))
        + frame(HEADERS, END_STREAM | END_HEADERS, 3, bytes([0x3F, 0xE1, 0x1F, 0x82, 0x86, 0x84, 0xBE]))
    )


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in seeds():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
