// message_copy.cpp: a message's state (message_state.hpp) read at once,
// written into a new message, and carried by a pickle as plain values.
// Maps are walked and built field by field, so that a copy keeps each
// field's type: the interface has no operation that copies a message.
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "library_calls.hpp"
#include "map2dict_internal.hpp"
#include "message_state.hpp"
#include "pyenvelo.hpp"
#include "setter_checks.hpp"

namespace py = pybind11;

namespace {

// A map body nested deeper than the body readers take is not copied: the
// walk and the build recurse once a level.
constexpr std::size_t kMaxCopiedNesting = maxBodyNesting;

// Where a field sits in the body, as a Python subscript: "['a'][0]".
std::string fieldPath(const std::string& parent, const char* name, std::size_t index) {
    // A map's field has a name and a stream's has none, which is what picks the form: "['a']" for
    // the first, "[0]" for the second.
    return parent + (name != nullptr ? "['" + std::string(name) + "']" : "[" + std::to_string(index) + "]");
}

// Copies a container's fields in their order, calling itself for a nested map or stream. It copies
// names and text out of the library's memory, so the result outlives the container. A field it
// cannot carry over exactly makes the whole copy fail with ValueError, with the field's path in
// the message.
std::vector<BodyField> readBodyFields(solClient_opaqueContainer_pt container, std::size_t depth,
                                      const std::string& where) {
    // state() starts at depth 0, so the body itself may hold kMaxCopiedNesting further levels. The
    // test comes before the container is walked, which bounds the recursion. fieldsOf applies the
    // same limit to a pickle.
    if (depth > kMaxCopiedNesting) {
        throw py::value_error("the map body cannot be copied: it nests deeper than " +
                              std::to_string(kMaxCopiedNesting) + " levels");
    }
    std::vector<BodyField> fields;
    // The walk moves a position kept with the container, so it is put back to the start first;
    // otherwise fields already passed would be missed.
    rewindForWalk(container);
    solClient_field_t field;
    const char* name = nullptr;
    while (nextField(container, &field, &name)) {
        BodyField copied;
        if (name != nullptr) copied.name = std::string(name);
        copied.type = field.type;
        // Taken before the push_back below, while fields.size() is still this field's own index.
        const std::string path = fieldPath(where, name, fields.size());
        switch (field.type) {
            // Comparing with 0 yields a real bool, so the variant takes its bool alternative and
            // not a number.
            case SOLCLIENT_BOOL: copied.value = field.value.boolean != 0; break;
            case SOLCLIENT_INT64: copied.value = static_cast<std::int64_t>(field.value.int64); break;
            case SOLCLIENT_DOUBLE: copied.value = field.value.float64; break;
            case SOLCLIENT_STRING:
                // Constructing a std::string from a null pointer is undefined, so this case has to
                // be stopped before the copy.
                if (field.value.string == nullptr) {
                    throw py::value_error("the map body cannot be copied: the string field at " + path +
                                          " holds no text");
                }
                copied.value = std::string(field.value.string);
                break;
            case SOLCLIENT_MAP:
            // Maps and streams are both reached through the same member and stored as the same
            // kind of vector; copied.type alone tells them apart when the body is built again.
            case SOLCLIENT_STREAM: copied.value = readBodyFields(field.value.map, depth + 1, path); break;
            // Other types are refused and not widened to int64 or the like, because a copy is to
            // keep each field's type.
            default:
                throw py::value_error("the map body cannot be copied: the field at " + path + " has type code " +
                                      std::to_string(field.type) +
                                      ", which the client library's interface cannot add (it adds bool, int64, "
                                      "double, string, map and stream fields)");
        }
        fields.push_back(std::move(copied));
        // Cleared so that this field's name cannot be taken for the next one's if nextField sets
        // none.
        name = nullptr;
    }
    return fields;
}

// A container holding the fields, each nested level built once, before the
// level around it; a level the library refuses is tried again larger
// (growAndRetry), then LibraryFailure.
std::unique_ptr<ContainerBuffer> buildContainer(bool isMap, const std::vector<BodyField>& fields) {
    std::vector<std::unique_ptr<ContainerBuffer>> children;  // closed once this level holds their copies
    // A first guess at the size, which growAndRetry may raise. A map with one string field "id"
    // holding "abc" gives 64 + 16 + 3 + 4 = 87, the 3 and the 4 counting the closing NULs.
    std::uint64_t size = 64;
    for (const BodyField& f : fields) {
        size += 16 + (f.name ? f.name->size() + 1 : 0);
        if (const auto* text = std::get_if<std::string>(&f.value)) size += text->size() + 1;
        if (const auto* nested = std::get_if<std::vector<BodyField>>(&f.value)) {
            // Nested containers are built outside the retried lambda, so another attempt at this
            // level uses them again. Their real size goes into the sum in place of a guess.
            children.push_back(buildContainer(f.type == SOLCLIENT_MAP, *nested));
            size += children.back()->size();
        }
    }
    return growAndRetry(size, [&](std::size_t attempt) {
        // Each attempt starts with an empty container, so fields added before a refusal are not
        // added twice.
        auto container = std::make_unique<ContainerBuffer>(isMap, attempt, "could not create a container");
        // Counts the nested fields met in this attempt. The children were stored in field order,
        // so the n-th nested field takes the n-th child; the count must restart with each attempt.
        std::size_t child = 0;
        for (const BodyField& f : fields) {
            const char* name = f.name ? f.name->c_str() : nullptr;
            const solClient_opaqueContainer_pt c = container->get();
            // The alternative held by the variant picks the library call, so a field goes back as
            // the type it was read as. A null name adds an unnamed field, as a stream has.
            const solClient_returnCode_t rc = std::visit(
                [&](const auto& v) -> solClient_returnCode_t {
                    using V = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<V, bool>) return solClient_container_addBoolean(c, v, name);
                    if constexpr (std::is_same_v<V, std::int64_t>) return solClient_container_addInt64(c, v, name);
                    if constexpr (std::is_same_v<V, double>) return solClient_container_addDouble(c, v, name);
                    if constexpr (std::is_same_v<V, std::string>) {
                        return solClient_container_addString(c, v.c_str(), name);
                    }
                    if constexpr (std::is_same_v<V, std::vector<BodyField>>) {
                        return solClient_container_addContainer(c, children[child++]->get(), name);
                    }
                },
                f.value);
            throwOnFailure(rc, [&] { return "could not add a field"; });
        }
        return container;
    });
}

