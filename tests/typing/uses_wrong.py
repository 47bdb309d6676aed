"""Wrong uses of envelo: mypy must flag every line that carries an ignore
comment, with the error code named there (it runs with --warn-unused-ignores,
so a line it no longer flags fails the check)."""

from collections.abc import Hashable

import envelo

msg = envelo.Envelo()
msg.dest = "orders/new"  # type: ignore[assignment]
msg.reply2 = None  # type: ignore[assignment]
msg.cos = "2"  # type: ignore[assignment]
msg.delivery_mode = "16"  # type: ignore[assignment]
msg.elide = "yes"  # type: ignore[assignment]
msg.content_type = 5  # type: ignore[assignment]
msg.correlation_id = None  # type: ignore[assignment]
msg.user_properties["app"] = "lost"  # type: ignore[index]
msg.user_properties = {}  # type: ignore[misc]
msg.from_dict([("a", 1)], "json")  # type: ignore[arg-type]
envelo_dict: list[int] = msg.to_dict()  # type: ignore[assignment]
msg.update_user_properties({"x": None})  # type: ignore[dict-item]
msg.json = [1, 2]  # type: ignore[assignment]
msg.msgpack = "{}"  # type: ignore[assignment]
msg.body = "text"  # type: ignore[assignment]
msg.is_request = True  # type: ignore[misc]
msg.is_p2p = False  # type: ignore[misc]
msg.reply_to = envelo.Destination("replies")  # type: ignore[attr-defined]
envelo.Envelo(destination="orders/new")  # type: ignore[call-arg]
envelo.Envelo(cos="2")  # type: ignore[arg-type]
envelo.Destination()  # type: ignore[call-arg]
envelo.Destination("orders/new", "1")  # type: ignore[arg-type]
envelo.Destination("orders/new", 1.0)  # type: ignore[arg-type]
envelo.Destination("orders/new", kind=envelo.Topic)  # type: ignore[call-arg]
envelo.DeliveryMode.Bulk  # type: ignore[attr-defined]
envelo.Persistent.name = "Direct"  # type: ignore[misc]
envelo.Topic = envelo.Queue  # type: ignore[misc]
size: int = msg.body  # type: ignore[assignment]
text: str = msg.cos  # type: ignore[assignment]
release: int = envelo.__version__  # type: ignore[assignment]
key: Hashable = envelo.Destination("orders/new")  # type: ignore[assignment]
msg.body_size = 1  # type: ignore[misc]
not_a_type_error: TypeError = envelo.DecodeError("body")  # type: ignore[assignment]
envelo._restore_message("1", ())  # type: ignore[arg-type]
mode: envelo.DeliveryMode = msg.delivery_mode  # type: ignore[assignment]
