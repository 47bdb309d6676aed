// body.cpp: the body properties of the message class. Bodies are encoded and
// decoded by orjson and msgpack; only bytes and the content-type string pass
// through the core.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <pybind11/gil_safe_call_once.h>

#include "body_formats.hpp"
#include "codec_errors.hpp"
#include "interpreter_lock.hpp"
#include "pyconvert.hpp"
#include "pyenvelo.hpp"
#include "setter_checks.hpp"
#include "value_kind.hpp"

namespace py = pybind11;

namespace {

// The core's limit, checked before anything is changed.
void checkBodySize(Py_ssize_t size) {
    if (!bodyFits(static_cast<uint64_t>(size))) {
        throw std::overflow_error("message body of " + std::to_string(size) + " bytes exceeds the limit of " +
                                  std::to_string(maxBodyBytes) + " bytes");
    }
}

}  // namespace

py::object callWith(py::handle f, py::handle arg) {
    PyObject* args[] = {arg.ptr()};
    PyObject* r = parkedIfEndedAtExit([&] { return PyObject_Vectorcall(f.ptr(), args, 1, nullptr); });
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

namespace {

struct CallableName {
    const char* module;
    const char* attr;
};

// Where each CodecCallable lives, in the enum's order.
constexpr CallableName kCodecCallables[] = {
    {"orjson", "loads"}, {"orjson", "dumps"}, {"msgpack", "loads"}, {"msgpack", "Packer"}};

}  // namespace

// Each slot is filled on first use and kept for the process (guarded by the
// interpreter lock, never released). Not a once-only block: the import runs
// Python code (an import or audit hook) that may reach here again, and that
// nested use imports too instead of waiting for itself.
py::handle codecCallable(CodecCallable which) {
    static PyObject* slots[std::size(kCodecCallables)] = {};
    const auto index = static_cast<std::size_t>(which);
    PyObject*& slot = slots[index];
    if (slot == nullptr) {
        const CallableName& name = kCodecCallables[index];
        py::object f = parkedIfEndedAtExit([&] { return py::module_::import(name.module).attr(name.attr); });
        if (slot == nullptr) slot = f.release().ptr();
    }
    return slot;
}

std::string PyEnvelo::getContentType() {
    MessageLock::Hold hold(lock);
    return envelo.getContentType();
}

void PyEnvelo::setContentType(std::string value) {
    requireNoNul(value);
    MessageLock::Hold hold(lock);
    requireWritable();
    ContentTypeWrite(envelo, value).keep();
}

namespace {

// The "ct" property as the library holds it (valid until the message
// changes); null when the library says there is no such item, and
// LibraryFailure on any other failure (an unread value is not an absent one).
const char* storedContentType(Envelo& envelo) {
    const char* raw = nullptr;
    const solClient_returnCode_t rc = getMetaContentType(static_cast<solClient_opaqueMsg_pt>(envelo.ptr()), &raw);
    if (rc == SOLCLIENT_NOT_FOUND) return nullptr;
    throwOnFailure(rc, [] { return "could not read the content type"; });
    return raw;
}

}  // namespace

namespace {

// Whether the library's NUL-terminated text equals text (which holds no
// NUL): compared in place, with no copy and no length taken first.
bool sameText(const char* stored, std::string_view text) {
    for (const char c : text) {
        if (*stored++ != c) return false;  // a shorter stored text ends in NUL here
    }
    return *stored == '\0';
}

}  // namespace

// A client library may append a field where ours replaces it, and answer
// the first of two: the value is read back rather than trusted. A failure
// after the add puts the previous value back before it is raised.
PyEnvelo::ContentTypeWrite::ContentTypeWrite(Envelo& envelo, std::string_view contentType) : envelo(envelo) {
    const auto refused = [&](const std::string& why) {
        return py::value_error("content_type " + quotedValue(contentType) + " could not be stored: " + why);
    };
    // Compared where the library keeps it: a copy only when it changes.
    try {
        const char* stored = storedContentType(envelo);
        if (stored != nullptr && sameText(stored, contentType)) return;
        if (stored != nullptr) previous = std::string(stored);
    } catch (const LibraryFailure& failure) {
        throw refused(failure.what());
    }
    // The bare add: the read-back below explains a value the library does
    // not answer, where Envelo::setContentType would only return a code.
    const std::string text(contentType);
    requireAccepted(setMetaContentType(static_cast<solClient_opaqueMsg_pt>(envelo.ptr()), text.c_str()),
                    "content_type", [&] { return quotedValue(contentType); });
    changed = true;
    std::string why;
    try {
        const char* now = storedContentType(envelo);
        if (now != nullptr && sameText(now, contentType)) return;
        why = "the client library answers " + quotedValue(now != nullptr ? now : "") + " after writing it";
    } catch (const LibraryFailure& failure) {
        why = failure.what();
    }
    throw refused(why + restore());
}

PyEnvelo::ContentTypeWrite::~ContentTypeWrite() {
    if (changed && !kept) restore();
}

// Puts the previous value back; what stays otherwise, for the error's text.
// A name once added cannot be removed: a message without "ct" keeps it, empty.
std::string PyEnvelo::ContentTypeWrite::restore() noexcept {
    if (!changed) return "";
    changed = false;
    try {
        if (envelo.setContentType(previous.value_or("")) == SOLCLIENT_OK) {
            return previous ? "" : " (the user property ct stays, empty)";
        }
        return " (the previous content type could not be put back: the new one stays)";
    } catch (...) {
        return " (the previous content type could not be put back: the new one stays)";
    }
}

py::bytes PyEnvelo::bodyBytes() {
    const Bytes view = envelo.getBinaryAttachment();
    PyObject* b = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(view.data), view.size);
    if (b == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(b);
}

py::bytes PyEnvelo::getBinaryAttachment() {
    MessageLock::Hold hold(lock);
    return bodyBytes();
}

namespace {

// A contiguous view of a bytes-like object, released on every exit.
class ByteView {
public:
    explicit ByteView(py::handle value) {
        constexpr const char* accepted =
            "body must be a bytes-like object (bytes, bytearray, contiguous memoryview), not ";
        if (PyUnicode_Check(value.ptr()) || !PyObject_CheckBuffer(value.ptr())) {
            throw py::type_error(accepted + std::string(Py_TYPE(value.ptr())->tp_name));
        }
        if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_SIMPLE) != 0) {
            PyErr_Clear();
            throw py::type_error(accepted + std::string("a non-contiguous ") + Py_TYPE(value.ptr())->tp_name);
        }
    }
    ~ByteView() { PyBuffer_Release(&view); }
    ByteView(const ByteView&) = delete;
    ByteView& operator=(const ByteView&) = delete;

    const void* data() const { return view.buf; }
    Py_ssize_t size() const { return view.len; }

private:
    Py_buffer view{};
};

}  // namespace