std::string describeDestination(const Destination& d) {
    return "Destination('" + d.dest + "', " + std::to_string(static_cast<int>(d.dest_type)) + ")";
}

// Turns the library's null destination into an empty optional, so that fromState makes no setter
// call for it.
std::optional<Destination> present(Destination d) {
    if (d.dest_type == SOLCLIENT_NULL_DESTINATION) return std::nullopt;
    return d;
}

// A text header read straight from the library: none for "no such item".
template <typename Read>
std::optional<std::string> optionalText(Read&& read, const char* what) {
    // Keeps three outcomes apart: a missing item or a null pointer gives none, an empty header
    // gives an engaged empty string, and any other return code throws. The text is copied because
    // the pointer leads into the message's memory.
    const char* text = nullptr;
    const solClient_returnCode_t rc = read(&text);
    if (rc == SOLCLIENT_NOT_FOUND) return std::nullopt;
    throwOnFailure(rc, [&] { return std::string("could not read ") + what; });
    if (text == nullptr) return std::nullopt;
    return std::string(text);
}

}  // namespace

// Every read under one hold of the lock, each copied out: the state is
// one moment of the message, and valid after it changes.
MessageState PyEnvelo::state() {
    MessageState s;
    // The getters below are called on envelo directly, since the lock is already held until the
    // function returns.
    MessageLock::Hold hold(lock);
    auto* const handle = static_cast<solClient_opaqueMsg_pt>(envelo.ptr());
    s.dest = present(envelo.getDestination());
    s.reply2 = present(envelo.getReplyToDestination());
    s.deliveryMode = envelo.getDeliveryMode();
    s.cos = envelo.getCOS();
    s.elide = envelo.isElidingEligible();
    s.isReply = envelo.isReply();
    s.correlationId = optionalText(
        [&](const char** text) { return solClient_msg_getCorrelationId(handle, text); }, "the correlation id");
    readUserPropertiesForCopy(envelo, s.userProperties);
    s.contentType =
        optionalText([&](const char** text) { return getMetaContentType(handle, text); }, "the content type");

    void* data = nullptr;
    std::uint32_t size = 0;
    const solClient_returnCode_t rc = solClient_msg_getBinaryAttachmentPtr(handle, &data, &size);
    // No body is a normal state and not a failure: s.body keeps its initial value and the headers
    // read so far are returned.
    if (rc == SOLCLIENT_NOT_FOUND) return s;
    throwOnFailure(rc, [] { return "could not read the body"; });
    // A body the library opens as a map is copied as one; any other as bytes.
    ContainerHandle map;
    // A body that does not open as a map is no error here. The else branch then copies the bytes
    // that data and size describe.
    if (map.open([&](solClient_opaqueContainer_pt* opened) {
            return solClient_msg_getBinaryAttachmentMap(handle, opened);
        }) == SOLCLIENT_OK &&
        map) {
        s.body = MessageState::Body::Map;
        s.map = readBodyFields(map.get(), 0, "");
    } else {
        s.body = MessageState::Body::Raw;
        // Copied by length, so NUL bytes inside the body are kept, and copied while the lock is
        // held, since data points into the message.
        s.raw.assign(static_cast<const char*>(data), size);
    }
    return s;
}

