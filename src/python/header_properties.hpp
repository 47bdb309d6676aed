// header_properties.hpp: the message's header properties as Python sees
// them: their setters, shared by the properties and the keyword constructor
// Envelo(**headers), and the codes read back as enum members.
#pragma once

#include <memory>

#include <pybind11/pybind11.h>

#include "pyenvelo.hpp"

// Whether a code has a member of its Python enum.
bool isMember(solClient_destinationType type);
bool isMember(DeliveryMode mode);
// A code as its enum member, or a plain int for a code with no member (a
// received message may carry one).
pybind11::object enumOrInt(solClient_destinationType code);
pybind11::object enumOrInt(DeliveryMode code);

void setDest(PyEnvelo& e, pybind11::handle v);
void setReply2(PyEnvelo& e, pybind11::handle v);
void setDeliveryMode(PyEnvelo& e, pybind11::handle v);
void setCos(PyEnvelo& e, pybind11::handle v);
void setElide(PyEnvelo& e, pybind11::handle v);
void setIsReply(PyEnvelo& e, pybind11::handle v);
void setCorrelationId(PyEnvelo& e, pybind11::handle v);
void setContentType(PyEnvelo& e, pybind11::handle v);
void setJson(PyEnvelo& e, pybind11::handle v);
void setMsgpack(PyEnvelo& e, pybind11::handle v);
void setBody(PyEnvelo& e, pybind11::handle v);

// Envelo(**headers).
std::unique_ptr<PyEnvelo> newEnvelo(const pybind11::args& args, const pybind11::kwargs& headers);
