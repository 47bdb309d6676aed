"""envelo in a few steps: a message as a Python service meets it.

Run with `make demo`.
"""

import envelo
import _envelo_testing as native  # native code holding the module's classes


def section(title):
    print(f"\n== {title}")


section("1. Headers")
msg = envelo.Envelo()
msg.dest = envelo.Destination("orders/new")  # a topic by default
msg.reply2 = envelo.Destination("replies/orders", envelo.Queue)
msg.delivery_mode = envelo.Persistent
msg.cos = 2
msg.elide = True
msg.is_reply = False
print(repr(msg))
print("dest          ", msg.dest.dest, msg.dest.dest_type)
print("reply2        ", msg.reply2.dest, msg.reply2.dest_type)
print("delivery_mode ", msg.delivery_mode, "=", int(msg.delivery_mode))
print("cos           ", msg.cos)
print("elide         ", msg.elide)
print("is_reply      ", msg.is_reply)
print("is_request    ", msg.is_request, "(a reply-to and no reply flag)")
print("is_p2p        ", msg.is_p2p)
msg.dest = envelo.Destination("#P2P/client-7")
print("is_p2p after a #P2P destination:", msg.is_p2p)

section("2. Bodies")
msg.json = {"order": 42, "items": ["tea", "cups"], "total": 9.5}
print("content_type", repr(msg.content_type), "body", msg.body)
print("json        ", msg.json)
msg.msgpack = {"order": 43, "blob": "ünïcode"}
print("content_type", repr(msg.content_type), "body", msg.body)
print("msgpack     ", msg.msgpack)
msg.body = b"raw \x00 bytes"
print("raw body    ", msg.body, "- content_type stays", repr(msg.content_type))
msg.content_type = "text/plain"
print("content_type", repr(msg.content_type))

section("3. A structured-data message built natively, read in Python")
received = native.map_message(
    [
        (b"symbol", 10, "ACME"),
        (b"price", 13, 101.25),
        (b"qty", 6, 300),
        (b"tags", 15, [(None, 10, "new"), (None, 10, "urgent")]),
        (b"venue", 14, [(b"mic", 10, "XLON"), (b"open", 0, 1)]),
    ],
    dest="market/ticks",
)
print("fields      ", native.map_fields(received))
print("to_dict     ", native.to_dict(received))

section("4. Dict export by content type and destination")
bj = envelo.Envelo()
native.from_dict(bj, {"user": "ada", "roles": ["admin"]}, "bytes/json")
print("bytes/json  ", native.map_fields(bj), "->", native.to_dict(bj))
log = envelo.Envelo()
log.dest = envelo.Destination("#LOG/app")
log.json = {"level": "info"}
print("#LOG        ", native.to_dict(log))
for ct in ("json", "msgpack", "bytes/json", "sdt", "text/plain"):
    m = envelo.Envelo()
    native.from_dict(m, {"a": 1}, ct)
    print(f"import {ct!r:12} content_type={m.content_type!r:14} body={m.body!r}")