// The new message is no other thread's yet: it is written without its lock.
PyEnvelo PyEnvelo::fromState(const MessageState& s) {
    // Writes the state in steps and throws at the first value refused; copy is a local, so a
    // half-written message is destroyed and does not reach the caller.
    PyEnvelo copy;
    Envelo& m = copy.envelo;
    if (s.dest) requireAccepted(m.setDestination(*s.dest), "dest", [&] { return describeDestination(*s.dest); });
    if (s.reply2) {
        requireAccepted(m.setReplyToDestination(*s.reply2), "reply2",
                        [&] { return describeDestination(*s.reply2); });
    }
    requireAccepted(m.setDeliveryMode(static_cast<DeliveryMode>(s.deliveryMode)), "delivery_mode",
                    [&] { return std::to_string(s.deliveryMode); });
    // cosArg's range of 1 to 3 is not applied here: a class of service outside it is left to the
    // library to accept or refuse.
    requireAccepted(m.setCOS(s.cos), "cos", [&] { return std::to_string(s.cos); });
    requireAccepted(m.setElidingEligible(s.elide), "elide", [&] { return s.elide ? "True" : "False"; });
    requireAccepted(m.setAsReply(s.isReply), "is_reply", [&] { return s.isReply ? "True" : "False"; });
    if (s.correlationId) {
        requireAccepted(m.setCorrlationId(*s.correlationId), "correlation_id",
                        [&] { return "'" + *s.correlationId + "'"; });
    }
    writeUserPropertiesForCopy(m, s.userProperties);
    if (s.contentType) ContentTypeWrite(m, *s.contentType).keep();
    // With neither a raw nor a map body, both branches are passed over and the new message stays
    // without one.
    if (s.body == MessageState::Body::Raw) {
        copy.writeBody(s.raw.data(), s.raw.size());
    } else if (s.body == MessageState::Body::Map) {
        // Declared outside the try block so that the container is still open when it is attached
        // below.
        std::unique_ptr<ContainerBuffer> map;
        try {
            map = buildContainer(true, s.map);
        } catch (const LibraryFailure& refused) {
            // Turns the library's failure into a ValueError, the kind that the other refusals of a
            // copy raise; other exceptions pass through unchanged.
            throw py::value_error(std::string("the map body was refused by the client library: ") + refused.what());
        }
        requireAccepted(solClient_msg_setBinaryAttachmentContainer(static_cast<solClient_opaqueMsg_pt>(m.ptr()),
                                                                   map->get()),
                        "map body of", [&] { return std::to_string(s.map.size()) + " fields"; });
    }
    return copy;
}

// ---- the pickle form ----
//
// (dest, reply2, delivery_mode, cos, elide, is_reply, correlation_id,
//  user_properties, content_type, body), where a destination is None or
// (name, type code); correlation_id and content_type None or bytes;
// user_properties a tuple of (name, value) with a bool, int, float or bytes
// (a string field) value; body None, bytes (raw), or a tuple of fields
// (name or None, type code, value) holding a map, a nested map or stream's
// value being its tuple of fields. Text is bytes as the library holds it.

namespace {

// The length is passed explicitly, so a NUL in a raw body does not end the bytes early.
py::bytes bytesOf(const std::string& text) { return py::bytes(text.data(), text.size()); }

py::object destinationToPython(const std::optional<Destination>& d) {
    if (!d) return py::none();
    return py::make_tuple(bytesOf(d->dest), static_cast<int>(d->dest_type));
}

py::object optionalBytes(const std::optional<std::string>& text) {
    // Both arms are made py::object because the conditional operator needs one common type.
    return text ? py::object(bytesOf(*text)) : py::object(py::none());
}

// The inverse of fieldsOf. It recurses as deep as the fields nest, which readBodyFields or
// fieldsOf has already limited for the states they build.
py::tuple fieldsToPython(const std::vector<BodyField>& fields) {
    py::tuple out(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const BodyField& f = fields[i];
        py::object value = std::visit(
            [](const auto& v) -> py::object {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, bool>) return py::bool_(v);
                if constexpr (std::is_same_v<V, std::int64_t>) return py::int_(v);
                if constexpr (std::is_same_v<V, double>) return py::float_(v);
                if constexpr (std::is_same_v<V, std::string>) return bytesOf(v);
                if constexpr (std::is_same_v<V, std::vector<BodyField>>) return fieldsToPython(v);
            },
            f.value);
        // The type code goes along with the value because a nested map and a nested stream both
        // become tuples and could not be told apart without it.
        out[i] = py::make_tuple(optionalBytes(f.name), f.type, value);
    }
    return out;
}

