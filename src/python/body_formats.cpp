// body_formats.cpp: see body_formats.hpp.
#include "body_formats.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include "pyconvert.hpp"

namespace py = pybind11;

namespace {

// One row a layout; the docstrings list them in this order. None comes last
// and answers for any layout without a row of its own.
constexpr BodyFormat kBodyFormats[] = {
    {BodyLayout::JsonText, encodeJsonBody, decodeJsonBody, false,
     "the body decoded as JSON (orjson; a document that is not an object is given to dict())",
     "as JSON text (orjson)"},
    {BodyLayout::Msgpack, encodeMsgpack, decodeMsgpackBody, false,
     "the body decoded as MessagePack (msgpack; an array or string comes back under \"content\")",
     "as MessagePack (msgpack; ValueError for a key that is not str or bytes)"},
    {BodyLayout::BytesJsonMap, encodeJsonBody, decodeJsonBody, true, "the map's \"bytes\" field parsed as JSON",
     "as a map of one field holding JSON text"},
    {BodyLayout::StructuredMap, nullptr, decodeJsonBody, false,
     "the structured-data map as a dict (a \"bytes\" field, if any, parsed as JSON)", "as a structured-data map"},
    {BodyLayout::None, nullptr, nullptr, false, "{}", "ValueError"},
};

// "a, b or c".
std::string alternatives(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
        text += names[i];
    }
    return text;
}

// The names of layout, each in double quotes, as alternatives.
std::string quotedNames(BodyLayout layout) {
    std::vector<std::string> names;
    for (const ContentType& known : kContentTypes) {
        if (known.layout == layout) names.push_back("\"" + std::string(known.name) + "\"");
    }
    return alternatives(names);
}

}  // namespace

const BodyFormat& formatOf(BodyLayout layout) {
    return *std::find_if(std::begin(kBodyFormats), std::end(kBodyFormats),
                         [&](const BodyFormat& f) { return f.layout == layout || f.layout == BodyLayout::None; });
}

std::string toDictDoc() {
    std::string readFirst;
    std::string byType;
    for (const BodyFormat& f : kBodyFormats) {
        if (f.layout == BodyLayout::None) continue;
        if (f.beforeLogRule) readFirst += (readFirst.empty() ? "" : " or ") + quotedNames(f.layout);
        byType += quotedNames(f.layout) + ": " + f.toDict + "; ";
    }
    std::string doc = "The whole body as one dict, by destination and content type: a destination that begins with "
                      "\"#LOG\" gives {\"LOG\": body}";
    if (!readFirst.empty()) doc += " unless the content type is " + readFirst;
    return doc + "; then by content type, " + byType + "any other content type: " +
           formatOf(BodyLayout::None).toDict + ".";
}

std::string fromDictDoc() {
    std::string byType;
    for (const BodyFormat& f : kBodyFormats) {
        if (f.layout == BodyLayout::None) continue;
        byType += (byType.empty() ? "" : "; ") + quotedNames(f.layout) + " " + f.fromDict;
    }
    return "Encodes d as the body in the layout content_type names and records it: " + byType +
           ". ValueError for another content type or a value the layout cannot hold; a failure leaves the message "
           "as it was.";
}

// Every name of the table has a layout from_dict writes.
std::string encodableContentTypes() {
    std::vector<std::string> names;
    for (const ContentType& known : kContentTypes) {
        names.push_back(known.name.empty() ? "\"\"" : std::string(known.name));
    }
    return alternatives(names);
}

py::tuple contentTypesTable() {
    py::list rows;
    const auto row = [&](py::object name, const BodyFormat& f) {
        rows.append(py::make_tuple(std::move(name), f.toDict, f.fromDict, !f.beforeLogRule));
    };
    for (const ContentType& known : kContentTypes) row(py::str(std::string(known.name)), formatOf(known.layout));
    row(py::none(), formatOf(BodyLayout::None));
    return py::tuple(rows);
}
