// library_hooks.cpp: the client library's test hooks (solclient_testing.h).
#include <string>

#include "companion.hpp"
#include "library_calls.hpp"
#include "pyenvelo.hpp"
#include "solclient_testing.h"

namespace py = pybind11;

void registerLibraryHooks(py::module_& m) {
    m.def(
        "set_http_content_type",
        [](py::handle msg, const std::string& ct) {
            // The library takes the content type as a C string without a length, so whatever
            // follows an embedded NUL in ct does not reach it. The failure text is handed over as
            // a callable, not as a finished string.
            throwOnFailure(solClientTest_msg_setHttpContentType(messageArg(msg, "set_http_content_type").ptr(),
                                                                ct.c_str()),
                           [] { return std::string("could not set the HTTP content type"); });
        },
        py::arg("msg"), py::arg("ct"));
    m.def("fail_next_alloc", &solClientTest_failNextAlloc, "Makes this thread's next library allocation fail.");
    m.def("fail_call", &solClientTest_failCall, py::arg("n"),
          "Makes this thread's n-th library call from now fail (0 cancels).");
    // A count still above 0 after an operation means that it made fewer library calls than the n
    // given to fail_call, so the failure did not strike inside it.
    m.def("calls_to_failure", &solClientTest_callsToFailure,
          "Library calls left until the failure fail_call asked for: 0 once it happened.");
    // The comparison gives Python a bool instead of the hook's C number.
    m.def("strict_library", [] { return solClientTest_isStrict() != 0; },
          "Whether the client library loaded is its strict build (tests of its own choices skip there).");
    // Our library's own bound on container nesting, which the module does not assume.
    m.attr("library_max_nesting") = SOLCLIENT_MAX_NESTING_DEPTH;
}