// Marked noreturn so that the checks below can call it as a plain statement and go on as if the
// test had passed.
[[noreturn]] void malformed(const std::string& why) {
    throw py::value_error("not the state of an envelo.Envelo pickle: " + why);
}

// Exactly the kinds stateToPython makes: a bool is no int here.
py::tuple tupleArg(py::handle v, std::size_t size, const char* what) {
    if (!PyTuple_Check(v.ptr())) malformed(std::string(what) + " is not a tuple");
    auto t = py::reinterpret_borrow<py::tuple>(v);
    // A size of 0 means any length, as for the fields of a body; it does not ask for an empty
    // tuple.
    if (size != 0 && t.size() != size) malformed(std::string(what) + " is not a tuple of " + std::to_string(size));
    return t;
}

// Bytes without NUL: the library takes text as C strings.
std::string textOf(py::handle v, const char* what) {
    if (!PyBytes_Check(v.ptr())) malformed(std::string(what) + " is not bytes");
    // Copied by length, so that the search on the next line sees a NUL anywhere in the bytes.
    std::string text(PyBytes_AS_STRING(v.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(v.ptr())));
    if (text.find('\0') != std::string::npos) malformed(std::string(what) + " holds a NUL");
    return text;
}

std::optional<std::string> optionalTextOf(py::handle v, const char* what) {
    if (v.is_none()) return std::nullopt;
    return textOf(v, what);
}

long long intOf(py::handle v, long long low, long long high, const char* what) {
    // Python's bool is a subclass of int, so True would pass PyLong_Check and be read as 1 without
    // the second test.
    if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr())) malformed(std::string(what) + " is not an int");
    int overflow = 0;
    // Reports a number too large through overflow and raises nothing, so 2**70 becomes the "out of
    // range" error with no Python exception left pending.
    const long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow != 0 || n < low || n > high) malformed(std::string(what) + " is out of range");
    return n;
}

bool boolOf(py::handle v, const char* what) {
    if (!PyBool_Check(v.ptr())) malformed(std::string(what) + " is not a bool");
    return v.ptr() == Py_True;
}

std::optional<Destination> destinationOf(py::handle v, const char* what) {
    if (v.is_none()) return std::nullopt;
    const py::tuple d = tupleArg(v, 2, what);
    const auto type = static_cast<solClient_destinationType>(
        intOf(d[1], std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), what));
    return Destination(textOf(d[0], what), type);
}

// With these bounds the range test in intOf has nothing left to refuse, and only its overflow flag
// can reject a value.
constexpr long long kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr long long kInt64Max = std::numeric_limits<std::int64_t>::max();

// Checks and rebuilds what fieldsToPython made. named says whether the enclosing container is a
// map, whose fields must have names, or a stream, whose fields must have None in that place.
std::vector<BodyField> fieldsOf(py::handle v, bool named, std::size_t depth) {
    if (depth > kMaxCopiedNesting) malformed("the map body nests too deep");
    std::vector<BodyField> fields;
    for (const py::handle item : tupleArg(v, 0, "the map body")) {
        const py::tuple t = tupleArg(item, 3, "a map body field");
        BodyField f;
        if (named) {
            // textOf refuses None, so a map field without a name is malformed.
            f.name = textOf(t[0], "a map field's name");
        } else if (!t[0].is_none()) {
            malformed("a stream field has a name");
        }
        // This range only makes the cast to 32 bits sound; the switch decides which codes are
        // accepted, and the rest end in its default.
        f.type = static_cast<std::int32_t>(intOf(t[1], 0, SOLCLIENT_FIELD_TYPE_COUNT, "a field's type code"));
        const py::handle value = t[2];
        switch (f.type) {
            case SOLCLIENT_BOOL: f.value = boolOf(value, "a bool field"); break;
            case SOLCLIENT_INT64:
                f.value = static_cast<std::int64_t>(intOf(value, kInt64Min, kInt64Max, "an int64 field"));
                break;
            case SOLCLIENT_DOUBLE:
                // An int is refused for a double, since fieldsToPython writes a float there.
                if (!PyFloat_Check(value.ptr())) malformed("a double field is not a float");
                f.value = PyFloat_AS_DOUBLE(value.ptr());
                break;
            case SOLCLIENT_STRING: f.value = textOf(value, "a string field"); break;
            case SOLCLIENT_MAP:
            // The nested type decides whether the next level expects names: a map within a stream
            // has them again.
            case SOLCLIENT_STREAM: f.value = fieldsOf(value, f.type == SOLCLIENT_MAP, depth + 1); break;
            default: malformed("a field's type code is " + std::to_string(f.type));
        }
        fields.push_back(std::move(f));
    }
    return fields;
}

}  // namespace

