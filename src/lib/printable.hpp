#pragma once

#include <string>
#include <string_view>

namespace lib {

// `text` as it may reach a terminal or a log: file names are chosen by hosting accounts, and a
// name holding escape sequences would otherwise rewrite the administrator's screen. C0 controls
// and DEL are shown as "\xNN", the C1 controls U+0080 to U+009F as "\u00NN", and each byte of an
// invalid UTF-8 sequence as "\xNN"; everything else, valid UTF-8 included, is kept as it is.
std::string printable(std::string_view text);

}  // namespace lib
