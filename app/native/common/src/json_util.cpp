#include "json_util.h"

#include <cmath>
#include <vector>

#include "text.h"

namespace holvarn {

bool isSerialisable(const Json & value) {
    // Iterative, so a deeply nested value cannot exhaust the stack.
    std::vector<const Json *> pending{&value};
    while (!pending.empty()) {
        const Json * v = pending.back();
        pending.pop_back();
        switch (v->type()) {
            case Json::value_t::number_float:
                if (!std::isfinite(v->get<double>())) {
                    return false;
                }
                break;
            case Json::value_t::string:
                if (!isValidUtf8(v->get_ref<const std::string &>())) {
                    return false;
                }
                break;
            case Json::value_t::object:
                for (auto it = v->begin(); it != v->end(); ++it) {
                    if (!isValidUtf8(it.key())) {
                        return false;
                    }
                    pending.push_back(&it.value());
                }
                break;
            case Json::value_t::array:
                for (const auto & e : *v) {
                    pending.push_back(&e);
                }
                break;
            case Json::value_t::binary:
            case Json::value_t::discarded: return false;
            default: break;
        }
    }
    return true;
}

std::optional<std::string> serialise(const Json & value) {
    if (!isSerialisable(value)) {
        return std::nullopt;
    }
    try {
        return value.dump();
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

const Json * field(const Json & object, const char * key) {
    if (!object.is_object()) {
        return nullptr;
    }
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string stringField(const Json & object, const char * key, const std::string & fallback) {
    const Json * v = field(object, key);
    return v && v->is_string() ? v->get<std::string>() : fallback;
}

double numberField(const Json & object, const char * key, double fallback) {
    const Json * v = field(object, key);
    return v && v->is_number() ? v->get<double>() : fallback;
}

int64_t integerField(const Json & object, const char * key, int64_t fallback) {
    const Json * v = field(object, key);
    if (!v || !v->is_number()) {
        return fallback;
    }
    if (v->is_number_integer() && !v->is_number_unsigned()) {
        return v->get<int64_t>();
    }
    if (v->is_number_unsigned()) {
        const uint64_t u = v->get<uint64_t>();
        return u <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(u) : fallback;
    }
    const double d = v->get<double>();
    // -2^63 is exactly representable; 2^63 is the first value past the range.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
        return fallback;
    }
    return static_cast<int64_t>(d);
}

}  // namespace holvarn
