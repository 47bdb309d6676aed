// message_type.cpp: see message_type.hpp. The type's slots and methods; the
// header properties' descriptors come from the property table
// (header_properties.cpp), the buffer slots from body_view.cpp.
#include "message_type.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "body_formats.hpp"
#include "body_view.hpp"
#include "call_args.hpp"
#include "header_properties.hpp"
#include "message_state.hpp"
#include "property_args.hpp"
#include "python_errors.hpp"

namespace py = pybind11;

namespace {

// The type this module made, or found in the imported module; kept for the
// process, as the module keeps it.
PyTypeObject*& knownType() {
    // Null until makeMessageType or messageType assigns through the returned reference. The
    // pointer owns one reference that is never dropped, so the type outlives every caller's use.
    static PyTypeObject* type = nullptr;
    return type;
}

// The arguments are ignored: headers are applied later, by initMessage or callMessageType, and the
// latter passes null for both. tp_alloc returns zeroed memory, so live is false and weakrefs is
// null before the message is constructed.
PyObject* newMessage(PyTypeObject* type, PyObject* /*args*/, PyObject* /*headers*/) noexcept {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    try {
        new (reinterpret_cast<MessageObject*>(self)->storage) PyEnvelo();
        // Set only once the constructor has returned. If it throws, live stays false, and the
        // Py_DECREF below frees the object without destroying a message that was never built.
        reinterpret_cast<MessageObject*>(self)->live = true;
    } catch (...) {
        setPythonError();
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

void deallocMessage(PyObject* self) noexcept {
    // Read first, because the object's memory is gone after tp_free. An instance of a heap type
    // owns a reference to its type, so that reference is dropped last.
    PyTypeObject* type = Py_TYPE(self);
    auto* object = reinterpret_cast<MessageObject*>(self);
    // Clearing weak references can run their callbacks, which are Python code, so it happens while
    // the message still exists.
    if (object->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    if (object->live) heldMessage(self).~PyEnvelo();
    type->tp_free(self);
    Py_DECREF(type);
}

// Writes the headers into the message newMessage already built. Calling __init__ again therefore
// changes that same message and does not start from an empty one. The -1 is the failure result a
// tp_init slot must give.
int initMessage(PyObject* self, PyObject* args, PyObject* headers) noexcept {
    return served(-1, [&] {
        applyKeywordHeaders(heldMessage(self), args, headers);
        return 0;
    });
}

// Envelo(**headers) called through the vectorcall protocol: the message and
// its headers without the tuple and dict of a generic call. A subclass is
// made the generic way, so that its own __new__ and __init__ run.
PyObject* callMessageType(PyObject* type, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) noexcept {
    auto* cls = reinterpret_cast<PyTypeObject*>(type);
    // nargsf may carry a flag in its top bit besides the count; the macro strips it. Keyword
    // values follow the positional ones in args, with their names in kwnames.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (cls != knownType()) {
        return served<PyObject*>(nullptr, [&] { return callGenerically(type, args, nargs, kwnames); });
    }
    PyObject* self = newMessage(cls, nullptr, nullptr);
    if (self == nullptr) return nullptr;
    const int applied = served(-1, [&] {
        applyKeywordHeaders(heldMessage(self), args, nargs, kwnames);
        return 0;
    });
    // Drops the only reference, so deallocMessage destroys the message, and self becomes null: the
    // caller sees the error from the headers and no half-initialised object.
    if (applied != 0) Py_CLEAR(self);
    return self;
}

// __init__ as a method too: what a subclass's __init__ calls through super(),
// and where help() finds the keywords' docstring.
PyObject* initMethod(PyObject* self, PyObject* args, PyObject* headers) noexcept {
    if (initMessage(self, args, headers) != 0) return nullptr;
    Py_RETURN_NONE;
}

// <envelo.Envelo dest=Topic:'orders/new' content_type='json' body=27 B>
// Never raises but for a signal during the wait, for logging and
// tracebacks: a message that cannot be read (lost in a fork, refused by the
// library) shows why instead.
std::string envelopeRepr(PyEnvelo& e) {
    // Filled by one summary() call, so the destination, content type and size belong to the same
    // reading. It is optional because it is assigned inside the try and used after it.
    std::optional<PyEnvelo::Summary> read;
    try {
        read = e.summary();
    } catch (const py::error_already_set&) {
        // error_already_set derives from std::exception, so this handler has to come first;
        // otherwise a KeyboardInterrupt would end up as text in the repr.
        throw;  // a signal handler's exception (Ctrl-C) during the wait
    } catch (const std::exception& error) {
        std::string_view why = error.what();
        // Avoids naming the type twice: "envelo.Envelo: the message was in use..." gives
        // "<envelo.Envelo unusable: the message was in use...>". The view points into the
        // exception's text, so the result is copied into a string before the handler ends.
        if (why.starts_with("envelo.Envelo: ")) why.remove_prefix(std::string_view("envelo.Envelo: ").size());
        return "<envelo.Envelo unusable: " + std::string(why) + ">";
    }
    const PyEnvelo::Summary& s = *read;
    const std::string dest =
        s.dest.dest_type == SOLCLIENT_NULL_DESTINATION
            ? "None"
            : destinationTypeText(s.dest.dest_type) + ":" + py::repr(shownText(s.dest.dest)).cast<std::string>();
    return "<envelo.Envelo dest=" + dest + " content_type=" + py::repr(shownText(s.contentType)).cast<std::string>() +
           " body=" + std::to_string(s.bodySize) + " B>";
}

PyObject* reprMessage(PyObject* self) noexcept {
    // release() passes the new string's reference to the interpreter; without it the temporary
    // py::str would drop that reference on return. The other slots here hand over their results
    // the same way.
    return served<PyObject*>(nullptr, [&] { return py::str(envelopeRepr(heldMessage(self))).release().ptr(); });
}

PyObject* strMessage(PyObject* self) noexcept {
    return served<PyObject*>(nullptr, [&] { return py::str(heldMessage(self).dump()).release().ptr(); });
}

PyObject* toDict(PyObject* self, PyObject* /*unused*/) noexcept {
    return served<PyObject*>(nullptr, [&] { return heldMessage(self).to_dict().release().ptr(); });
}

PyObject* fromDict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return served<PyObject*>(nullptr, [&] {
        const auto [d, contentType] =
            boundArguments<2>("from_dict", {"d", "content_type"}, args, nargs, kwnames);
        // Both arguments are converted before from_dict is entered, so a conversion that throws
        // leaves the message as it was.
        heldMessage(self).from_dict(dictArg(d, "d"), textArg(contentType, "content_type"));
        return Py_NewRef(Py_None);
    });
}

PyObject* updateUserProperties(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return served<PyObject*>(nullptr, [&] {
        const auto [mapping] = boundArguments<1>("update_user_properties", {"mapping"}, args, nargs, kwnames);
        heldMessage(self).updateUserProperties(mapping);
        return Py_NewRef(Py_None);
    });
}

// Copies: the source is read under its lock at once, the copy built after.
PyObject* copyMessage(PyObject* self, PyObject* /*unused*/) noexcept {
    // state() returns plain values, fromState builds a second message from them, and messageObject
    // wraps it. The result is a plain envelo.Envelo even when self is an instance of a subclass,
    // since messageObject allocates messageType().
    return served<PyObject*>(nullptr,
                             [&] { return messageObject(PyEnvelo::fromState(heldMessage(self).state())).release().ptr(); });
}

PyObject* deepcopyMessage(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return served<PyObject*>(nullptr, [&] {
        // Called only to check the call's arguments; the memo itself is not needed. copy.deepcopy
        // records the returned copy in its memo on its own.
        boundArguments<1>("__deepcopy__", {"memo"}, args, nargs, kwnames);
        return messageObject(PyEnvelo::fromState(heldMessage(self).state())).release().ptr();
    });
}

PyObject* reduceMessage(PyObject* self, PyObject* /*unused*/) noexcept {
    return served<PyObject*>(nullptr, [&] {
        py::tuple state = stateToPython(heldMessage(self).state());
        // Pickle stores the function by module and name, so envelo._restore_message must stay
        // importable under that name for existing pickles to load. The version goes first among
        // its arguments, ahead of the state it describes.
        return py::make_tuple(py::module_::import("envelo").attr("_restore_message"),
                              py::make_tuple(kMessageStateVersion, state))
            .release()
            .ptr();
    });
}

constexpr const char* kClassDoc =
    "A client-library message: routing headers, and a body read and written as raw bytes, JSON or "
    "MessagePack. One message may be shared between threads. memoryview(m) is a read-only view of the "
    "body without a copy; while any view lives, every write raises BufferError.";

constexpr const char* kCopyDoc =
    "__copy__($self, /)\n--\n\n"
    "A new message with its own handle and every header the client library's interface reads and writes: "
    "dest, reply2, delivery_mode, cos, elide, is_reply, correlation_id, the user properties with their types, "
    "content_type (the user property \"ct\") and the body, raw bytes or a map with its field types. "
    "Deliver-to-one and the HTTP content type are not copied (the interface cannot read the one nor write the "
    "other). ValueError naming a user property or map field of a type the interface cannot add.";

// A method's docstring: its signature for inspect, then its text.
std::string documented(const char* signature, const std::string& text) {
    // CPython splits the text at this exact separator: for to_dict, "($self, /)" becomes
    // __text_signature__ and the rest __doc__. This works only if the signature starts with the
    // method's own name.
    return std::string(signature) + "\n--\n\n" + text;
}

// The methods, with docstrings built once from the tables they describe.
PyMethodDef* messageMethods() {
    // CPython keeps pointers to the method table and its docstrings for as long as the type lives,
    // so these strings and the table are static. The strings come first because the table takes
    // their c_str().
    static const std::string initDoc = newEnveloDoc();
    static const std::string toDictText = documented("to_dict($self, /)", toDictDoc());
    static const std::string fromDictText = documented("from_dict($self, /, d, content_type)", fromDictDoc());
    // The casts hide each function's real parameters, so the flags must match them: CPython picks
    // the calling convention from the flags alone. METH_COEXIST lets the __init__ entry replace
    // the wrapper that CPython makes for the tp_init slot; without it the wrapper, and its generic
    // docstring, would stay.
    static PyMethodDef methods[] = {
        {"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(initMethod)),
         METH_VARARGS | METH_KEYWORDS | METH_COEXIST, initDoc.c_str()},
        {"update_user_properties",
         reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(updateUserProperties)),
         METH_FASTCALL | METH_KEYWORDS,
         "update_user_properties($self, /, mapping)\n--\n\n"
         "Adds the names of a mapping (any collections.abc.Mapping) to the user properties or replaces "
         "their values: str, int, float and bool values (a bool reads back as an int), bytes only under "
         "names that begin with \"bytes\". TypeError for anything else; ValueError for any other value, a "
         "NUL, or the name \"ct\", before anything changes, and when the client library refuses a name "
         "(names new to the message written before it stay, and the error names them)."},
        {"to_dict", toDict, METH_NOARGS, toDictText.c_str()},
        {"from_dict", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fromDict)),
         METH_FASTCALL | METH_KEYWORDS, fromDictText.c_str()},
        {"__copy__", copyMessage, METH_NOARGS, kCopyDoc},
        {"__deepcopy__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(deepcopyMessage)),
         METH_FASTCALL | METH_KEYWORDS,
         "__deepcopy__($self, /, memo)\n--\n\nThe same full copy as __copy__: a message holds no Python objects."},
        {"__reduce__", reduceMessage, METH_NOARGS,
         "__reduce__($self, /)\n--\n\n"
         "Pickles as envelo._restore_message(version, state): the format version and the headers, user "
         "properties and body as plain values, no message handle."},
        {nullptr, nullptr, 0, nullptr},
    };
    return methods;
}

