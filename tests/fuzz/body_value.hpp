// body_value.hpp: looks at a decoded body value without recursion, for the
// JSON and MessagePack body targets.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fuzz {

// Calls visit(value, level) for the value and everything inside it, depth
// first; level counts the containers around the value (the top is at 0).
inline void forEachValue(const nlohmann::json& top, const std::function<void(const nlohmann::json&, size_t)>& visit) {
    std::vector<std::pair<const nlohmann::json*, size_t>> pending{{&top, 0}};
    while (!pending.empty()) {
        const auto [value, level] = pending.back();
        pending.pop_back();
        visit(*value, level);
        if (value->is_structured()) {
            for (const auto& child : *value) {
                pending.emplace_back(&child, level + 1);
            }
        }
    }
}

// Containers open at once at the deepest point: 0 for a scalar, 1 for "[]".
inline size_t nestingOf(const nlohmann::json& top) {
    size_t deepest = 0;
    forEachValue(top, [&](const nlohmann::json& value, size_t level) {
        if (value.is_structured()) {
            deepest = std::max(deepest, level + 1);
        }
    });
    return deepest;
}

// Every string of the value: string values and object keys.
inline void forEachText(const nlohmann::json& top, const std::function<void(const std::string&)>& visit) {
    forEachValue(top, [&](const nlohmann::json& value, size_t) {
        if (value.is_string()) {
            visit(value.get_ref<const std::string&>());
        } else if (value.is_object()) {
            for (const auto& item : value.items()) {
                visit(item.key());
            }
        }
    });
}

}  // namespace fuzz
