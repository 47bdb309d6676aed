// dict_export.cpp: a whole message body to one dict and back, chosen by
// content type (and, for export, the "#LOG" destination rule). The only code
// of the module that gives up the interpreter lock, around large library work.
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "body_formats.hpp"
#include "codec_errors.hpp"
#include "interpreter_lock.hpp"
#include "map2dict_internal.hpp"
#include "pyconvert.hpp"
#include "pyenvelo.hpp"
#include "setter_checks.hpp"

namespace py = pybind11;

namespace {

// Below this many bytes of library work (a map read, a map built) the
// interpreter lock is kept: handing it to a busy thread costs up to its
// switch interval (5 ms) to get back, far more than the work itself. Measured
// on 2 cores: storing a 1 MiB JSON document in a map costs about 0.6 ms, a
// 64 KiB one 13 us; above a millisecond, other threads' wait matters more.
constexpr std::size_t kReleaseInterpreterLockFrom = 1 << 20;

// work(), without the interpreter lock when size bytes repay it.
template <typename Work>
decltype(auto) largeWork(std::size_t size, Work&& work) {
    if (size < kReleaseInterpreterLockFrom) return work();
    const InterpreterLockReleased released;
    return work();
}

// A JSON or MessagePack content type whose charset is not UTF-8: the codecs
// read and write UTF-8 only.
[[noreturn]] void refuseForeignCharset(const char* what, const std::string& contentType) {
    throw CodecFailure(std::string_view(what) == "to_dict" ? CodecErrorKind::Decode : CodecErrorKind::Encode,
                       std::string(what) + ": the content type " + quotedValue(contentType) +
                           " names a charset other than UTF-8; JSON and MessagePack bodies are UTF-8 only");
}

}  // namespace

// Under the message's lock only library reads and the building of dicts from
// the map's records; the decoder runs after it, on a copy of the body or of
// the document's text, each codec imported only when the body needs it. A
// body that cannot be read is a DecodeError, raised once the lock is let go.
py::dict PyEnvelo::to_dict() {
    const LoggedDiagnostics logged;  // after the lock is let go

    py::dict result;
    py::object document;  // a copy of the body, or the text of a map's document
    const BodyFormat* format = nullptr;
    std::string contentType;
    const bool givesRawBody = asCodecError(
        CodecErrorKind::Decode,
        [&] { return "to_dict: the map body cannot be read (content type " + quotedValue(contentType) + ")"; },
        [&] {
            MessageLock::Hold hold(lock);
            contentType = envelo.getContentType();
            format = &formatOf(layoutOf(contentType));
            if (!format->beforeLogRule && startsWith(envelo.getDestination().dest, "#LOG")) {
                result["LOG"] = bodyBytes();
                return true;
            }
            try {
                switch (format->layout) {
                    case BodyLayout::BytesJsonMap: exportMap(result, document, true); break;
                    case BodyLayout::StructuredMap: exportMap(result, document, false); break;
                    case BodyLayout::JsonText:
                    case BodyLayout::Msgpack: document = bodyBytes(); break;
                    case BodyLayout::ForeignCharset: refuseForeignCharset("to_dict", contentType); break;
                    case BodyLayout::None: break;
                }
            } catch (const py::cast_error& unreadable) {  // a "bytes" field that holds no text
                throw CodecFailure(CodecErrorKind::Decode, "to_dict: the map body cannot be read (content type " +
                                                               quotedValue(contentType) + "): " + unreadable.what());
            }
            return false;
        });
    if (document && !givesRawBody) {
        const bool inMap = format->layout == BodyLayout::BytesJsonMap || format->layout == BodyLayout::StructuredMap;
        return format->decode(document,
                              CodecContext{"to_dict", &contentType, inMap ? "the map's \"bytes\" field" : "the body"});
    }
    return result;
}