// The buffer is held from before the message's lock is taken, so a
// bytearray cannot be resized meanwhile; the library copies it once.
void PyEnvelo::setBinaryAttachment(py::handle value) {
    const ByteView bytes(value);
    checkBodySize(bytes.size());
    MessageLock::Hold hold(lock);
    requireWritable();
    writeBody(bytes.data(), static_cast<uint64_t>(bytes.size()));
}

void PyEnvelo::writeBody(const void* data, uint64_t size) {
    requireAccepted(envelo.setBinaryAttachment(data, size), "body of", [&] { return std::to_string(size) + " bytes"; });
}

py::bytes requireBytes(py::object r) {
    if (!PyBytes_Check(r.ptr())) {
        throw py::type_error(std::string("Object of type '") + Py_TYPE(r.ptr())->tp_name +
                             "' is not an instance of 'bytes'");
    }
    return py::reinterpret_steal<py::bytes>(r.release());
}

py::bytes requireBodyBytes(py::object r) {
    py::bytes body = requireBytes(std::move(r));
    checkBodySize(PyBytes_GET_SIZE(body.ptr()));
    return body;
}

py::dict asDict(py::object r) {
    if (PyDict_Check(r.ptr())) return py::reinterpret_steal<py::dict>(r.release());
    return py::dict(std::move(r));
}

