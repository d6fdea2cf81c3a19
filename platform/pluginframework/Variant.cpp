/*
 * Implements Variant's accessors for its shared-pointer kinds, its bool and string conversions,
 * and the framework's text-to-bool rule.
 */
#include "Variant.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace FB
{
JSObjectPtr Variant::asObject() const
{
    const auto* p = std::get_if<JSObjectPtr>(&m_value);
    return p ? *p : nullptr;
}

const VariantList* Variant::asList() const
{
    // The raw pointer refers into storage the Variant shares; it stays valid while this Variant or
    // a copy of it holds the list.
    const auto* p = std::get_if<std::shared_ptr<VariantList>>(&m_value);
    return p ? p->get() : nullptr;
}

const VariantMap* Variant::asMap() const
{
    const auto* p = std::get_if<std::shared_ptr<VariantMap>>(&m_value);
    return p ? p->get() : nullptr;
}

std::optional<bool> stringToBool(const std::string& text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Matching is exact after lowering, so " yes" with a space or "2" gives no result.
    for (const char* yes : {"true", "yes", "on", "1"})
        if (lower == yes)
            return true;
    for (const char* no : {"false", "no", "off", "0"})
        if (lower == no)
            return false;
    return std::nullopt;
}

std::optional<bool> Variant::toBool() const
{
    if (const bool* b = asBool())
        return *b;
    if (const int32_t* i = asInt())
        return *i != 0;
    // NaN counts as false, although it compares unequal to zero.
    if (const double* d = asDouble())
        return *d != 0.0 && !std::isnan(*d);
    // Void, Null, object, list and map values fall through to no result.
    if (const std::string* s = asString())
        return stringToBool(*s);
    return std::nullopt;
}

std::optional<std::string> Variant::toString() const
{
    if (const std::string* s = asString())
        return *s;
    if (const bool* b = asBool())
        return std::string(*b ? "true" : "false");
    if (const int32_t* i = asInt())
        return std::to_string(*i);
    if (const double* d = asDouble()) {
        // Whole numbers below 1e15 in size print without a fraction (3.0 gives "3"); others go
        // through std::to_string, which prints six decimals (2.5 gives "2.500000"). NaN fails the
        // floor test and infinity the size test.
        if (std::floor(*d) == *d && std::fabs(*d) < 1e15)
            return std::to_string(static_cast<long long>(*d));
        return std::to_string(*d);
    }
    return std::nullopt;
}

} // namespace FB
