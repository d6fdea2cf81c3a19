#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace FB
{
class JSObject;
using JSObjectPtr = std::shared_ptr<JSObject>;

class Variant;
using VariantList = std::vector<Variant>;
// An ordered list of named values: becomes a plain script object with these properties.
using VariantMap = std::vector<std::pair<std::string, Variant>>;

struct Null
{
};

// A value passed between page scripts and the plug-in.
class Variant
{
public:
    Variant() = default;
    Variant(Null) : m_value(Null{}) {}
    Variant(bool v) : m_value(v) {}
    Variant(int v) : m_value(static_cast<int32_t>(v)) {}
    Variant(double v) : m_value(v) {}
    Variant(const char* v) : m_value(std::string(v)) {}
    Variant(std::string v) : m_value(std::move(v)) {}
    Variant(JSObjectPtr v) : m_value(std::move(v)) {}
    Variant(VariantList v) : m_value(std::make_shared<VariantList>(std::move(v))) {}
    Variant(VariantMap v) : m_value(std::make_shared<VariantMap>(std::move(v))) {}

    bool isVoid() const { return m_value.index() == 0; }
    bool isNull() const { return std::holds_alternative<Null>(m_value); }
    const bool* asBool() const { return std::get_if<bool>(&m_value); }
    const int32_t* asInt() const { return std::get_if<int32_t>(&m_value); }
    const double* asDouble() const { return std::get_if<double>(&m_value); }
    const std::string* asString() const { return std::get_if<std::string>(&m_value); }
    JSObjectPtr asObject() const;
    const VariantList* asList() const;
    const VariantMap* asMap() const;

    // Conversions as the framework makes them for parameters and arguments; nothing when
    // the value does not convert.
    std::optional<bool> toBool() const;
    std::optional<std::string> toString() const;

private:
    std::variant<std::monostate, Null, bool, int32_t, double, std::string, JSObjectPtr,
                 std::shared_ptr<VariantList>, std::shared_ptr<VariantMap>>
        m_value;
};

// The string-to-bool rule of the framework: case-insensitive "true", "yes", "on", "1"
// are true; "false", "no", "off", "0" are false; any other text does not convert.
std::optional<bool> stringToBool(const std::string& text);

} // namespace FB
