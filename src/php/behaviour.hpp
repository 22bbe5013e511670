#pragma once

#include "php/analysis.hpp"

#include <string>
#include <string_view>

namespace php {

// Every behaviour rule's detection begins with this.
constexpr std::string_view k_behaviour_prefix = "Torvelund.Heur.";

struct Finding {
  std::string name;       // the detection name, or "" when no rule matched
  std::size_t token = 0;  // where in the layer's tokens it matched
};

// The first behaviour rule that `layer` matches, or "":
// - flows: request data (the request arrays, HTTP_* headers, php://input, getallheaders()),
//   directly or through one assignment, reaching code evaluation, command execution, a
//   callback-taking function's callback, a dynamic call or a non-literal include;
// - decoded literals run as code;
// - fingerprints of shell panels, each from several features together.
// The name is empty when none matches.
Finding find_behaviour(const Layer& layer);

// The finding of the analysis as a whole rather than of one layer: an executable program
// carried encoded in the file ("EmbeddedExecutable"); "" when there is none.
Finding find_payload(const Analysis& analysis);

}  // namespace php
