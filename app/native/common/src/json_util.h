#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace holvarn {

using Json = nlohmann::json;

// True when every string (keys included) is valid UTF-8 and every number finite.
bool isSerialisable(const Json & value);
// The compact text of a serialisable value; absent when it cannot be written as JSON.
std::optional<std::string> serialise(const Json & value);

// Field readers: a missing key, or a value of the wrong JSON type, gives the default.
const Json * field(const Json & object, const char * key);
std::string stringField(const Json & object, const char * key, const std::string & fallback);
double numberField(const Json & object, const char * key, double fallback);
// A number with an integral value that fits 64 bits; anything else gives the fallback.
int64_t integerField(const Json & object, const char * key, int64_t fallback);

}  // namespace holvarn
