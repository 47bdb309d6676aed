// header_properties.cpp: see header_properties.hpp.
#include "header_properties.hpp"

#include <array>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pybind11/native_enum.h>

#include "destination_type.hpp"
#include "library_calls.hpp"
#include "message_type.hpp"
#include "property_args.hpp"
#include "python_errors.hpp"
#include "setter_checks.hpp"

namespace py = pybind11;

// A code outside the listed cases leaves the switch and returns false, so memberOrInt hands it on
// as a number instead of casting it.
bool isMember(solClient_destinationType type) {
    switch (type) {
        case SOLCLIENT_NULL_DESTINATION:
        case SOLCLIENT_TOPIC_DESTINATION:
        case SOLCLIENT_QUEUE_DESTINATION:
        case SOLCLIENT_TOPIC_TEMP_DESTINATION:
        case SOLCLIENT_QUEUE_TEMP_DESTINATION: return true;
    }
    return false;
}

bool isMember(DeliveryMode mode) { return mode == Direct || mode == Persistent || mode == NonPersistent; }

namespace {

// One body serves both code types: the isMember overload is picked by E. The test comes before the
// cast because a Python enum has no object for a value without a member; such a code, say 7, comes
// back as the int 7.
template <typename E>
py::object memberOrInt(E code) {
    if (isMember(code)) return py::cast(code);
    return py::int_(static_cast<long long>(code));
}

}  // namespace

py::object enumOrInt(solClient_destinationType code) { return memberOrInt(code); }
py::object enumOrInt(DeliveryMode code) { return memberOrInt(code); }

