# Type stubs for the extension module envelo, kept by hand: pybind11's own
# signatures say `dict` and `object` where these say what the module takes and
# gives. make test checks them against the built module (mypy.stubtest) and
# with mypy over tests/typing/.
from collections.abc import Buffer
import enum
from collections.abc import Mapping
from typing import Any, ClassVar, Final, SupportsIndex, SupportsInt

# The project's version, fixed when the module was built.
__version__: str

# Python IntEnums: members are ints too. Reading a code that has no member (a
# received message may carry one) gives a plain int.
class DestinationType(enum.IntEnum):
    Null = -1
    Topic = 0
    Queue = 1
    TopicTemp = 2
    QueueTemp = 3

class DeliveryMode(enum.IntEnum):
    Direct = 0
    Persistent = 16
    NonPersistent = 32

# The members, also exported into the module.
Null: Final[DestinationType]
Topic: Final[DestinationType]
Queue: Final[DestinationType]
TopicTemp: Final[DestinationType]
QueueTemp: Final[DestinationType]
Direct: Final[DeliveryMode]
Persistent: Final[DeliveryMode]
NonPersistent: Final[DeliveryMode]

class Destination:
    dest: str
    @property
    def dest_type(self) -> DestinationType | int: ...
    @dest_type.setter
    def dest_type(self, value: DestinationType) -> None: ...
    # Compared by value and writable, so unhashable (as a dataclass with eq).
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __init__(self, dest: str | bytes, dest_type: DestinationType = ...) -> None: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __repr__(self) -> str: ...
    def __copy__(self) -> Destination: ...
    def __deepcopy__(self, memo: dict[int, Any]) -> Destination: ...
    def __getstate__(self) -> tuple[str, int]: ...
    def __setstate__(self, state: tuple[str | bytes, int], /) -> None: ...

class Envelo:
    def __init__(
        self,
        *,
        dest: Destination = ...,
        reply2: Destination = ...,
        delivery_mode: DeliveryMode = ...,
        cos: int = ...,
        elide: bool = ...,
        is_reply: bool = ...,
        correlation_id: str | bytes = ...,
        body: Buffer = ...,
        json: dict[str, Any] = ...,
        msgpack: dict[str, Any] = ...,
        content_type: str | bytes = ...,
    ) -> None: ...
    # One line naming the destination, content type and body size.
    def __repr__(self) -> str: ...
    # The client library's dump of the message.
    def __str__(self) -> str: ...
    @property
    def dest(self) -> Destination: ...
    @dest.setter
    def dest(self, value: Destination) -> None: ...
    @property
    def reply2(self) -> Destination: ...
    @reply2.setter
    def reply2(self, value: Destination) -> None: ...
    @property
    def is_reply(self) -> bool: ...
    @is_reply.setter
    def is_reply(self, value: bool) -> None: ...
    @property
    def is_request(self) -> bool: ...
    @property
    def is_p2p(self) -> bool: ...
    @property
    def delivery_mode(self) -> DeliveryMode | int: ...
    @delivery_mode.setter
    def delivery_mode(self, value: DeliveryMode) -> None: ...
    @property
    def content_type(self) -> str: ...
    @content_type.setter
    def content_type(self, value: str | bytes) -> None: ...
    @property
    def correlation_id(self) -> str: ...
    @correlation_id.setter
    def correlation_id(self, value: str | bytes) -> None: ...
    @property
    def elide(self) -> bool: ...
    @elide.setter
    def elide(self, value: bool) -> None: ...
    @property
    def cos(self) -> int: ...
    @cos.setter
    def cos(self, value: int) -> None: ...
    @property
    def json(self) -> dict[str, Any]: ...
    @json.setter
    def json(self, value: dict[str, Any]) -> None: ...
    @property
    def msgpack(self) -> dict[str, Any]: ...
    @msgpack.setter
    def msgpack(self, value: dict[str, Any]) -> None: ...
    @property
    def body(self) -> bytes: ...
    @body.setter
    def body(self, value: Buffer) -> None: ...
