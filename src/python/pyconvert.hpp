// pyconvert.hpp: small conversions shared by the body members and the
// dictionary export.
#pragma once

#include <pybind11/pybind11.h>

// f(arg) through the vectorcall protocol: no argument tuple is built.
pybind11::object callWith(pybind11::handle f, pybind11::handle arg);
// r as bytes; TypeError "Object of type '...' is not an instance of 'bytes'" otherwise.
pybind11::bytes requireBytes(pybind11::object r);
// requireBytes, and OverflowError beyond the 4294967295 bytes a body holds.
pybind11::bytes requireBodyBytes(pybind11::object r);
// r itself when it is a dict, else the built-in dict(r).
pybind11::dict asDict(pybind11::object r);
// orjson.dumps(value) as a body.
pybind11::bytes encodeJsonBody(pybind11::dict value);
// A JSON document (bytes or str) as a dict: orjson.loads, then asDict.
pybind11::dict decodeJsonBody(pybind11::handle document);
// msgpack.dumps(value) as a body, refusing keys other than str and bytes,
// which the reader would refuse.
pybind11::bytes encodeMsgpack(pybind11::dict value);
// A MessagePack body as a dict: msgpack.loads(raw=False); a sequence comes
// back under the key "content", anything else through asDict.
pybind11::dict decodeMsgpackBody(pybind11::handle body);
