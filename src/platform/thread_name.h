// Names the calling thread for debuggers and process listings.
#pragma once

#include <string_view>

namespace platform {

// The system keeps at most 15 bytes of a name; the rest is cut off.
void name_this_thread(std::string_view name);

}  // namespace platform
