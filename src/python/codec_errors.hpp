// codec_errors.hpp: envelo's own exceptions for a body that cannot be
// decoded (envelo.DecodeError, a ValueError) and a value that cannot be
// encoded (envelo.EncodeError, a ValueError and a TypeError). Every
// Python-facing decode and encode path raises them, the codec's own error
// chained as __cause__, so that a receiver catches either in one clause.
#pragma once

#include <stdexcept>
#include <string>

#include <pybind11/pybind11.h>

enum class CodecErrorKind { Decode, Encode };

// The class of kind, made once by the module (module.cpp registers it).
pybind11::object newCodecErrorClass(CodecErrorKind kind);

// A decode or encode failure found by C++ code, which may run under a
// message's lock: asCodecError raises it as kind once the lock is let go.
// Escaping elsewhere it is a ValueError.
class CodecFailure : public std::invalid_argument {
public:
    CodecFailure(CodecErrorKind kind, const std::string& message) : std::invalid_argument(message), kind(kind) {}
    CodecErrorKind kind;
};

// Sets kind's Python exception with message (and cause as its __cause__
// when given) and throws error_already_set. Runs Python code: call it
// without a message's lock.
[[noreturn]] void raiseCodecError(CodecErrorKind kind, const std::string& message,
                                  pybind11::error_already_set* cause = nullptr);

// Whether a codec's error is its complaint about the value (a ValueError,
// TypeError, OverflowError or RecursionError that is not already one of
// envelo's), rather
// than MemoryError, KeyboardInterrupt or any other failure, which pass.
bool isAboutTheValue(const pybind11::error_already_set& error);

// The complaint's text, or its class's name when it has none (msgpack's
// StackError).
std::string complaintText(const pybind11::error_already_set& error);

// f(); a complaint about the value it raises becomes kind with the text
// "<context()>: <the complaint>" and the complaint as __cause__, and a
// CodecFailure it throws becomes kind. Anything else passes as it is.
template <typename Context, typename F>
decltype(auto) asCodecError(CodecErrorKind kind, Context&& context, F&& f) {
    try {
        return f();
    } catch (pybind11::error_already_set& error) {
        if (!isAboutTheValue(error)) throw;
        raiseCodecError(kind, context() + ": " + complaintText(error), &error);
    } catch (const CodecFailure& failure) {
        raiseCodecError(failure.kind, failure.what());
    }
}