namespace {

// ", content type '...'" when the path chose the codec by it.
std::string contentTypeNote(const CodecContext& context) {
    return context.contentType != nullptr ? "content type " + quotedValue(*context.contentType) + ", " : "";
}

}  // namespace

std::string CodecContext::decoding(const char* problem, py::handle document) const {
    const bool text = PyUnicode_Check(document.ptr());
    return std::string(path) + ": " + subject + " " + problem + " (" + contentTypeNote(*this) +
           std::to_string(py::len(document)) + (text ? " characters)" : " bytes)");
}

std::string CodecContext::encoding(const char* format) const {
    std::string text = std::string(path) + ": " + (std::string_view(path) == "from_dict" ? "d" : "the dict") +
                       " cannot be encoded as " + format;
    if (contentType != nullptr) text += " (content type " + quotedValue(*contentType) + ")";
    return text;
}

py::bytes encodeJsonBody(py::dict value, const CodecContext& context) {
    py::object encoded = asCodecError(CodecErrorKind::Encode, [&] { return context.encoding("JSON"); },
                                      [&] { return callWith(codecCallable(CodecCallable::JsonDumps), value); });
    return requireBodyBytes(std::move(encoded));
}

py::dict decodeJsonBody(py::handle document, const CodecContext& context) {
    py::object parsed =
        asCodecError(CodecErrorKind::Decode, [&] { return context.decoding("is not valid JSON", document); },
                     [&] { return callWith(codecCallable(CodecCallable::JsonLoads), document); });
    return asCodecError(
        CodecErrorKind::Decode,
        [&] { return context.decoding("holds a JSON document that is neither an object nor pairs", document); },
        [&] { return asDict(std::move(parsed)); });
}

py::dict decodeMsgpackBody(py::handle body, const CodecContext& context) {
    // msgpack.loads(body, raw=False), the keyword's name made once.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> rawKeyword;
    const py::handle kwnames =
        rawKeyword.call_once_and_store_result([] { return py::object(py::make_tuple("raw")); }).get_stored();
    PyObject* args[] = {body.ptr(), Py_False};
    const py::handle loads = codecCallable(CodecCallable::MsgpackLoads);
    py::object r = asCodecError(
        CodecErrorKind::Decode, [&] { return context.decoding("is not valid MessagePack", body); },
        [&] {
            PyObject* unpacked =
                parkedIfEndedAtExit([&] { return PyObject_Vectorcall(loads.ptr(), args, 1, kwnames.ptr()); });
            if (unpacked == nullptr) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(unpacked);
        });
    if (PySequence_Check(r.ptr())) {
        py::dict wrapped;
        wrapped["content"] = r;
        return wrapped;
    }
    return asCodecError(
        CodecErrorKind::Decode,
        [&] { return context.decoding("holds a MessagePack document that is neither a map nor an array", body); },
        [&] { return asDict(std::move(r)); });
}

// The decoders run on a copy of the body, outside the message's lock.
py::dict PyEnvelo::getJsonBody() {
    return formatOf(BodyLayout::JsonText).decode(getBinaryAttachment(), CodecContext{"json"});
}

py::dict PyEnvelo::getMsgpackBody() {
    return formatOf(BodyLayout::Msgpack).decode(getBinaryAttachment(), CodecContext{"msgpack"});
}

void PyEnvelo::setJsonBody(py::dict value) { setEncodedBody(BodyLayout::JsonText, value); }

