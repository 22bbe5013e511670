#pragma once

#include "config/layout.hpp"

namespace update {

// The control panel whose interface pages this server carries.
enum class Panel { none, cpanel, directadmin };

// cPanel when its directory exists (also when DirectAdmin's exists too), else DirectAdmin when
// its directory exists, else none.
Panel detect_interface_panel(const config::Layout& layout);

}  // namespace update
