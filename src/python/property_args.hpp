// property_args.hpp: the values the message's property setters accept.
// Each takes the Python value as given and returns the native one, or
// raises TypeError naming the property and what it accepts, e.g.
// "cos must be an int from 0 to 4294967295, not str" (ValueError for a value
// of the right type that can never be stored).
#pragma once

#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

#include "envelo.hpp"

// The Destination that v holds, not a copy: valid while v is.
const Destination& destinationArg(pybind11::handle v, const char* property);
// A member, or an int that is a code without one (as a received message
// may carry): a delivery mode from 0 to 4294967295, a destination type of 32
// bits; ValueError outside that range, TypeError for a bool, a float or a
// member of another enum.
DeliveryMode deliveryModeArg(pybind11::handle v, const char* property);
solClient_destinationType destinationTypeArg(pybind11::handle v, const char* property);
// An int (or an object with __index__) from 0 to 4294967295.
std::uint32_t uint32Arg(pybind11::handle v, const char* property);
// True, False, None (False) or a number, as pybind11 takes a bool.
bool boolArg(pybind11::handle v, const char* property);
// A str (as UTF-8), bytes or bytearray (byte for byte), so that it reads back
// as a str: ValueError for a str that UTF-8 cannot encode and for bytes that
// are not UTF-8; TypeError for anything else.
std::string textArg(pybind11::handle v, const char* property);
// A dict or a subclass of dict.
pybind11::dict dictArg(pybind11::handle v, const char* property);
