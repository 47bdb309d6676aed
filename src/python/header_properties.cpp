// header_properties.cpp: see header_properties.hpp.
#include "header_properties.hpp"

#include <algorithm>
#include <iterator>
#include <string>

#include <pybind11/native_enum.h>

#include "property_args.hpp"

namespace py = pybind11;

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

template <typename E>
py::object memberOrInt(E code) {
    if (isMember(code)) return py::cast(code);
    return py::int_(static_cast<long long>(code));
}

}  // namespace

py::object enumOrInt(solClient_destinationType code) { return memberOrInt(code); }
py::object enumOrInt(DeliveryMode code) { return memberOrInt(code); }

// The writable properties' setters, shared by the properties and the
// keyword constructor.
void setDest(PyEnvelo& e, py::handle v) { e.setDestination(destinationArg(v, "dest")); }
void setReply2(PyEnvelo& e, py::handle v) { e.setReplyToDestination(destinationArg(v, "reply2")); }
void setDeliveryMode(PyEnvelo& e, py::handle v) { e.setDeliveryMode(deliveryModeArg(v, "delivery_mode")); }
void setCos(PyEnvelo& e, py::handle v) { e.setCOS(cosArg(v, "cos")); }
void setElide(PyEnvelo& e, py::handle v) { e.setElidingEligible(boolArg(v, "elide")); }
void setIsReply(PyEnvelo& e, py::handle v) { e.setAsReply(boolArg(v, "is_reply")); }
void setCorrelationId(PyEnvelo& e, py::handle v) { e.setCorrelationId(textArg(v, "correlation_id")); }
void setContentType(PyEnvelo& e, py::handle v) { e.setContentType(textArg(v, "content_type")); }
void setJson(PyEnvelo& e, py::handle v) { e.setJsonBody(dictArg(v, "json")); }
void setMsgpack(PyEnvelo& e, py::handle v) { e.setMsgpackBody(dictArg(v, "msgpack")); }
void setBody(PyEnvelo& e, py::handle v) { e.setBinaryAttachment(v); }

namespace {

struct Keyword {
    const char* name;
    void (*set)(PyEnvelo&, py::handle);
};

// Envelo(**headers) applies its keywords in this order; content_type comes
// last, so that it is not replaced by a json or msgpack body's.
constexpr Keyword kKeywords[] = {
    {"dest", setDest},         {"reply2", setReply2},       {"delivery_mode", setDeliveryMode},
    {"cos", setCos},           {"elide", setElide},         {"is_reply", setIsReply},
    {"correlation_id", setCorrelationId}, {"body", setBody}, {"json", setJson},
    {"msgpack", setMsgpack},   {"content_type", setContentType},
};

}  // namespace

std::unique_ptr<PyEnvelo> newEnvelo(const py::args& args, const py::kwargs& headers) {
    if (!args.empty()) throw py::type_error("Envelo() takes keyword arguments only");
    int bodies = 0;
    for (const auto item : headers) {
        const std::string name = py::str(item.first);
        const auto known = std::find_if(std::begin(kKeywords), std::end(kKeywords),
                                        [&](const Keyword& k) { return name == k.name; });
        if (known == std::end(kKeywords)) {
            throw py::type_error("Envelo() got an unexpected keyword argument '" + name + "'");
        }
        bodies += name == "body" || name == "json" || name == "msgpack";
    }
    if (bodies > 1) throw py::type_error("Envelo() takes at most one of body, json and msgpack");
    auto e = std::make_unique<PyEnvelo>();
    for (const Keyword& k : kKeywords) {
        if (headers.contains(k.name)) k.set(*e, headers[k.name]);
    }
    return e;
}