// Decodes with the backslashreplace handler, so a byte 0xff that is not valid UTF-8 appears as the
// four characters \xff instead of raising. The decoder returns a new reference, which
// reinterpret_steal takes over without adding another.
py::str shownText(const std::string& text) {
    return py::reinterpret_steal<py::str>(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
}

std::string destinationTypeText(solClient_destinationType type) {
    if (isMember(type)) return py::str(py::cast(type).attr("name"));
    return std::to_string(static_cast<int>(type));
}

namespace {

// A destination as the refusal message shows it.
std::string describe(const Destination& d) {
    // The type is printed as its number, which works for a code without an enum member too.
    return "Destination(" + quotedValue(d.dest) + ", " + std::to_string(static_cast<int>(d.dest_type)) + ")";
}

// A class of service, counted from 1: uint32Arg, then ValueError
// "cos must be 1 to 3, not 0" outside 1 to 3.
std::uint32_t cosArg(py::handle v, const char* property) {
    const std::uint32_t cos = uint32Arg(v, property);
    // The range is tested here, before setCos takes the lock, so 0 or 4 is refused without a
    // library call.
    if (cos < 1 || cos > 3) {
        throw py::value_error(std::string(property) + " must be 1 to 3, not " + std::to_string(cos));
    }
    return cos;
}

// The header getters and setters: each takes the message's lock through
// withMessage (a setter through changeMessage) for the one library call. A
// setter converts and checks its value first, and raises ValueError with the
// library's text when the library refuses it.
py::object getDest(PyEnvelo& e) {
    // The lambda returns its result by value, and destinationObject runs after withMessage has
    // returned, so the Python object is built from a copy rather than from the message.
    return destinationObject(e.withMessage([](Envelo& m) { return m.getDestination(); }));
}

void setDest(PyEnvelo& e, py::handle v) {
    const Destination& d = destinationArg(v, "dest");
    // The library takes text as C strings, so a name with a NUL inside would be cut short there;
    // it is refused before the message is touched.
    requireNoNul(d.dest);
    // The refused value is passed as a lambda instead of finished text, which leaves it to
    // requireAccepted whether the description is built at all.
    e.changeMessage([&](Envelo& m) { requireAccepted(m.setDestination(d), "dest", [&] { return describe(d); }); });
}

py::object getReply2(PyEnvelo& e) {
    return destinationObject(e.withMessage([](Envelo& m) { return m.getReplyToDestination(); }));
}

void setReply2(PyEnvelo& e, py::handle v) {
    const Destination& d = destinationArg(v, "reply2");
    requireNoNul(d.dest);
    e.changeMessage(
        [&](Envelo& m) { requireAccepted(m.setReplyToDestination(d), "reply2", [&] { return describe(d); }); });
}

py::object getDeliveryMode(PyEnvelo& e) {
    return enumOrInt(e.withMessage([](Envelo& m) { return m.getDeliveryMode(); }));
}

void setDeliveryMode(PyEnvelo& e, py::handle v) {
    const DeliveryMode mode = deliveryModeArg(v, "delivery_mode");
    e.changeMessage([&](Envelo& m) {
        requireAccepted(m.setDeliveryMode(mode), "delivery_mode",
                        [&] { return std::to_string(static_cast<uint32_t>(mode)); });
    });
}

py::object getCos(PyEnvelo& e) {
    return py::cast(e.withMessage([](Envelo& m) { return m.getCOS(); }));
}

void setCos(PyEnvelo& e, py::handle v) {
    const std::uint32_t cos = cosArg(v, "cos");
    e.changeMessage([&](Envelo& m) { requireAccepted(m.setCOS(cos), "cos", [&] { return std::to_string(cos); }); });
}

// Spells the flag as Python does, so that a refusal shows the value as the caller wrote it.
std::string shownFlag(bool flag) { return flag ? "True" : "False"; }

py::object getElide(PyEnvelo& e) {
    return py::bool_(e.withMessage([](Envelo& m) { return m.isElidingEligible(); }));
}

void setElide(PyEnvelo& e, py::handle v) {
    const bool elide = boolArg(v, "elide");
    e.changeMessage(
        [&](Envelo& m) { requireAccepted(m.setElidingEligible(elide), "elide", [&] { return shownFlag(elide); }); });
}

py::object getIsReply(PyEnvelo& e) {
    return py::bool_(e.withMessage([](Envelo& m) { return m.isReply(); }));
}

void setIsReply(PyEnvelo& e, py::handle v) {
    const bool reply = boolArg(v, "is_reply");
    e.changeMessage(
        [&](Envelo& m) { requireAccepted(m.setAsReply(reply), "is_reply", [&] { return shownFlag(reply); }); });
}

py::object getIsRequest(PyEnvelo& e) {
    return py::bool_(e.withMessage([](Envelo& m) { return m.isRequest(); }));
}

py::object getIsP2P(PyEnvelo& e) {
    return py::bool_(e.withMessage([](Envelo& m) { return m.isP2P(); }));
}

py::object getCorrelationId(PyEnvelo& e) {
    // This getter gives plain text with no separate answer for a missing id. PyEnvelo::state()
    // asks the library directly instead, so that a copy can tell a missing id from an empty one.
    return py::cast(e.withMessage([](Envelo& m) { return m.getCorrlationId(); }));
}

void setCorrelationId(PyEnvelo& e, py::handle v) {
    const std::string id = textArg(v, "correlation_id");
    requireNoNul(id);
    e.changeMessage([&](Envelo& m) {
        requireAccepted(m.setCorrlationId(id), "correlation_id", [&] { return quotedValue(id); });
    });
}

py::object getBodySize(PyEnvelo& e) {
    return py::int_(e.withMessage([](Envelo& m) { return m.getBinaryAttachment().size; }));
}

// The body members and the user properties keep members of their own:
// body.cpp and user_properties.cpp.
void setContentType(PyEnvelo& e, py::handle v) { e.setContentType(textArg(v, "content_type")); }
// dictArg runs while the argument is being evaluated, so a value of the wrong type raises before
// setJsonBody is entered and the old body stays.
void setJson(PyEnvelo& e, py::handle v) { e.setJsonBody(dictArg(v, "json")); }
void setMsgpack(PyEnvelo& e, py::handle v) { e.setMsgpackBody(dictArg(v, "msgpack")); }
// The object is passed on unconverted, since setBinaryAttachment itself takes the bytes-like kinds
// that the property's docstring promises.
void setBody(PyEnvelo& e, py::handle v) { e.setBinaryAttachment(v); }

// content_type comes last, so that it is not replaced by a json or msgpack
// body's.
constexpr HeaderProperty kHeaderProperties[] = {
    {"dest", getDest, setDest, false,
     "The destination, a copy as a Destination; ValueError when the library refuses one."},
    {"reply2", getReply2, setReply2, false,
     "The reply-to destination, a copy as a Destination; ValueError when the library refuses one."},
    {"delivery_mode", getDeliveryMode, setDeliveryMode, false,
     "The delivery mode, a DeliveryMode (an int for a received code with no member); an int from 0 to "
     "4294967295 is taken on writing, so that a received code writes back, and ValueError when the "
     "client library refuses it."},
    {"cos", getCos, setCos, false,
     "The class of service, an int counted from 1 (1 to 3); ValueError outside 1 to 3."},
    {"elide", getElide, setElide, false,
     "Whether the message is eligible for eliding, a bool. The library's operation returns the flag "
     "alone, so a failure to read it cannot be detected: it reads as False."},
    {"is_reply", getIsReply, setIsReply, false,
     "Whether the message is a reply, a bool. The library's operation returns the flag alone, so a "
     "failure to read it cannot be detected: it reads as False."},
    {"is_request", getIsRequest, nullptr, false,
     "Read-only: the message has a reply-to destination and is not a reply."},
    {"is_p2p", getIsP2P, nullptr, false,
     "Read-only: the destination name begins with \"#P2P\" (point to point)."},
    {"correlation_id", getCorrelationId, setCorrelationId, false,
     "The correlation id that ties a reply to its request, a str (\"\" when the message has none); "
     "TypeError unless str or bytes, ValueError for a NUL character or text that is not UTF-8."},
    {"user_properties", [](PyEnvelo& e) -> py::object { return e.getUserProperties(); }, nullptr, false,
     "Read-only: the user properties as a new dict, without \"ct\" (content_type's); a field under a "
     "name that begins with \"bytes\" reads as bytes."},
    {"body", [](PyEnvelo& e) -> py::object { return e.getBinaryAttachment(); }, setBody, true,
     "The raw body, bytes (any bytes-like object on writing, copied once); "
     "OverflowError beyond 4294967295 bytes."},
    {"body_size", getBodySize, nullptr, false,
     "Read-only: the body's length in bytes, an int, read without a copy of the body."},
    {"json", [](PyEnvelo& e) -> py::object { return e.getJsonBody(); }, setJson, true,
     "The body as a JSON document, a dict (orjson; a document that is not an object is given to "
     "dict()); writing sets content_type to \"json\". DecodeError on reading a body that is not such a "
     "document, EncodeError on writing a value JSON cannot hold, the codec's error as __cause__."},
    {"msgpack", [](PyEnvelo& e) -> py::object { return e.getMsgpackBody(); }, setMsgpack, true,
     "The body as a MessagePack document, a dict (msgpack; an array or string comes back under "
     "\"content\"); writing sets content_type to \"msgpack\". DecodeError on reading a body that is not "
     "such a document; EncodeError on writing a value MessagePack cannot hold or a key that is not str or "
     "bytes, which could not be read back; the codec's error as __cause__."},
    {"content_type", [](PyEnvelo& e) -> py::object { return py::cast(e.getContentType()); }, setContentType, false,
     "The body's format, a str: the user property \"ct\", else the HTTP content type; TypeError unless "
     "str or bytes, ValueError for a NUL character or text that is not UTF-8."},
};

// "a, b and c".
std::string listed(const std::vector<const char*>& names) {
    // The separator is chosen before each name but the first. With body, json and msgpack, i = 1
    // gives ", " and i = 2, the last, gives " and ": "body, json and msgpack". One name stands
    // alone, and no names give empty text.
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
        text += names[i];
    }
    return text;
}

}  // namespace

