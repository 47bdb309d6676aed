// body_formats.cpp: see body_formats.hpp.
#include "body_formats.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>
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
     "as MessagePack (msgpack; EncodeError for a key that is not str or bytes)"},
    {BodyLayout::BytesJsonMap, encodeJsonBody, decodeJsonBody, true, "the map's \"bytes\" field parsed as JSON",
     "as a map of one field holding JSON text"},
    {BodyLayout::StructuredMap, nullptr, decodeJsonBody, false,
     "the structured-data map as a dict (a \"bytes\" field, if any, parsed as JSON)", "as a structured-data map"},
    {BodyLayout::ForeignCharset, nullptr, nullptr, false, "DecodeError (only UTF-8 is read)",
     "EncodeError (only UTF-8 is written)"},
    {BodyLayout::None, nullptr, nullptr, false, "{}", "EncodeError"},
};

// Whether a media type's name is also an exact name of the table.
bool isMediaTypeExactName(std::string_view name) {
    // The names are compared as spelled in the tables. Callers use this to skip a media type
    // already listed from kContentTypes, so a name held by both tables appears once.
    return std::any_of(std::begin(kContentTypes), std::end(kContentTypes),
                       [&](const ContentType& known) { return known.name == name; });
}

// "a, b or c".
std::string alternatives(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The separator is chosen before each name but the first. Of three names, i = 1 adds ", "
        // and i = 2, the last, adds " or "; two names give "a or b", one stands alone, and an
        // empty list gives an empty text.
        if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
        text += names[i];
    }
    return text;
}

// Whether name is also one of the media types (matched without regard to
// case, whitespace and parameters).
bool isMediaType(std::string_view name) {
    // Compared here byte for byte: the caller passes the table's own spelling, so nothing is
    // folded or stripped first.
    return std::any_of(std::begin(kMediaTypes), std::end(kMediaTypes),
                       [&](const ContentType& known) { return known.name == name; });
}

// The names of layout, each in double quotes, as alternatives: the exact
// names, then the media types that are not also exact names.
std::string quotedNames(BodyLayout layout) {
    std::vector<std::string> names;
    for (const ContentType& known : kContentTypes) {
        if (known.layout == layout) names.push_back("\"" + std::string(known.name) + "\"");
    }
    for (const ContentType& known : kMediaTypes) {
        // The check covers the whole exact table, not just this layout's entries, so a name in
        // both tables is listed under the layout of its exact entry.
        if (known.layout == layout && !isMediaTypeExactName(known.name)) names.push_back("\"" + std::string(known.name) + "\"");
    }
    // The suffix rule has no table entry to loop over, so it is added by hand here, in
    // encodableContentTypes and in contentTypesTable; the three must change together.
    if (layout == BodyLayout::JsonText) names.push_back("any \"type/subtype+json\"");
    return alternatives(names);
}

// Layouts that names select: every row but None and ForeignCharset.
bool isNamed(const BodyFormat& f) { return f.layout != BodyLayout::None && f.layout != BodyLayout::ForeignCharset; }

// Fixed text shared by both docstrings, not derived from the tables: a change to which names match
// exactly must be repeated here. It has no final full stop because both users add their own.
constexpr const char* kMediaTypeRules =
    "\"\", \"sdt\" and \"bytes/json\" match exactly as written; the JSON and MessagePack names as media types, "
    "without regard to case, surrounding whitespace or parameters, but a charset other than UTF-8";

}  // namespace

// The None row ends the search for a layout without its own row, so the iterator is always valid
// to dereference; a row placed after None would not be found. The reference is to the constant
// table and stays valid. Callers must allow for null function pointers: StructuredMap has no
// encode, ForeignCharset and None have neither function.
const BodyFormat& formatOf(BodyLayout layout) {
    return *std::find_if(std::begin(kBodyFormats), std::end(kBodyFormats),
                         [&](const BodyFormat& f) { return f.layout == layout || f.layout == BodyLayout::None; });
}