// The order of the ten items is the format: stateFromPython reads them by index, so the two
// functions must change together.
py::tuple stateToPython(const MessageState& s) {
    py::tuple properties(s.userProperties.size());
    for (std::size_t i = 0; i < s.userProperties.size(); ++i) {
        const UserProperty& p = s.userProperties[i];
        py::object value = std::visit(
            [](const auto& v) -> py::object {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, bool>) return py::bool_(v);
                if constexpr (std::is_same_v<V, std::int64_t>) return py::int_(v);
                if constexpr (std::is_same_v<V, double>) return py::float_(v);
                if constexpr (std::is_same_v<V, std::string>) return bytesOf(v);
            },
            p.value);
        properties[i] = py::make_tuple(bytesOf(p.name), value);
    }
    // Stays None unless the state holds a raw or a map body, and stateFromPython reads None back
    // as no body.
    py::object body = py::none();
    if (s.body == MessageState::Body::Raw) body = bytesOf(s.raw);
    if (s.body == MessageState::Body::Map) body = fieldsToPython(s.map);
    return py::make_tuple(destinationToPython(s.dest), destinationToPython(s.reply2), s.deliveryMode, s.cos,
                          py::bool_(s.elide), py::bool_(s.isReply), optionalBytes(s.correlationId), properties,
                          optionalBytes(s.contentType), body);
}

MessageState stateFromPython(py::handle state) {
    const py::tuple t = tupleArg(state, 10, "the state");
    MessageState s;
    s.dest = destinationOf(t[0], "dest");
    s.reply2 = destinationOf(t[1], "reply2");
    constexpr long long uint32Max = std::numeric_limits<std::uint32_t>::max();
    s.deliveryMode = static_cast<std::uint32_t>(intOf(t[2], 0, uint32Max, "delivery_mode"));
    // Checked only to fit 32 bits; whether the library takes the value comes out later, in
    // fromState.
    s.cos = static_cast<std::uint32_t>(intOf(t[3], 0, uint32Max, "cos"));
    s.elide = boolOf(t[4], "elide");
    s.isReply = boolOf(t[5], "is_reply");
    s.correlationId = optionalTextOf(t[6], "correlation_id");
    for (const py::handle item : tupleArg(t[7], 0, "user_properties")) {
        const py::tuple p = tupleArg(item, 2, "a user property");
        UserProperty property{textOf(p[0], "a user property's name"), {}};
        // The content type has its own place, t[8]. Accepting "ct" here as well would give one
        // message two sources for it.
        if (property.name == "ct") malformed("the content type is among the user properties");
        const py::handle value = p[1];
        // Tested before PyLong_Check, which accepts True and False too and would turn a bool
        // property into an int64.
        if (PyBool_Check(value.ptr())) {
            property.value = value.ptr() == Py_True;
        } else if (PyLong_Check(value.ptr())) {
            property.value = static_cast<std::int64_t>(intOf(value, kInt64Min, kInt64Max, "a user property"));
        } else if (PyFloat_Check(value.ptr())) {
            property.value = PyFloat_AS_DOUBLE(value.ptr());
        } else {
            // The last kind allowed is bytes; any other object, str included, is refused by
            // textOf.
            property.value = textOf(value, "a user property's value");
        }
        s.userProperties.push_back(std::move(property));
    }
    s.contentType = optionalTextOf(t[8], "content_type");
    const py::handle body = t[9];
    if (PyBytes_Check(body.ptr())) {
        s.body = MessageState::Body::Raw;
        // Copied without textOf, because a raw body may hold NUL bytes.
        s.raw.assign(PyBytes_AS_STRING(body.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(body.ptr())));
    } else if (!body.is_none()) {
        s.body = MessageState::Body::Map;
        // The body itself is a map, so its fields must be named, and its depth is 0 as in state().
        s.map = fieldsOf(body, true, 0);
    }
    return s;
}