// Building the dict runs no Python code on CPython 3.13 (a collection, a
// signal handler or a pending call waits for the next bytecode boundary), so
// it may run under the message's lock.
void PyEnvelo::exportMap(py::dict& result, py::object& document, bool alwaysParse) {
    FieldMap fields;
    // A body the library will not open as a map is refused as a decoder
    // refuses a body that is not in its format: it is not an empty map.
    std::string notAMap;
    largeWork(envelo.getBinaryAttachment().size, [&] {
        solClient_opaqueContainer_pt map = nullptr;
        try {
            map = envelo.readBinaryAttachmentMap();
        } catch (const LibraryFailure& refused) {
            notAMap = refused.what();
            return;
        }
        sol2map(fields, map);
    });
    if (!notAMap.empty()) {
        throw CodecFailure(CodecErrorKind::Decode, "to_dict: the body is not a structured-data map (content type " +
                                                       quotedValue(envelo.getContentType()) + "): " + notAMap);
    }

    const auto first = firstBytesField(fields);
    const bool hasBytesName = first != fields.end();

    if (hasBytesName && first->second.type == SOLCLIENT_STRING && fields.size() == 1) {
        // The one field holds the document (as from_dict writes it): no dict
        // is made, but its name is decoded as map2dict would, for its error.
        const std::string_view fieldName = first->first;
        PyObject* name = PyUnicode_DecodeUTF8(fieldName.data(), static_cast<Py_ssize_t>(fieldName.size()), "strict");
        if (name == nullptr) throw py::error_already_set();
        Py_DECREF(name);
        const char* text = first->second.value.string;
        document = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "strict"));
        if (!document) throw py::error_already_set();
        return;
    }
    map2dict(result, nullptr, fields);
    if (!hasBytesName && !alwaysParse) return;
    // getBytesString names what is wrong with any other value.
    const BytesEntry entry = getBytesString(result);
    document = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(entry.value.data(), static_cast<Py_ssize_t>(entry.value.size()), "strict"));
    if (!document) throw py::error_already_set();
}

// The serialiser runs before the message's lock is taken (it may call back
// into Python code that touches this message); under the lock the body and
// then the content type are written, so that a refused body changes
// nothing. A content type refused after the body leaves the new body, and
// the error says so.
char* PyEnvelo::from_dict(py::dict d, std::string ct) {
    const LoggedDiagnostics logged;  // after the lock is let go
    requireNoNul(ct);
    const BodyLayout layout = layoutOf(ct);
    py::bytes encoded;
    std::unique_ptr<ContainerBuffer> map;
    const CodecContext context{"from_dict", &ct};
    const auto refusedMap = [&](const char* why) {
        return CodecFailure(CodecErrorKind::Encode, "from_dict: d cannot be written as a structured-data map "
                                                    "(content type " + quotedValue(ct) + "): " + why);
    };
    if (const BodyFormat& format = formatOf(layout); format.encode != nullptr) {
        encoded = format.encode(d, context);
    } else if (layout == BodyLayout::StructuredMap) {
        // One walk checks and reads: what would not read back as written is
        // refused before anything is built.
        asCodecError(CodecErrorKind::Encode, [&] { return context.encoding("a structured-data map"); }, [&] {
            try {
                const DictEntries entries(d, MapMode::Faithful);
                entriesToMap(entries, map);
            } catch (const MapRefusal& refused) {
                throw refusedMap(refused.what());
            } catch (const LibraryFailure& refused) {
                throw refusedMap((std::string("the client library refused it: ") + refused.what()).c_str());
            } catch (const ContainerRefused& refused) {
                throw refusedMap((std::string("the client library refused it: ") + refused.what()).c_str());
            }
        });
    } else if (layout == BodyLayout::ForeignCharset) {
        asCodecError(CodecErrorKind::Encode, [] { return std::string(); }, [&] { refuseForeignCharset("from_dict", ct); });
    } else {
        raiseCodecError(CodecErrorKind::Encode, "from_dict cannot encode the content type " + quotedValue(ct) + " (" +
                                                    encodableContentTypes() + ")");
    }

    MessageLock::Hold hold(lock);
    requireWritable();
    writeBodyOf(layout, d, map.get(), encoded);
    writeContentTypeAfterBody(ct);
    // The message owns whatever memory its body needs; nothing is handed back.
    return nullptr;
}

// The body from_dict encoded: the map built, or the serialiser's bytes.
void PyEnvelo::writeBodyOf(BodyLayout layout, const py::dict& d, ContainerBuffer* map, const py::bytes& encoded) {
    if (map != nullptr) {
        requireAccepted(
            solClient_msg_setBinaryAttachmentContainer(static_cast<solClient_opaqueMsg_pt>(envelo.ptr()), map->get()),
            "map body of", [&] { return std::to_string(PyDict_GET_SIZE(d.ptr())) + " entries"; });
        return;
    }
    const char* data = PyBytes_AS_STRING(encoded.ptr());
    const auto size = static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr()));
    if (layout != BodyLayout::BytesJsonMap) {
        writeBody(data, size);
    } else {
        // Straight from the serialiser's buffer (NUL-terminated, and JSON
        // text holds no NUL), without a copy of our own.
        // The refusal's text is read right after the failing call, before
        // the map is closed. The one field is named as the content type.
        const std::string field(contentTypeOf(BodyLayout::BytesJsonMap));
        try {
            largeWork(size, [&] { envelo.writeStringMapBody(field, data); });
        } catch (const LibraryFailure& refused) {
            throw py::value_error(field + " body of " + std::to_string(size) +
                                  " bytes refused by the client library: " + refused.what());
        }
    }
}