// PyType_FromSpec takes this special name as the offset of the weak-reference list. Without it
// messages could not be weakly referenced. It must name the field that deallocMessage clears.
PyMemberDef kMembers[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(MessageObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Envelo.__signature__: the constructor's keywords for inspect, built when
// first asked for. Building it imports inspect, which would cost every
// import of this module several times the rest of it.
struct SignatureSlot {
    // Must come first, so that a PyObject pointer can be cast to this struct and back.
    PyObject_HEAD
    PyObject* signature;  // null until first asked for
};

// The instance and owner arguments are ignored, so the class and its instances get the same cached
// object.
PyObject* getSignature(PyObject* self, PyObject*, PyObject*) {
    return served<PyObject*>(nullptr, [&] {
        auto* slot = reinterpret_cast<SignatureSlot*>(self);
        if (slot->signature == nullptr) {
            // The import lets other threads run: one of them may be first.
            py::object made = keywordSignature();
            // A thread that finds the slot filled meanwhile drops its own result at the end of the
            // scope. The first stored signature stays, so references already handed out and later
            // ones name the same object.
            if (slot->signature == nullptr) slot->signature = made.release().ptr();
        }
        return Py_NewRef(slot->signature);
    });
}

void deallocSignatureSlot(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Null when nobody asked for the signature, hence the X form.
    Py_XDECREF(reinterpret_cast<SignatureSlot*>(self)->signature);
    type->tp_free(self);
    Py_DECREF(type);
}

// A descriptor that answers getSignature, for the class and its instances.
py::object lazySignature() {
    PyType_Slot slots[] = {
        {Py_tp_descr_get, reinterpret_cast<void*>(getSignature)},
        {Py_tp_dealloc, reinterpret_cast<void*>(deallocSignatureSlot)},
        {0, nullptr},
    };
    // The flag stops Python code from creating instances. The single one is made below by
    // PyType_GenericAlloc, which does not go through tp_new.
    PyType_Spec spec = {"envelo._Signature", static_cast<int>(sizeof(SignatureSlot)), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    const auto type = py::reinterpret_steal<py::object>(PyType_FromSpec(&spec));
    if (!type) throw py::error_already_set();
    // The memory comes zeroed, so signature starts null, as getSignature expects. The instance
    // takes its own reference to the type, which keeps the type alive after the local handle goes;
    // deallocSignatureSlot returns it.
    auto slot = py::reinterpret_steal<py::object>(PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type.ptr()), 0));
    if (!slot) throw py::error_already_set();
    return slot;
}

}  // namespace