// The span points at a table with static storage, so callers may keep it for as long as the
// program runs.
std::span<const HeaderProperty> headerProperties() { return kHeaderProperties; }

namespace {

// The keywords' rows, found in one pass (a name compared as UTF-8, no string
// made): TypeError for an unknown name or more than one body.
using GivenHeaders = std::array<PyObject*, std::size(kHeaderProperties)>;

// Each keyword's row, found by name (compared as UTF-8, no string made):
// TypeError for an unknown name or more than one body.
class HeaderSorter {
public:
    // Looks the name up twice at most: first by pointer against the interned names, which costs no
    // text comparison, then by text for a key that is equal but a different object, such as a name
    // built at run time and passed with **.
    void add(PyObject* key, PyObject* value) {
        // A keyword written in the caller's code is the interned name itself.
        const std::array<PyObject*, std::size(kHeaderProperties)>& interned = internedNames();
        // The null slots of the read-only rows cannot match, because key is a real object.
        std::size_t row = 0;
        while (row < given.size() && interned[row] != key) ++row;
        // No pointer matched, so the text search starts again from the first row. After a pointer
        // match row stays put, and the loop below stops on it at once because its text is equal.
        if (row == given.size()) row = 0;
        // Read-only rows are passed over, so is_p2p=True ends as an unexpected keyword. This is
        // also what lets applyHeaders call a row's setter without testing it for null.
        while (row < given.size() && (kHeaderProperties[row].set == nullptr ||
                                      !PyUnicode_EqualToUTF8(key, kHeaderProperties[row].name))) {
            ++row;
        }
        if (row == given.size()) {
            throw py::type_error("Envelo() got an unexpected keyword argument '" + py::str(key).cast<std::string>() +
                                 "'");
        }
        // A borrowed reference, held by the caller. Null means "not given", so a keyword passed as
        // None still counts as given and reaches its setter.
        given[row] = value;
        // The flag adds 0 or 1: json and msgpack together make 2, which sorted() refuses.
        bodies += kHeaderProperties[row].body;
    }
    // To be called after the last add. The clash of bodies is judged here and not in add, so an
    // unknown name is reported first wherever it stands. The reference points into the sorter; the
    // givenHeaders functions return by value and so copy the array before the sorter is gone.
    const GivenHeaders& sorted() const {
        if (bodies > 1) {
            std::vector<const char*> names;
            for (const HeaderProperty& p : kHeaderProperties) {
                if (p.body) names.push_back(p.name);
            }
            throw py::type_error("Envelo() takes at most one of " + listed(names));
        }
        return given;
    }

private:
    // The writable properties' names as interned strings, made once (the
    // read-only rows' stay null: no keyword names them).
    static const std::array<PyObject*, std::size(kHeaderProperties)>& internedNames() {
        // Filled on the first call; the language makes this initialization safe between threads.
        // If it throws, the static stays uninitialized and the next call tries again. The
        // references are kept for the life of the process, as the pointer comparison in add needs.
        static const std::array<PyObject*, std::size(kHeaderProperties)> names = [] {
            std::array<PyObject*, std::size(kHeaderProperties)> made{};
            for (std::size_t row = 0; row < made.size(); ++row) {
                if (kHeaderProperties[row].set != nullptr) {
                    made[row] = PyUnicode_InternFromString(kHeaderProperties[row].name);
                    if (made[row] == nullptr) throw py::error_already_set();
                }
            }
            return made;
        }();
        return names;
    }

