// pyconvert.hpp: small conversions shared by the body members and the
// dictionary export.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

// What a decode or encode is done for, for the text of its DecodeError or
// EncodeError (codec_errors.hpp): "to_dict: the body is not valid JSON
// (content type 'json', 27 bytes): ...".
struct CodecContext {
    const char* path;                          // "to_dict", "from_dict", "json", "msgpack"
    const std::string* contentType = nullptr;  // shown when the path chose the codec by it
    const char* subject = "the body";          // what is decoded

    // "<path>: <subject> <problem> (content type '...', N bytes)" for a
    // decode of document (bytes or str).
    std::string decoding(const char* problem, pybind11::handle document) const;
    // "<path>: <value> cannot be encoded as <format> (content type '...')".
    std::string encoding(const char* format) const;
};

// f(arg) through the vectorcall protocol: no argument tuple is built.
pybind11::object callWith(pybind11::handle f, pybind11::handle arg);
// r as bytes; TypeError "Object of type '...' is not an instance of 'bytes'" otherwise.
pybind11::bytes requireBytes(pybind11::object r);
// requireBytes, and OverflowError beyond the 4294967295 bytes a body holds.
pybind11::bytes requireBodyBytes(pybind11::object r);
// r itself when it is a dict, else the built-in dict(r).
pybind11::dict asDict(pybind11::object r);
// The codecs raise EncodeError and DecodeError (codec_errors.hpp) for the
// value or body, the codec's own error as __cause__; OverflowError for a
// body beyond the limit stays.
// orjson.dumps(value) as a body.
pybind11::bytes encodeJsonBody(pybind11::dict value, const CodecContext& context);
// A JSON document (bytes or str) as a dict: orjson.loads, then asDict.
pybind11::dict decodeJsonBody(pybind11::handle document, const CodecContext& context);
// The bytes of msgpack.dumps(value), from a kept Packer, as a body, refusing
// keys other than str and bytes, which the reader would refuse.
pybind11::bytes encodeMsgpack(pybind11::dict value, const CodecContext& context);
// A MessagePack body as a dict: msgpack.loads(raw=False); a sequence comes
// back under the key "content", anything else through asDict.
pybind11::dict decodeMsgpackBody(pybind11::handle body, const CodecContext& context);
