#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orra::relay
{
struct WebAsset
{
    std::string_view name;
    std::string_view contentType;
    std::string_view body;
};

// The listener page's files, built into the binary. Only these names are ever
// served; with a web directory set, the same names are read from it instead.
std::optional<WebAsset> findEmbeddedAsset (std::string_view name);

std::optional<std::string> loadAsset (std::string_view name, const std::string& webDirectory);
std::string_view contentTypeOf (std::string_view name);
} // namespace orra::relay