py::object makeMessageType() {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kClassDoc)},
        {Py_tp_new, reinterpret_cast<void*>(newMessage)},
        {Py_tp_init, reinterpret_cast<void*>(initMessage)},
        {Py_tp_dealloc, reinterpret_cast<void*>(deallocMessage)},
        {Py_tp_repr, reinterpret_cast<void*>(reprMessage)},
        {Py_tp_str, reinterpret_cast<void*>(strMessage)},
        {Py_tp_methods, messageMethods()},
        {Py_tp_getset, headerGetSets()},
        {Py_tp_members, kMembers},
        {Py_bf_getbuffer, reinterpret_cast<void*>(getBodyBuffer)},
        {Py_bf_releasebuffer, reinterpret_cast<void*>(releaseBodyBuffer)},
        {0, nullptr},
    };
    // The basic size covers the whole MessageObject, so the PyEnvelo sits inside the Python object
    // and needs no allocation of its own. Py_TPFLAGS_BASETYPE permits subclasses, which is why
    // callMessageType compares types.
    PyType_Spec spec = {"envelo.Envelo", static_cast<int>(sizeof(MessageObject)), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
    auto type = py::reinterpret_steal<py::object>(PyType_FromSpec(&spec));
    if (!type) throw py::error_already_set();
    type.attr("__signature__") = lazySignature();
    // Makes a direct call of the type go to callMessageType instead of through tp_new and tp_init,
    // which still serve the generic path.
    reinterpret_cast<PyTypeObject*>(type.ptr())->tp_vectorcall = callMessageType;
    // The copy adds a reference and release() leaves it with knownType, while the returned handle
    // keeps its own. From here on messageType answers without an import.
    knownType() = reinterpret_cast<PyTypeObject*>(py::object(type).release().ptr());
    return type;
}

