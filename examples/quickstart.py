"""envelo in a few steps: a message as a Python service meets it.

Run with `make demo`; it uses only the public API, so it runs wherever the
package is installed.
"""

import copy
import pickle

import envelo


def section(title):
    print(f"\n== {title}")


section("1. Headers")
msg = envelo.Envelo(dest=envelo.Destination("orders/new"), cos=2)  # a topic by default
msg.reply2 = envelo.Destination("replies/orders", envelo.Queue)
msg.delivery_mode = envelo.Persistent
msg.elide = True
msg.correlation_id = "order-42"
print(repr(msg))
print("dest          ", msg.dest)
print("reply2        ", msg.reply2)
print("delivery_mode ", repr(msg.delivery_mode), "=", int(msg.delivery_mode))
print("cos           ", msg.cos)
print("correlation_id", msg.correlation_id)
print("is_request    ", msg.is_request, "(a reply-to and no reply flag)")
msg.dest = envelo.Destination("#P2P/client-7")
print("is_p2p after a #P2P destination:", msg.is_p2p)
print("a Destination copies and pickles:", pickle.loads(pickle.dumps(copy.copy(msg.reply2))))

section("2. User properties")
msg.update_user_properties({"app": "shop", "attempt": 1, "bytes_token": b"\x01\x02"})
print("user_properties", msg.user_properties)

section("3. Bodies")
msg.json = {"order": 42, "items": ["tea", "cups"], "total": 9.5}
print("content_type", repr(msg.content_type), "body", msg.body)
print("json        ", msg.json)
msg.msgpack = {"order": 43, "blob": "ünïcode"}
print("content_type", repr(msg.content_type), "body", msg.body)
print("msgpack     ", msg.msgpack)
msg.body = b"raw \x00 bytes"
print("raw body    ", msg.body, "- content_type stays", repr(msg.content_type))

section("4. The whole body as one dict, by content type and destination")
for ct in ("json", "application/json", "msgpack", "bytes/json", "sdt"):
    m = envelo.Envelo()
    m.from_dict({"user": "ada", "roles": ["admin"]}, ct)
    print(f"from_dict {ct!r:18} -> to_dict {m.to_dict()}")
log = envelo.Envelo(dest=envelo.Destination("#LOG/app"), json={"level": "info"})
print("#LOG destination      -> to_dict", log.to_dict())

section("5. A reply")
reply = envelo.Envelo(dest=msg.reply2, correlation_id=msg.correlation_id, is_reply=True, json={"ok": True})
print(repr(reply))
print(reply)  # the library's dump
