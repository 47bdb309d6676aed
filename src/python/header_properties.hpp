// header_properties.hpp: the message's header properties as Python sees
// them. One table names each property with its getter, its setter, its
// docstring and its place among the keywords of Envelo(**headers); it drives
// the registration on envelo.Envelo, the keyword constructor and that
// constructor's docstring, so a property is added in one row.
#pragma once

#include <span>
#include <string>

#include <pybind11/pybind11.h>

#include "pyenvelo.hpp"

// Plain function pointers and static text, so that the table can be the
// type's descriptors.
struct HeaderProperty {
    const char* name;
    pybind11::object (*get)(PyEnvelo& e);
    // Null for a read-only property. Every writable property is also a
    // keyword of Envelo(**headers).
    void (*set)(PyEnvelo& e, pybind11::handle value);
    // A body (raw, JSON or MessagePack): Envelo(**headers) takes at most one.
    bool body;
    const char* doc;
};

// The properties in the order the class lists them; Envelo(**headers)
// applies its keywords in this order too.
std::span<const HeaderProperty> headerProperties();

// Whether a code has a member of its Python enum.
bool isMember(solClient_destinationType type);
bool isMember(DeliveryMode mode);
// A code as its enum member, or a plain int for a code with no member (a
// received message may carry one).
pybind11::object enumOrInt(solClient_destinationType code);
pybind11::object enumOrInt(DeliveryMode code);

// Text as a Python str; bytes that are not UTF-8 (a received message may
// carry them) shown escaped, so that a repr never raises.
pybind11::str shownText(const std::string& text);
// A destination type's member name, or its code when it has no member.
std::string destinationTypeText(solClient_destinationType type);

// The header properties as the getset descriptors of envelo.Envelo, in the
// table's order: TypeError naming the property for a value of the wrong
// type, ValueError for a refused one, AttributeError naming a read-only
// property on a write and any property on a delete.
PyGetSetDef* headerGetSets();

// Envelo(**headers) on a new message: each keyword sets the property of that
// name, in the table's order; TypeError for positional arguments, an unknown
// name or more than one body.
void applyKeywordHeaders(PyEnvelo& e, PyObject* args, PyObject* headers);
// The same for a vectorcall: nargs positional arguments, then the values
// of the names in kwnames.
void applyKeywordHeaders(PyEnvelo& e, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// inspect.signature(Envelo): keyword-only parameters in the table's order.
pybind11::object keywordSignature();
// Envelo(**headers)'s docstring, naming the keywords in the order they apply.
std::string newEnveloDoc();