namespace {

// The reader refuses map keys other than str and bytes (an int key invites
// hash flooding from a hostile sender) and documents nested deeper than it
// takes, so the writer refuses them too, once the serialiser has accepted
// the value: a body written can be read back.
// Runs no Python code: dicts, lists and tuples are walked as they are.
// Only containers are entered, so a scalar costs one look at its type's
// flags: the walk comes on top of the serialiser's own, on every write.
void requireReadable(PyObject* v, const CodecContext& context, std::size_t depth = 0) {
    // The readers (msgpack's and the core's) take maxBodyNesting levels: a
    // deeper document would be written and then refused on every read.
    if (depth >= maxBodyNesting) {
        throw CodecFailure(CodecErrorKind::Encode, context.encoding("MessagePack") + ": the document nests deeper than " +
                                                       std::to_string(maxBodyNesting) + " levels, which no reader takes");
    }
    if (PyDict_Check(v)) {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* item = nullptr;
        while (PyDict_Next(v, &pos, &key, &item)) {
            if (!isStrOrBytes(key)) {
                throw CodecFailure(CodecErrorKind::Encode,
                                   context.encoding("MessagePack") + ": keys must be str or bytes, not " +
                                       Py_TYPE(key)->tp_name + " (the reader refuses them)");
            }
            if (holdsValues(item)) requireReadable(item, context, depth + 1);
        }
        return;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(v);  // a list or a tuple
    PyObject** items = PySequence_Fast_ITEMS(v);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (holdsValues(items[i])) requireReadable(items[i], context, depth + 1);
    }
}

// msgpack.dumps builds a Packer, and its 256 KiB buffer, on every call; a
// Packer kept for the process writes the same bytes without either. A call
// takes it for its duration, as packing may run Python code, and another
// thread or a nested write meanwhile builds its own. It is not put back
// after a large document, whose grown buffer it would keep.
constexpr Py_ssize_t kKeptPackerBytes = 256 * 1024;

py::object packMsgpack(py::handle value) {
    static PyObject* kept = nullptr;  // a Packer's bound pack, guarded by the interpreter lock
    py::object pack = py::reinterpret_steal<py::object>(std::exchange(kept, nullptr));
    if (!pack) {
        const py::handle packerClass = codecCallable(CodecCallable::MsgpackPacker);
        // Building the Packer and finding its pack may both run Python code.
        PyObject* bound = parkedIfEndedAtExit([&]() -> PyObject* {
            PyObject* packer = PyObject_CallNoArgs(packerClass.ptr());
            if (packer == nullptr) return nullptr;
            PyObject* method = PyObject_GetAttrString(packer, "pack");
            Py_DECREF(packer);
            return method;
        });
        if (bound == nullptr) throw py::error_already_set();
        pack = py::reinterpret_steal<py::object>(bound);
    }
    py::object packed = callWith(pack, value);
    if (kept == nullptr && PyBytes_Check(packed.ptr()) && PyBytes_GET_SIZE(packed.ptr()) <= kKeptPackerBytes) {
        kept = pack.release().ptr();
    }
    return packed;
}

}  // namespace

py::bytes encodeMsgpack(py::dict value, const CodecContext& context) {
    return asCodecError(CodecErrorKind::Encode, [&] { return context.encoding("MessagePack"); }, [&] {
        py::bytes encoded = requireBodyBytes(packMsgpack(value));
        requireReadable(value.ptr(), context);
        return encoded;
    });
}

void PyEnvelo::setMsgpackBody(py::dict value) { setEncodedBody(BodyLayout::Msgpack, value); }

// The serialiser runs before the lock is taken (it may call back into
// Python). The serialiser's own buffer as the body (the library copies it
// once), then the name the layout is recorded under.
void PyEnvelo::setEncodedBody(BodyLayout layout, py::dict value) {
    py::bytes body = formatOf(layout).encode(value, CodecContext{layout == BodyLayout::Msgpack ? "msgpack" : "json"});
    const Py_ssize_t size = PyBytes_GET_SIZE(body.ptr());
    MessageLock::Hold hold(lock);
    requireWritable();
    writeBody(PyBytes_AS_STRING(body.ptr()), static_cast<uint64_t>(size));
    writeContentTypeAfterBody(contentTypeOf(layout));
}

// The body is written: a refusal of the content type cannot undo it (the
// interface offers no way back to the previous body without a copy of it on
// every write), so the error says what stays.
void PyEnvelo::writeContentTypeAfterBody(std::string_view contentType) {
    try {
        ContentTypeWrite(envelo, contentType).keep();
    } catch (const py::value_error& refused) {
        throw py::value_error(std::string(refused.what()) + " (after the body was written: the new body stays)");
    }
}
