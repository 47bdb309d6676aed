// header_properties.hpp: the message's header properties as Python sees
// them. One table names each property with its getter, its setter, its
// docstring and its place among the keywords of Envelo(**headers); it drives
// the registration on envelo.Envelo, the keyword constructor and that
// constructor's docstring, so a property is added in one row.
#pragma once

#include <memory>
#include <span>
#include <string>

#include <pybind11/pybind11.h>

#include "pyenvelo.hpp"

// Plain function pointers and static text, so that the table can serve
// descriptors of any kind.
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

// Envelo(**headers): each keyword sets the property of that name, in the
// table's order; TypeError for positional arguments, an unknown name or
// more than one body.
std::unique_ptr<PyEnvelo> newEnvelo(const pybind11::args& args, const pybind11::kwargs& headers);
// Serves Envelo(**headers) through the class's own init slot, by the
// registered constructors' rules and errors without pybind11's dispatch over
// the keywords (a subclass's __init__ still reaches the registered ones), and
// gives the class an inspect.signature.
void installKeywordConstructor(pybind11::handle cls);
// Envelo(**headers)'s docstring, naming the keywords in the order they apply.
std::string newEnveloDoc();