    // The braces set each slot to null, which applyHeaders reads as "not given".
    GivenHeaders given{};
    int bodies = 0;
};

GivenHeaders givenHeaders(PyObject* headers) {
    HeaderSorter sorter;
    // PyDict_Next keeps its place in pos, which has to start at 0. The keys and values it yields
    // are borrowed, so the result is good only while the dict holds them.
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(headers, &pos, &key, &value)) sorter.add(key, value);
    return sorter.sorted();
}

// The form for a vectorcall: values[i] belongs to the i-th name in kwnames, so values must point
// at the first keyword value, past any positional arguments.
GivenHeaders givenHeaders(PyObject* const* values, PyObject* kwnames) {
    HeaderSorter sorter;
    const Py_ssize_t n = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < n; ++i) sorter.add(PyTuple_GET_ITEM(kwnames, i), values[i]);
    return sorter.sorted();
}

// The setters of the given keywords, in the table's order. The values are
// the caller's, which it holds meanwhile.
void applyHeaders(PyEnvelo& e, const GivenHeaders& given) {
    // The table's order decides, not the caller's: Envelo(content_type="x", json={}) writes the
    // json body first and the content type after it. A setter that throws ends the loop with the
    // earlier rows already written to the message.
    for (std::size_t row = 0; row < given.size(); ++row) {
        if (given[row] != nullptr) kHeaderProperties[row].set(e, given[row]);
    }
}

