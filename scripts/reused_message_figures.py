"""What one reused message does after many content-type writes (not a test).

Writes a JSON and a MessagePack body in turn into one message, --writes
times in all, and after each write reads the content type and the body
back: a write either took effect and the content type describes the body
written, or raised ValueError and the message reads as before. Then prints
the fields and encoded bytes of the message's user-property map, the time
of one content_type read (median of --reads), and how many reads did not
describe the body. Nothing is asserted.

Run it with PYTHONPATH at the python folder of a build that holds envelo
and the companion module _envelo_testing; for the strict library, once for
each duplicate mode, e.g. after `make test-strict`:

    SOLCLIENT_STRICT_DUPLICATES=first PYTHONPATH=build/strict/python \\
        LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \\
        ASAN_OPTIONS=detect_leaks=0 .venv/bin/python scripts/reused_message_figures.py
"""

import argparse
import os
import statistics
import time

import msgpack
import orjson

import _envelo_testing as native
import envelo


def body_as(m, ct):
    """The message's body decoded as ct says, or None when it does not decode."""
    try:
        return orjson.loads(m.body) if ct == "json" else msgpack.loads(m.body)
    except (orjson.JSONDecodeError, ValueError, msgpack.ExtraData):
        return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n", 1)[0])
    parser.add_argument("--writes", type=int, default=100_000)
    parser.add_argument("--reads", type=int, default=51)
    args = parser.parse_args()

    m = envelo.Envelo()
    written = None  # (content type, document) the message should describe
    refused = undescribed = 0
    started = time.perf_counter()
    for i in range(args.writes):
        ct = "json" if i % 2 == 0 else "msgpack"
        doc = {"i": i, "format": ct}
        try:
            setattr(m, ct, doc)
            written = (ct, doc)
        except ValueError:
            refused += 1
        read = m.content_type
        if written is None or read != written[0] or body_as(m, read) != written[1]:
            undescribed += 1
    elapsed = time.perf_counter() - started

    reads = []
    for _ in range(args.reads):
        t = time.perf_counter_ns()
        m.content_type  # noqa: B018 (the read timed)
        reads.append(time.perf_counter_ns() - t)
    fields = native.user_property_fields(m)
    print(f"library: {'strict' if native.strict_library() else 'ours'}, "
          f"duplicates: {os.environ.get('SOLCLIENT_STRICT_DUPLICATES', '(unset)')}")
    print(f"writes: {args.writes} in {elapsed:.1f} s, refused: {refused}, "
          f"reads that did not describe the body: {undescribed}")
    print(f"user-property map: {len(fields)} fields, {len(native.user_property_encoding(m))} bytes encoded")
    print(f"content_type read: {statistics.median(reads) / 1000:.1f} us (median of {args.reads})")
    print(f"content_type now: {m.content_type!r}, body: {body_as(m, m.content_type)!r}")


if __name__ == "__main__":
    main()
