// message_state.hpp: everything of a message that the client library's
// interface can both read and write, held in plain C++ values: what a copy
// or a pickle of an envelo.Envelo carries. Deliver-to-one (no operation reads
// it) and the HTTP content type (none writes it) are not part of it.
//
// A state is read from a message under its lock in one go (PyEnvelo::state)
// and written into a new one (PyEnvelo::fromState); in between it is the
// caller's, so no message lock is held while Python code runs on it
// (its pickle form, stateToPython and stateFromPython).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <pybind11/pybind11.h>

#include "envelo.hpp"

// One user property, of a type the interface can add.
struct UserProperty {
    std::string name;
    std::variant<std::string, std::int64_t, double, bool> value;
};

// One field of a map or stream body, of a type the interface can add: bool,
// int64, double, string, or a nested map or stream (its fields in order).
struct BodyField {
    std::optional<std::string> name;  // none in a stream
    std::int32_t type = SOLCLIENT_BOOL;
    std::variant<bool, std::int64_t, double, std::string, std::vector<BodyField>> value;
};

struct MessageState {
    std::optional<Destination> dest;    // none when the message has none
    std::optional<Destination> reply2;  // likewise
    std::uint32_t deliveryMode = Direct;
    std::uint32_t cos = 1;  // counted from 1
    bool elide = false;
    bool isReply = false;
    std::optional<std::string> correlationId;
    // Without "ct": one entry a name, the value the getter reads.
    std::vector<UserProperty> userProperties;
    std::optional<std::string> contentType;  // the user property "ct"
    enum class Body { None, Raw, Map } body = Body::None;
    std::string raw;             // Body::Raw
    std::vector<BodyField> map;  // Body::Map
};

// The user properties of a message (without "ct"), as the getter reads them;
// ValueError naming a property of a type the interface cannot add. The
// caller holds the message's lock.
void readUserPropertiesForCopy(Envelo& envelo, std::vector<UserProperty>& out);
// Adds them to the message's user-property map; ValueError with the
// library's text when it refuses one. The caller holds the message's lock.
void writeUserPropertiesForCopy(Envelo& envelo, const std::vector<UserProperty>& properties);

// The pickle format this release writes and reads.
inline constexpr int kMessageStateVersion = 1;
// The state as plain Python values (a tuple of bytes, str, int, float, bool,
// None and tuples), and back: ValueError for anything but what
// stateToPython makes.
pybind11::tuple stateToPython(const MessageState& state);
MessageState stateFromPython(pybind11::handle state);
