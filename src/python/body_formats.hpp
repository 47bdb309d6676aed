// body_formats.hpp: the core's content-type table (content_types.hpp)
// extended for Python: how each body layout's document is encoded and
// decoded, and what to_dict and from_dict do with each layout. It drives
// to_dict, from_dict, the json and msgpack setters, the docstrings of
// to_dict and from_dict, and envelo._content_types (which a test holds the
// README's table to).
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "content_types.hpp"
#include "pyconvert.hpp"

struct BodyFormat {
    BodyLayout layout;
    // The document's serialiser (bytes within the body limit) and parser (a
    // dict); null where the layout holds no document of that kind.
    pybind11::bytes (*encode)(pybind11::dict d, const CodecContext& context);
    pybind11::dict (*decode)(pybind11::handle document, const CodecContext& context);
    // to_dict reads this layout before it applies the "#LOG" destination rule.
    bool beforeLogRule;
    // What to_dict gives and how from_dict writes d, for the docstrings and
    // the README.
    const char* toDict;
    const char* fromDict;
};

const BodyFormat& formatOf(BodyLayout layout);

std::string toDictDoc();
std::string fromDictDoc();
// The content types from_dict can encode, for its error:
// json, application/json, ..., "" or type/subtype+json.
std::string encodableContentTypes();
// envelo._content_types, the README's table row by row: (the content type
// as the README shows it, how it is matched, what to_dict gives, how
// from_dict writes, whether the "#LOG" rule applies, which body setter
// records it) for each exact name and media type of the core's table, then
// the "+json" suffix, a charset other than UTF-8 and any other content type.
pybind11::tuple contentTypesTable();
