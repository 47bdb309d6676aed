"""Correct uses of envelo: must pass mypy --strict against the stubs."""

import copy
import pickle
from collections.abc import Buffer, Mapping
from typing import Any

import envelo


def build() -> envelo.Envelo:
    msg = envelo.Envelo()
    msg.dest = envelo.Destination("orders/new")
    msg.reply2 = envelo.Destination(dest="replies", dest_type=envelo.DestinationType.Queue)
    msg.delivery_mode = envelo.Persistent
    msg.cos = 2
    msg.elide = True
    msg.is_reply = False
    msg.content_type = "text"
    msg.json = {"id": 42, "items": ["a", "b"]}
    msg.msgpack = {"id": 42}
    msg.body = b"raw"
    msg.body = bytearray(b"raw")
    msg.body = memoryview(b"raw")
    msg.correlation_id = "req-1"
    msg.correlation_id = b"req-1"
    msg.update_user_properties({"app": "svc", "n": 1, "f": 0.5, "ok": True, "bytes_x": b"\x01"})
    props: Mapping[str, str | int | float | bytes] = msg.user_properties
    assert props
    copied: dict[str, str | int | float | bytes] = dict(msg.user_properties)
    assert copied == props
    msg.from_dict({"id": 1}, "bytes/json")
    assert msg.to_dict() == {"id": 1}
    return envelo.Envelo(dest=envelo.Destination("orders/new"), json={"id": 1}, correlation_id="req-2")


def read(msg: envelo.Envelo) -> tuple[str, int, bool, bytes, dict[str, Any]]:
    dest: envelo.Destination = msg.dest
    kind: envelo.DestinationType | int = dest.dest_type
    mode: envelo.DeliveryMode | int = msg.delivery_mode
    flags: list[bool] = [msg.is_request, msg.is_p2p, msg.is_reply, msg.elide]
    number: int = int(mode) + kind + msg.cos
    name = mode.name if isinstance(mode, envelo.DeliveryMode) else str(mode)
    text = dest.dest + repr(msg) + str(msg) + name + msg.correlation_id
    return text, number, all(flags), msg.body, msg.json | msg.msgpack


def codes(request: envelo.Envelo) -> envelo.Envelo:
    # Codes as received write back, members or not.
    reply = envelo.Envelo(delivery_mode=request.delivery_mode, reply2=envelo.Destination("q", 1))
    reply.delivery_mode = 16
    reply.dest = envelo.Destination("replies", request.dest.dest_type)
    return reply


def enums() -> list[int]:
    mode = envelo.DeliveryMode(16)
    combined: int = envelo.Persistent | envelo.NonPersistent
    ordered: bool = envelo.Direct < envelo.Persistent and mode == 16
    members: Mapping[str, envelo.DestinationType] = envelo.DestinationType.__members__
    return [combined, int(ordered), len(members), ~envelo.Topic, envelo.Queue.value]


def destinations() -> bool:
    a = envelo.Destination("orders/new", envelo.Topic)
    a.dest = "orders/old"
    a.dest_type = envelo.QueueTemp
    b: envelo.Destination = pickle.loads(pickle.dumps(copy.deepcopy(copy.copy(a))))
    return a == b == envelo.Destination("orders/old", envelo.QueueTemp) and repr(a) != ""


def version() -> str:
    return envelo.__version__


def message_copies(msg: envelo.Envelo) -> list[envelo.Envelo]:
    template: dict[envelo.Envelo, int] = {msg: 1}
    return [copy.copy(msg), copy.deepcopy(msg), pickle.loads(pickle.dumps(msg)), *template]


def body_view(msg: envelo.Envelo) -> int:
    buffer: Buffer = msg
    with memoryview(msg) as view:
        return len(view) + msg.body_size + len(bytes(buffer))


def codec_errors(m: envelo.Envelo) -> dict[str, Any]:
    try:
        return m.to_dict()
    except envelo.DecodeError as refused:
        cause: BaseException | None = refused.__cause__
        return {"error": str(refused), "cause": repr(cause)}


def encode_errors_are_value_and_type_errors(m: envelo.Envelo) -> ValueError:
    try:
        m.from_dict({"n": 2**64}, "sdt")
    except envelo.EncodeError as refused:
        as_type_error: TypeError = refused
        return refused if as_type_error else ValueError()
    return ValueError()
