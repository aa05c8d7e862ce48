// SPDX-License-Identifier: AGPL-3.0-or-later
#include "listeners/WebAssets.h"
#include "EmbeddedWebFiles.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace orra::relay
{
// Goes by the name's ending alone, case included; any other ending is served as plain bytes.
std::string_view contentTypeOf (std::string_view name)
{
    if (name.ends_with (".html")) return "text/html; charset=utf-8";
    if (name.ends_with (".js"))   return "text/javascript; charset=utf-8";
    if (name.ends_with (".css"))  return "text/css; charset=utf-8";
    if (name.ends_with (".svg"))  return "image/svg+xml";
    return "application/octet-stream";
}

std::optional<std::string> loadAsset (std::string_view name, const std::string& webDirectory)
{
    const auto embedded = std::find_if (std::begin (embeddedWebFiles), std::end (embeddedWebFiles),
                                        [name] (const auto& file) { return file.name == name; });
    if (embedded == std::end (embeddedWebFiles))
        return std::nullopt; // unknown names are never looked up on disk

    if (webDirectory.empty())
        return std::string (embedded->body);

    // The path comes from the matched table entry, not from the requested name. Binary mode keeps
    // the bytes as they are on disk.
    std::ifstream file (webDirectory + "/" + std::string (embedded->path), std::ios::binary);
    // A file missing from the directory gives nullopt; the embedded copy does not stand in for it.
    if (! file)
        return std::nullopt;

    std::ostringstream contents;
    // An empty file sets failbit on contents, but str() still returns an empty string.
    contents << file.rdbuf();
    return contents.str();
}
} // namespace orra::relay
