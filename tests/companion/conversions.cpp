// conversions.cpp: the container conversions called directly, as native code
// calls them, and the scratch memory they keep.
#include <cstdint>
#include <memory>

#include "attachment_map.hpp"
#include "companion.hpp"
#include "fields.hpp"
#include "library_calls.hpp"
#include "map2dict_internal.hpp"
#include "solclient_testing.h"

namespace py = pybind11;

namespace {

// sol2map and map2dict on the message's map body, into the given dict, which
// keeps what was stored when a conversion raises.
py::dict mapToDict(py::handle msg, py::object into) {
    const LoggedDiagnostics logged;
    py::dict d = into.is_none() ? py::dict() : py::cast<py::dict>(into);
    const AttachmentMap map(messageArg(msg, "map_to_dict"));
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

void registerConversions(py::module_& m) {
    m.def("map_to_dict", &mapToDict, py::arg("msg"), py::arg("into") = py::none(),
          "The dict that sol2map and map2dict make of a message's map body (into a given dict).");
    m.def("field_to_python", &fieldToPython, py::arg("field"),
          "field2dict on a record made directly from a named field tuple (a dict), field2list on an unnamed one (a list).");
    m.def("dict_to_fields", &dictToFields, py::arg("d"), py::arg("partial") = py::none(),
          "The field tuples that dict2container makes of a dict; on failure partial receives those added.");
    m.def("dict2container", &dictToEncoding, py::arg("d"),
          "The encoded map that dict2container makes of a dict, as bytes.");
    m.def("get_bytes_string", &bytesString, py::arg("d"), "getBytesString as (size, key, value).");
    m.def("pooled_scratch_bytes", &pooledScratchBytes,
          "Bytes of scratch memory this thread keeps for its next dict2container conversions.");
}
