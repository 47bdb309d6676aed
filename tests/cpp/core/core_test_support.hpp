// core_test_support.hpp: helpers shared by the core units: a spy on a few
// client-library calls, a capture of the default logger, a reader of string
// fields in a container, and deeply nested body values.
//
// Every test name of the core units contains "core" (suite names start with
// it, parameterised suites are instantiated as "core"), so that
// `ctest -R core` selects exactly these units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "solclient.h"

// Parameterised cases carry a label (letters, digits, underscores): it names
// the generated test, and the cases' PrintTo prints it.
template <typename Case>
std::string caseLabel(const testing::TestParamInfo<Case>& info) {
    return info.param.label;
}

// first, 2 first, 4 first, ... and last, the last doubling capped at last:
// the sizes a grow-and-retry tries from first up to its limit last.
inline std::vector<size_t> doubledUpTo(size_t first, size_t last) {
    std::vector<size_t> sizes;
    for (size_t size = first; size < last; size *= 2) {
        sizes.push_back(size);
    }
    sizes.push_back(last);
    return sizes;
}

// A string's bytes, NULs included, as an attachment or a document.
inline std::vector<uint8_t> bytesOf(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The test executable defines a few library entry points itself (see
// library_spy.cpp); they count and record, then forward to the library. The
// core's calls bind to them first, so tests can see exactly what the core
// asked of the library.
namespace spy {

struct Record {
    int msgFree = 0;
    std::vector<solClient_opaqueMsg_pt> freedMessages;
    int closeMapStream = 0;
    std::vector<solClient_opaqueContainer_pt> closedContainers;
    int setBinaryAttachment = 0;
    int setClassOfService = 0;
    uint32_t lastClassOfService = 0;
    std::vector<size_t> createMapSizes;
    int addString = 0;
    std::vector<uint32_t> userPropertyMapSizes;  // the sizes of the user-property maps asked to be created
};

// What was seen since the last reset().
const Record& seen();
// Forgets what was seen and cancels pending forced failures.
void reset();
// The next n string adds into a container fail with SOLCLIENT_FAIL without
// reaching the library, and the last-error information then reports subCode
// (until the next close or create).
void failNextAdds(int n, int32_t subCode);
// The same for the next n map creations.
void failNextCreates(int n, int32_t subCode);
// The library's last-error information reads as null while none is true.
void reportNoErrorInformation(bool none);
// While refuse is true, creating a user-property map for a message that has
// one fails, as a library may (until the next reset).
void refuseSecondUserPropertyMap(bool refuse);

}  // namespace spy

// Makes a ring-buffer logger the default logger while it lives, so that
// records logged through spdlog's default logger can be inspected.
class DefaultLoggerCapture {
public:
    DefaultLoggerCapture()
        : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16)),
          previous_(spdlog::default_logger()) {
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(std::move(logger));
    }
    ~DefaultLoggerCapture() { spdlog::set_default_logger(previous_); }
    DefaultLoggerCapture(const DefaultLoggerCapture&) = delete;
    DefaultLoggerCapture& operator=(const DefaultLoggerCapture&) = delete;

    std::vector<spdlog::details::log_msg_buffer> records() { return sink_->last_raw(); }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

// One field of a container as the tests compare it: name, type code and, for
// strings, the text (without its NUL).
struct FieldView {
    std::string name;
    int32_t type = -1;
    std::string text;

    bool operator==(const FieldView&) const = default;
};

inline FieldView stringField(std::string name, std::string text) {
    return FieldView{std::move(name), SOLCLIENT_STRING, std::move(text)};
}

// All fields of a container, from its first, in the library's order.
inline std::vector<FieldView> readFields(solClient_opaqueContainer_pt container) {
    std::vector<FieldView> fields;
    if (container == nullptr || solClient_container_rewind(container) != SOLCLIENT_OK) {
        return fields;
    }
    for (;;) {
        solClient_field_t field{};
        const char* name = nullptr;
        if (solClient_container_getNextField(container, &field, sizeof field, &name) != SOLCLIENT_OK) {
            break;
        }
        FieldView view;
        view.name = name != nullptr ? name : "";
        view.type = field.type;
        if (field.type == SOLCLIENT_STRING && field.value.string != nullptr) {
            view.text = field.value.string;
        }
        fields.push_back(std::move(view));
    }
    return fields;
}

// gtest prints FieldView values in failure messages.
inline void PrintTo(const FieldView& f, std::ostream* os) {
    *os << "{" << f.name << ", type " << f.type << ", " << f.text.size() << " bytes";
    if (f.text.size() <= 40) {
        *os << " \"" << f.text << "\"";
    }
    *os << "}";
}

// Far past any nesting limit: a value or document this deep must be refused
// without recursion.
constexpr size_t millionLevels = 1000000;

// `levels` arrays (objects, each under the key "a") one inside the other.
// Built from the inside out, by moving, so that a million levels take a
// million steps.
inline nlohmann::json nestedArrays(size_t levels) {
    nlohmann::json value = nlohmann::json::array();
    for (size_t i = 1; i < levels; ++i) {
        nlohmann::json outer = nlohmann::json::array();
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    return value;
}

inline nlohmann::json nestedObjects(size_t levels) {
    nlohmann::json value = nlohmann::json::object();
    for (size_t i = 1; i < levels; ++i) {
        nlohmann::json outer = nlohmann::json::object();
        outer["a"] = std::move(value);
        value = std::move(outer);
    }
    return value;
}
