// What the movie writers share beyond the carried-over streams: the container's header with the
// writer's own tags, and a movie of video packets copied from chunk movies of one render (the
// join of a render split into --frames chunks), written as safely as an encoded one.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct AVFormatContext;

namespace footage {

// Sets `tags` in the container (QuickTime and MP4 keep tags of their own names only when told
// to) and writes its header; FootageError naming `path` when the muxer refuses.
void WriteHeader(AVFormatContext& format, const std::vector<std::pair<std::string, std::string>>& tags,
                 const std::string& path);

}  // namespace footage
