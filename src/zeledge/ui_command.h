// The `zeledge ui` command: the local page alone, on 127.0.0.1, until
// interrupted.
#pragma once

#include <iosfwd>
#include <string>

namespace zeledge {
namespace ui {

inline constexpr int DEFAULT_UI_PORT = 8377;

// 2 without --demo or --book, 1 when the edge cannot be opened or the port
// bound, else 0 after an interrupt.
int ui_command(bool demo, const std::string& book_path, int port, std::ostream& err);

}  // namespace ui
}  // namespace zeledge
