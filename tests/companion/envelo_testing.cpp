// envelo_testing.cpp: the companion module _envelo_testing, for tests only.
//
// It is the tests' fixture (messages with map bodies of every field type,
// the raw fields of a container, test-only library hooks) and the worked
// example of native code that holds the module's classes: it imports envelo
// and takes and returns real envelo.Envelo objects (PyEnvelo).
//
// A field is a tuple (name, code, value): name as bytes in a map, None in a
// stream (str accepted on input); value an int for codes 0 to 9, bytes for
// 10 and 11 (str accepted for 10; None is a null text pointer), a float for
// 12 and 13, a list of fields for 14 and 15, None for codes without a value.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "envelo.hpp"
#include "library_calls.hpp"
#include "map2dict_internal.hpp"
#include "pyenvelo.hpp"
#include "solclient_testing.h"

namespace py = pybind11;

namespace {

// Fields as tuples -> container.

std::unique_ptr<ContainerBuffer> buildFields(bool isMap, const py::list& fields);

// Bytes or str into out; false (out untouched) for None.
bool textArgument(py::handle v, std::string& out) {
    if (v.is_none()) {
        return false;
    }
    out = py::cast<std::string>(v);
    return true;
}

// A field record as getNextField would deliver it, with the storage its
// pointers point into (so it must not be moved once filled).
struct FieldRecord {
    FieldRecord(int32_t code, py::handle value);
    FieldRecord(const FieldRecord&) = delete;
    FieldRecord& operator=(const FieldRecord&) = delete;

    // Bytes our library's encoding of the record takes at most, name aside.
    std::size_t encodedBound() const { return 16 + text.size() + (nested ? nested->size() : 0); }

    solClient_field_t field;
    std::string text;                        // string, byte array or destination name
    std::unique_ptr<ContainerBuffer> nested;  // a nested map or stream
};

FieldRecord::FieldRecord(int32_t code, py::handle value) {
    std::memset(&field, 0, sizeof field);
    field.type = code;
    if (code >= SOLCLIENT_BOOL && code <= SOLCLIENT_WCHAR) {
        // Taken modulo 2**64 and cut to the member's width, so -1 is "all bits".
        const uint64_t bits = PyLong_AsUnsignedLongLongMask(value.ptr());
        if (PyErr_Occurred() != nullptr) {
            throw py::error_already_set();
        }
        switch (code) {
            case SOLCLIENT_BOOL: field.value.boolean = static_cast<uint8_t>(bits); break;
            case SOLCLIENT_UINT8: field.value.uint8 = static_cast<uint8_t>(bits); break;
            case SOLCLIENT_INT8: field.value.int8 = static_cast<int8_t>(bits); break;
            case SOLCLIENT_UINT16: field.value.uint16 = static_cast<uint16_t>(bits); break;
            case SOLCLIENT_INT16: field.value.int16 = static_cast<int16_t>(bits); break;
            case SOLCLIENT_UINT32: field.value.uint32 = static_cast<uint32_t>(bits); break;
            case SOLCLIENT_INT32:
            case SOLCLIENT_WCHAR: field.value.int32 = static_cast<int32_t>(bits); break;
            case SOLCLIENT_UINT64: field.value.uint64 = bits; break;
            default: field.value.int64 = static_cast<int64_t>(bits); break;
        }
    } else if (code == SOLCLIENT_STRING) {
        if (textArgument(value, text)) {
            field.value.string = text.c_str();
            field.length = static_cast<uint32_t>(std::strlen(text.c_str()) + 1);
        }
    } else if (code == SOLCLIENT_BYTEARRAY) {
        text = py::cast<std::string>(value);
        field.value.bytearray = reinterpret_cast<const uint8_t*>(text.data());
        field.length = static_cast<uint32_t>(text.size());
    } else if (code == SOLCLIENT_FLOAT) {
        field.value.float32 = static_cast<float>(py::cast<double>(value));
    } else if (code == SOLCLIENT_DOUBLE) {
        field.value.float64 = py::cast<double>(value);
    } else if (code == SOLCLIENT_MAP || code == SOLCLIENT_STREAM) {
        nested = buildFields(code == SOLCLIENT_MAP, py::cast<py::list>(value));
        field.value.map = nested->get();
    } else if (code == SOLCLIENT_DESTINATION) {
        const auto dest = py::cast<py::tuple>(value);
        field.value.dest.destType = static_cast<solClient_destinationType>(py::cast<int>(dest[0]));
        text = py::cast<std::string>(dest[1]);
        field.value.dest.dest = text.c_str();
    }
}

// The parts of a field tuple (name, code, value); a null name for None.
struct FieldTuple {
    explicit FieldTuple(py::handle item) : tuple(py::cast<py::tuple>(item)) {
        if (tuple.size() != 3) {
            throw py::value_error("a field is a tuple (name, code, value)");
        }
        named = textArgument(tuple[0], name);
        code = py::cast<int32_t>(tuple[1]);
    }
    const char* namePtr() const { return named ? name.c_str() : nullptr; }
    py::handle value() const { return tuple[2]; }