// Imports the module only while knownType is null, then keeps the found type's reference for good.
// Throws when the import fails or the attribute is not a type.
PyTypeObject* messageType() {
    PyTypeObject*& type = knownType();
    if (type == nullptr) {
        py::object found = py::module_::import("envelo").attr("Envelo");
        if (!PyType_Check(found.ptr())) throw py::type_error("envelo.Envelo is not a type");
        type = reinterpret_cast<PyTypeObject*>(found.release().ptr());
    }
    return type;
}

// Accepts subclasses too. The returned reference points into the Python object, so the caller must
// keep that object alive while using it. The function name serves only the error text: "send" and
// None give "send() takes an envelo.Envelo, not NoneType".
PyEnvelo& messageOf(py::handle message, const char* function) {
    PyObject* object = message.ptr();
    if (object == nullptr || !PyObject_TypeCheck(object, messageType())) {
        throw py::type_error(std::string(function) + "() takes an envelo.Envelo, not " +
                             (object == nullptr ? "NULL" : Py_TYPE(object)->tp_name));
    }
    return heldMessage(object);
}

// Wraps a finished message without running __new__ or __init__. Allocation comes before the move,
// so when it fails the caller's message has not been moved from. The moved message gets a fresh,
// free lock.
py::object messageObject(PyEnvelo&& message) {
    PyTypeObject* type = messageType();
    auto self = py::reinterpret_steal<py::object>(type->tp_alloc(type, 0));
    if (!self) throw py::error_already_set();
    new (reinterpret_cast<MessageObject*>(self.ptr())->storage) PyEnvelo(std::move(message));
    // As in newMessage, set after construction: if the move threw, self would be released without
    // running the destructor.
    reinterpret_cast<MessageObject*>(self.ptr())->live = true;
    return self;
}