// The object's type name as Python's own property errors show it.
std::string_view shortTypeName(PyObject* self) {
    // Cuts at the last dot, so "envelo.Envelo" gives "Envelo" and a name without a dot is kept
    // whole. The view points into the type's own name and is valid while the type lives.
    std::string_view name = Py_TYPE(self)->tp_name;
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

// Row's getter and setter as CPython calls a getset descriptor's: the
// descriptor has checked self's type. A read-only property refuses a write,
// and every property a delete, in the words of Python's own properties.
template <std::size_t Row>
PyObject* getHeader(PyObject* self, void* /*closure*/) noexcept {
    // No exception may cross into CPython's C code, so the work runs inside served, whose first
    // argument is what CPython reads as failure. release() hands the new reference to the caller,
    // as a getter must.
    return served<PyObject*>(nullptr, [&] { return kHeaderProperties[Row].get(heldMessage(self)).release().ptr(); });
}

// Row is a template argument because CPython's setter signature has no place for it but the
// closure, which goes unused; each row thus gets functions of its own.
template <std::size_t Row>
int setHeader(PyObject* self, PyObject* value, void* /*closure*/) noexcept {
    constexpr const HeaderProperty& p = kHeaderProperties[Row];
    // CPython signals a delete with a null value. That is tested first when the wording is chosen,
    // so deleting a read-only property reports a missing deleter, as in "property 'is_p2p' of
    // 'Envelo' object has no deleter".
    if (value == nullptr || p.set == nullptr) {
        const std::string_view type = shortTypeName(self);
        PyErr_Format(PyExc_AttributeError, "property '%s' of '%.*s' object has no %s", p.name,
                     static_cast<int>(type.size()), type.data(), value == nullptr ? "deleter" : "setter");
        return -1;
    }
    return served(-1, [&] {
        p.set(heldMessage(self), value);
        return 0;
    });
}

// Expands to one entry for each table row, then an entry of nulls: CPython has no count and reads
// until it meets a null name, which is why the array is one longer than the table.
template <std::size_t... Rows>
constexpr std::array<PyGetSetDef, sizeof...(Rows) + 1> getSetsOf(std::index_sequence<Rows...>) {
    return {PyGetSetDef{kHeaderProperties[Rows].name, getHeader<Rows>, setHeader<Rows>, kHeaderProperties[Rows].doc,
                        nullptr}...,
            PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr}};
}

// Handed to the type, which reads but never changes it.
constinit std::array<PyGetSetDef, std::size(kHeaderProperties) + 1> kHeaderGetSets =
    getSetsOf(std::make_index_sequence<std::size(kHeaderProperties)>());

}  // namespace

// CPython's type slot takes a pointer to non-const and its descriptors go on pointing at the
// entries, so the array is static and not a temporary.
PyGetSetDef* headerGetSets() { return kHeaderGetSets.data(); }

void applyKeywordHeaders(PyEnvelo& e, PyObject* args, PyObject* headers) {
    if (PyTuple_GET_SIZE(args) != 0) throw py::type_error("Envelo() takes keyword arguments only");
    // CPython passes null instead of an empty dict when a call has no keywords; both leave the new
    // message as it is.
    if (headers == nullptr || PyDict_GET_SIZE(headers) == 0) return;
    applyHeaders(e, givenHeaders(headers));
}

void applyKeywordHeaders(PyEnvelo& e, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs != 0) throw py::type_error("Envelo() takes keyword arguments only");
    if (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0) return;
    // nargs is 0 by now, so args already points at the first keyword value, as givenHeaders needs.
    applyHeaders(e, givenHeaders(args, kwnames));
}

// Builds the signature from the same rows that the constructor accepts. The default is an
// ellipsis, which marks a keyword as optional without claiming a value for it. "default" is a C++
// keyword, hence py::arg.
py::object keywordSignature() {
    const py::module_ inspect = py::module_::import("inspect");
    const py::object parameter = inspect.attr("Parameter");
    py::list parameters;
    for (const HeaderProperty& p : kHeaderProperties) {
        if (p.set != nullptr) {
            parameters.append(parameter(p.name, parameter.attr("KEYWORD_ONLY"), py::arg("default") = py::ellipsis()));
        }
    }
    return inspect.attr("Signature")(parameters);
}

// The bodies, one after another in the table, are named together:
// "body/json/msgpack (at most one)".
std::string newEnveloDoc() {
    // Traced over the table: correlation_id is followed by ", " and body, then json and msgpack
    // each join with "/", and content_type closes the group first, giving "body/json/msgpack (at
    // most one), content_type".
    std::string order;
    bool inBodies = false;
    for (const HeaderProperty& p : kHeaderProperties) {
        // Skipping before inBodies is updated matters: body_size is read-only and stands between
        // body and json, and would otherwise split the group in two.
        if (p.set == nullptr) continue;
        if (inBodies && !p.body) order += " (at most one)";
        if (!order.empty()) order += inBodies && p.body ? "/" : ", ";
        order += p.name;
        inBodies = p.body;
    }
    // Closes the group when a body is the last writable row, where no later row would do it.
    if (inBodies) order += " (at most one)";
    return "Envelo(**headers): a new message; each keyword sets the property of that name, in the order " + order +
           ", with that property's errors. MemoryError when the client library cannot allocate a message.";
}