    py::tuple tuple;
    std::string name;
    bool named = false;
    int32_t code = 0;
};

// Builds the container from the tuples, in a buffer sized for them and
// grown while the library refuses it. Each record (and so each nested
// container) is made once; only this level's adds are repeated when it grows.
std::unique_ptr<ContainerBuffer> buildFields(bool isMap, const py::list& fields) {
    std::vector<std::unique_ptr<FieldTuple>> tuples;
    std::vector<std::unique_ptr<FieldRecord>> records;
    std::size_t size = 64;
    for (py::handle item : fields) {
        tuples.push_back(std::make_unique<FieldTuple>(item));
        records.push_back(std::make_unique<FieldRecord>(tuples.back()->code, tuples.back()->value()));
        size += 4 + tuples.back()->name.size() + records.back()->encodedBound();
    }
    return growAndRetry(size, [&](std::size_t attemptSize) {
        auto container = std::make_unique<ContainerBuffer>(isMap, attemptSize, "could not create a container");
        for (std::size_t i = 0; i < records.size(); ++i) {
            throwOnFailure(
                solClientTest_container_addField(container->get(), &records[i]->field, tuples[i]->namePtr()),
                [&] { return "could not add field (code " + std::to_string(tuples[i]->code) + ")"; });
        }
        return container;
    });
}

// Container -> fields as tuples, in container order, without conversion rules.

py::list readFields(solClient_opaqueContainer_pt container);

py::object valueOf(const solClient_field_t& field) {
    switch (field.type) {
        case SOLCLIENT_BOOL: return py::int_(field.value.boolean);
        case SOLCLIENT_UINT8: return py::int_(field.value.uint8);
        case SOLCLIENT_INT8: return py::int_(field.value.int8);
        case SOLCLIENT_UINT16: return py::int_(field.value.uint16);
        case SOLCLIENT_INT16: return py::int_(field.value.int16);
        case SOLCLIENT_UINT32: return py::int_(field.value.uint32);
        case SOLCLIENT_INT32:
        case SOLCLIENT_WCHAR: return py::int_(field.value.int32);
        case SOLCLIENT_UINT64: return py::int_(field.value.uint64);
        case SOLCLIENT_INT64: return py::int_(field.value.int64);
        case SOLCLIENT_STRING:
            if (field.value.string == nullptr) {
                return py::none();
            }
            return py::bytes(field.value.string);
        case SOLCLIENT_BYTEARRAY:
            return py::bytes(reinterpret_cast<const char*>(field.value.bytearray), field.length);
        case SOLCLIENT_FLOAT: return py::float_(static_cast<double>(field.value.float32));
        case SOLCLIENT_DOUBLE: return py::float_(field.value.float64);
        case SOLCLIENT_MAP: return readFields(field.value.map);
        case SOLCLIENT_STREAM: return readFields(field.value.stream);
        case SOLCLIENT_DESTINATION:
            return py::make_tuple(static_cast<int>(field.value.dest.destType),
                                  field.value.dest.dest != nullptr ? py::object(py::bytes(field.value.dest.dest))
                                                                   : py::object(py::none()));
        default: return py::none();
    }
}

py::list readFields(solClient_opaqueContainer_pt container) {
    py::list out;
    throwOnFailure(solClient_container_rewind(container), [] { return std::string("could not rewind a container"); });
    for (;;) {
        solClient_field_t field;
        const char* name = nullptr;
        const solClient_returnCode_t rc = solClient_container_getNextField(container, &field, sizeof field, &name);
        if (rc == SOLCLIENT_EOS) {
            return out;
        }
        throwOnFailure(rc, [] { return std::string("could not read a field"); });
        py::object pyName = name != nullptr ? py::object(py::bytes(name)) : py::object(py::none());
        out.append(py::make_tuple(pyName, field.type, valueOf(field)));
    }
}

// The module's functions.

std::unique_ptr<PyEnvelo> mapMessage(const py::list& fields, const std::string& dest, const py::object& ct) {
    solClient_opaqueMsg_pt raw = nullptr;
    throwOnFailure(solClient_msg_alloc(&raw), [] { return std::string("could not allocate a message"); });
    // The message is ours until PyEnvelo adopts it.
    auto freeMessage = [](solClient_opaqueMsg_pt m) { solClient_msg_free(&m); };
    std::unique_ptr<void, decltype(freeMessage)> msg(raw, freeMessage);

    if (!dest.empty()) {
        solClient_destination_t d{SOLCLIENT_TOPIC_DESTINATION, dest.c_str()};
        throwOnFailure(solClient_msg_setDestination(msg.get(), &d, sizeof d),
                       [] { return std::string("could not set the destination"); });
    }
    if (!ct.is_none()) {
        const auto contentType = py::cast<std::string>(ct);
        throwOnFailure(setMetaContentType(msg.get(), contentType.c_str()),
                       [] { return std::string("could not set the content type"); });
    }
    const auto map = buildFields(true, fields);
    throwOnFailure(solClient_msg_setBinaryAttachmentContainer(msg.get(), map->get()),
                   [] { return std::string("could not attach the map"); });
    auto wrapper = std::make_unique<PyEnvelo>(msg.get());  // adopts the handle
    msg.release();
    return wrapper;
}

// The message's map attachment, opened for reading and closed on every exit;
// the handle is null when the message has none, and code() is the library's answer.
class AttachmentMap {
public:
    explicit AttachmentMap(PyEnvelo& msg) : rc(solClient_msg_getBinaryAttachmentMap(msg.ptr(), &handle)) {
        if (rc != SOLCLIENT_OK) {
            handle = nullptr;
        }
    }
    ~AttachmentMap() {
        if (handle != nullptr) {
            solClient_container_closeMapStream(&handle);
        }
    }
    AttachmentMap(const AttachmentMap&) = delete;
    AttachmentMap& operator=(const AttachmentMap&) = delete;

