// to_dict_fuzzer.cpp: a received map body, as any peer may send it, exported
// to one Python dict by the module's own PyEnvelo::to_dict, in an embedded
// interpreter. The first input byte picks the route (content type "sdt",
// "bytes/json", none, or a "#LOG" destination); the rest is attached as the
// received map. Beyond "no crash" it checks what Python code will see: a
// dict whose keys are str (in name order when the map itself is returned),
// holding only the types a map or a JSON document gives, the same on a second
// export; a refused body raises only ValueError, TypeError or RuntimeError.
//
// The interpreter needs orjson: run with PYTHONPATH naming a site-packages
// that has it (scripts/fuzz.sh does), and with -detect_leaks=0 (the
// interpreter keeps caches and free lists across inputs).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include <pybind11/embed.h>

#include "fuzz_check.hpp"
#include "library_calls.hpp"
#include "map2dict.hpp"
#include "pyenvelo.hpp"
#include "solclient.h"
#include "solclient_testing.h"

namespace py = pybind11;

namespace {

// Every value is one of the types a map field or a JSON document becomes.
void checkValue(py::handle v, int depth) {
    FUZZ_CHECK(depth <= 1100, "nesting within the readers' bounds");
    PyObject* o = v.ptr();
    if (PyDict_Check(o)) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(o, &pos, &key, &value)) {
            FUZZ_CHECK(PyUnicode_Check(key), "every key is a str");
            checkValue(value, depth + 1);
        }
    } else if (PyList_Check(o)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
            checkValue(PyList_GET_ITEM(o, i), depth + 1);
        }
    } else {
        FUZZ_CHECK(PyLong_Check(o) || PyFloat_Check(o) || PyUnicode_Check(o) || PyBytes_Check(o) || o == Py_None,
                   "a value is an int, float, str, bytes or None");
    }
}

// A map returned as it is lists its keys in name order (UTF-8 bytes).
void checkNameOrder(const py::dict& d) {
    std::string previous;
    bool first = true;
    for (auto item : d) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(item.first.ptr(), &size);
        FUZZ_CHECK(utf8 != nullptr, "a key encodes as UTF-8");
        const std::string name(utf8, static_cast<size_t>(size));
        FUZZ_CHECK(first || previous < name, "keys in strictly increasing name order");
        previous = name;
        first = false;
    }
}

// Whether the body's top-level map has a name beginning with "bytes" (then
// to_dict returns the JSON document that field holds, not the map).
bool mapHasBytesName(solClient_opaqueMsg_pt message) {
    ContainerHandle map;
    const solClient_returnCode_t rc = map.open(
        [&](solClient_opaqueContainer_pt* opened) { return solClient_msg_getBinaryAttachmentMap(message, opened); });
    if (rc != SOLCLIENT_OK) return false;
    bool found = false;
    solClient_field_t field;
    const char* name = nullptr;
    while (!found && solClient_container_getNextField(map.get(), &field, sizeof field, &name) == SOLCLIENT_OK) {
        found = name != nullptr && isBytesName(name);
    }
    return found;
}

// The export as Python sees it: the dict, or null after an allowed error.
py::object exportOnce(PyEnvelo& message) {
    try {
        return message.to_dict();
    } catch (py::error_already_set& e) {
        const bool allowed = e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError) ||
                             e.matches(PyExc_RuntimeError);
        FUZZ_CHECK(allowed, e.what());
    } catch (const std::runtime_error&) {
        // pybind11's cast errors and library refusals: Python sees RuntimeError.
    }
    return py::object();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    // Started once and never finalized: the process ends with the run.
    py::initialize_interpreter();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int route = data[0] % 4;
    PyEnvelo message;
    FUZZ_CHECK(solClientTest_msg_setReceivedMapAttachment(message.ptr(), data + 1, static_cast<uint32_t>(size - 1)) ==
                   SOLCLIENT_OK,
               "a received map body is attached unchecked");
    static const char* const contentTypes[] = {"sdt", "bytes/json", "", "sdt"};
    message.setContentType(contentTypes[route]);
    if (route == 3) {
        FUZZ_CHECK(message.withMessage([](Envelo& e) {
            return e.setDestination(Destination("#LOG/fuzz", SOLCLIENT_TOPIC_DESTINATION));
        }) == SOLCLIENT_OK,
                   "a destination is set");
    }

    const py::object first = exportOnce(message);
    const py::object again = exportOnce(message);
    FUZZ_CHECK(static_cast<bool>(first) == static_cast<bool>(again), "a second export fails as the first");
    if (!first) return 0;
    FUZZ_CHECK(PyDict_Check(first.ptr()) && PyDict_Check(again.ptr()), "the export is a dict");
    const py::dict d = py::reinterpret_borrow<py::dict>(first);
    checkValue(d, 0);
    FUZZ_CHECK(py::repr(d).cast<std::string>() == py::repr(again).cast<std::string>(),
               "a second export gives the same dict");
    if (route == 3) {
        FUZZ_CHECK(d.size() == 1 && d.contains("LOG"), "a #LOG message exports its body under LOG");
    } else if (route != 1 && !mapHasBytesName(message.ptr())) {
        checkNameOrder(d);
    }
    return 0;
}
