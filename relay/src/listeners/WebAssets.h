// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orra::relay
{
// The listener page's files are built into the binary, and only their names
// are ever served; with a web directory set, the same names are read from it
// instead (development).
std::optional<std::string> loadAsset (std::string_view name, const std::string& webDirectory);
std::string_view contentTypeOf (std::string_view name);
} // namespace orra::relay