    solClient_opaqueContainer_pt get() const { return handle; }
    solClient_returnCode_t code() const { return rc; }

private:
    solClient_opaqueContainer_pt handle = nullptr;
    solClient_returnCode_t rc;
};

py::list mapFields(PyEnvelo& msg) {
    const AttachmentMap map(msg);
    throwOnFailure(map.code(), [] { return std::string("the message has no map attachment"); });
    return readFields(map.get());
}

// sol2map and map2dict on the message's map body, into the given dict, which
// keeps what was stored when a conversion raises.
py::dict mapToDict(PyEnvelo& msg, py::object into) {
    const LoggedDiagnostics logged;
    py::dict d = into.is_none() ? py::dict() : py::cast<py::dict>(into);
    const AttachmentMap map(msg);
    FieldMap fields;
    sol2map(fields, map.get());
    map2dict(d, nullptr, fields);
    return d;
}

// dict2container into a fresh map. When it raises, partial (a list) receives
// the fields added.
py::list dictToFields(const py::dict& d, const py::object& partial) {
    const LoggedDiagnostics logged;
    const DictEntries entries(d);
    std::unique_ptr<ContainerBuffer> map;
    try {
        entriesToMap(entries, map);
    } catch (...) {
        if (!partial.is_none() && map) {
            // Keep the pending error while reading what the container holds.
            py::error_scope pending;
            py::cast<py::list>(partial).attr("extend")(readFields(map->get()));
        }
        throw;
    }
    return readFields(map->get());
}

// The encoded bytes of the map that dict2container makes of a dict (no field
// tuples: what a sender would attach).
py::bytes dictToEncoding(const py::dict& d) {
    const LoggedDiagnostics logged;
    const DictEntries entries(d);
    std::unique_ptr<ContainerBuffer> map;
    entriesToMap(entries, map);
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    throwOnFailure(solClientTest_container_getEncoding(map->get(), &bytes, &length),
                   [] { return std::string("could not read the map's encoding"); });
    return py::bytes(reinterpret_cast<const char*>(bytes), length);
}

// A new envelo.Envelo whose map body is the given encoding, as if received.
std::unique_ptr<PyEnvelo> encodedMapMessage(const py::bytes& encoding) {
    auto wrapper = std::make_unique<PyEnvelo>();
    const std::string_view bytes = encoding;
    throwOnFailure(solClientTest_msg_setReceivedMapAttachment(wrapper->ptr(), bytes.data(),
                                                              static_cast<uint32_t>(bytes.size())),
                   [] { return std::string("could not attach the map"); });
    return wrapper;
}

// field2dict on one record built without a container (a named field), or
// field2list (a field named None).
py::object fieldToPython(py::handle item) {
    const LoggedDiagnostics logged;
    const FieldTuple t(item);
    const FieldRecord record(t.code, t.value());
    if (t.named) {
        py::dict d;
        field2dict(d, t.namePtr(), record.field);
        return d;
    }
    py::list l;
    field2list(l, record.field);
    return l;
}

py::tuple bytesString(const py::dict& d) {
    const LoggedDiagnostics logged;
    const BytesEntry entry = getBytesString(d);
    return py::make_tuple(entry.size, py::bytes(entry.key), py::bytes(entry.value));
}

}  // namespace