std::string toDictDoc() {
    std::string readFirst;
    std::string byType;
    for (const BodyFormat& f : kBodyFormats) {
        if (!isNamed(f)) continue;
        // Only BytesJsonMap sets the flag at present; the names of further such rows would be
        // joined with " or ".
        if (f.beforeLogRule) readFirst += (readFirst.empty() ? "" : " or ") + quotedNames(f.layout);
        // Each entry ends in "; " because the charset clause below continues the same list.
        byType += quotedNames(f.layout) + ": " + f.toDict + "; ";
    }
    std::string doc = "The whole body as one dict, by destination and content type: a destination that begins with "
                      "\"#LOG\" gives {\"LOG\": body}";
    if (!readFirst.empty()) doc += " unless the content type is " + readFirst;
    // The loop skips ForeignCharset and None, which no names select, so their clauses are written
    // out here, with the outcome still taken from their rows.
    return doc + "; then by content type, " + byType + "a JSON or MessagePack content type with a charset other " +
           "than UTF-8: " + formatOf(BodyLayout::ForeignCharset).toDict + "; any other content type: " +
           formatOf(BodyLayout::None).toDict + ". " + kMediaTypeRules +
           ". DecodeError (a ValueError) when the body is not a document of its layout, the decoder's error as "
           "its __cause__.";
}

std::string fromDictDoc() {
    std::string byType;
    for (const BodyFormat& f : kBodyFormats) {
        if (!isNamed(f)) continue;
        // The separator goes before each entry but the first, unlike in toDictDoc, because a full
        // stop follows the last one.
        byType += (byType.empty() ? "" : "; ") + quotedNames(f.layout) + " " + f.fromDict;
    }
    return "Encodes d as the body in the layout content_type names and records content_type as given: " + byType +
           ". " + kMediaTypeRules +
           ". EncodeError (a ValueError and a TypeError) for another content type, a charset other than UTF-8 or "
           "a value the layout cannot hold, the encoder's error as its __cause__; a failure leaves the message as "
           "it was, but for a content type the client library refuses after the body was written (the new body "
           "stays, and the ValueError says so).";
}

// Every exact name and media type of the table has a layout from_dict writes.
std::string encodableContentTypes() {
    std::vector<std::string> names;
    for (const ContentType& known : kContentTypes) {
        // Names go into the error unquoted, except the empty one, which would otherwise be
        // invisible between two commas.
        names.push_back(known.name.empty() ? "\"\"" : std::string(known.name));
    }
    for (const ContentType& known : kMediaTypes) {
        if (!isMediaTypeExactName(known.name)) {
            names.push_back(std::string(known.name));
        }
    }
    names.push_back("type/subtype+json");
    return alternatives(names);
}

py::tuple contentTypesTable() {
    py::list rows;
    const auto row = [&](const std::string& shown, const char* matched, const BodyFormat& f,
                         const std::string& recordedBy) {
        // The flag is negated because the column tells whether the "#LOG" rule applies:
        // BytesJsonMap, read before that rule, gets False. The order of the six values is what
        // readers of the table unpack.
        rows.append(py::make_tuple(shown, matched, f.toDict, f.fromDict, !f.beforeLogRule, recordedBy));
    };
    // Compares with contentTypeOf, which setEncodedBody also uses for the name it stores, so this
    // column follows what the setters really write.
    const auto recorder = [](std::string_view name) -> std::string {
        if (name == contentTypeOf(BodyLayout::JsonText)) return "the json setter records it";
        if (name == contentTypeOf(BodyLayout::Msgpack)) return "the msgpack setter records it";
        return "neither records it";
    };
    for (const ContentType& known : kContentTypes) {
        // A name in both tables gets its single row here, described by the looser media type
        // match; the second loop then skips it.
        row("`\"" + std::string(known.name) + "\"`", isMediaType(known.name) ? "as a media type" : "exactly",
            formatOf(known.layout), recorder(known.name));
    }
    for (const ContentType& known : kMediaTypes) {
        if (isMediaTypeExactName(known.name)) continue;
        row("`\"" + std::string(known.name) + "\"`", "as a media type", formatOf(known.layout), recorder(known.name));
    }
    // The last three rows describe groups of content types, not one name, so the recorder is given
    // an empty name.
    row("`\"type/subtype+json\"`", "as a media type", formatOf(BodyLayout::JsonText), recorder({}));
    row("a JSON or MessagePack media type with a charset other than UTF-8", "as a media type",
        formatOf(BodyLayout::ForeignCharset), recorder({}));
    row("any other", "-", formatOf(BodyLayout::None), recorder({}));
    return py::tuple(rows);
}