PYBIND11_MODULE(_envelo_testing, m) {
    m.doc() = "Test fixtures for envelo: messages with map bodies, raw container fields, library test hooks.";
    // Registers envelo.Envelo, which the functions below take and return.
    py::module_::import("envelo");

    m.def("map_message", &mapMessage, py::arg("fields"), py::arg("dest") = "", py::arg("ct") = py::none(),
          "A new envelo.Envelo whose body is a map of the given field tuples.");
    m.def("map_fields", &mapFields, py::arg("msg"),
          "The field tuples of a message's map body, in container order.");
    m.def("map_to_dict", &mapToDict, py::arg("msg"), py::arg("into") = py::none(),
          "The dict that sol2map and map2dict make of a message's map body (into a given dict).");
    m.def("field_to_python", &fieldToPython, py::arg("field"),
          "field2dict on a record made directly from a named field tuple (a dict), field2list on an unnamed one (a list).");
    m.def("dict_to_fields", &dictToFields, py::arg("d"), py::arg("partial") = py::none(),
          "The field tuples that dict2container makes of a dict; on failure partial receives those added.");
    m.def("dict2container", &dictToEncoding, py::arg("d"),
          "The encoded map that dict2container makes of a dict, as bytes.");
    m.def("encoded_map_message", &encodedMapMessage, py::arg("encoding"),
          "A new envelo.Envelo whose map body is the given encoded map (as received, unchecked).");
    m.def("get_bytes_string", &bytesString, py::arg("d"), "getBytesString as (size, key, value).");
    m.def("pooled_scratch_bytes", &pooledScratchBytes,
          "Bytes of scratch memory this thread keeps for its next dict2container conversions.");
    m.def(
        "set_http_content_type",
        [](PyEnvelo& msg, const std::string& ct) {
            throwOnFailure(solClientTest_msg_setHttpContentType(msg.ptr(), ct.c_str()),
                           [] { return std::string("could not set the HTTP content type"); });
        },
        py::arg("msg"), py::arg("ct"));
    m.def("fail_next_alloc", &solClientTest_failNextAlloc, "Makes this thread's next library allocation fail.");
    m.def("to_dict", [](PyEnvelo& msg) { return msg.to_dict(); }, py::arg("msg"));
    m.def(
        "hold_for",
        [](PyEnvelo& msg, double seconds) {
            // Native work on the raw handle: the message's lock, no interpreter lock.
            MessageLock::Hold hold(msg.messageLock());
            py::gil_scoped_release released;
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        },
        py::arg("msg"), py::arg("seconds"), "Holds the message's lock for that long, as native code would.");
    m.def(
        "hold_both",
        [](PyEnvelo& first, PyEnvelo& second) {
            MessageLock::Hold one(first.messageLock());
            MessageLock::Hold two(second.messageLock());
        },
        py::arg("first"), py::arg("second"), "Takes the first message's lock, then the second's.");
    m.def(
        "from_dict", [](PyEnvelo& msg, const py::dict& d, const std::string& ct) { msg.from_dict(d, ct); },
        py::arg("msg"), py::arg("d"), py::arg("ct"));
}
