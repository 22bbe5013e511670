#pragma once

#include "config/environment.hpp"
#include "lib/exit.hpp"

#include <chrono>
#include <cstddef>

namespace service {

struct ServerSettings {
  unsigned workers = 0;     // requests served at once; 0: four per usable core, at least 4
  std::size_t queue = 256;  // connections waiting for a worker; beyond them: "busy"
  std::chrono::milliseconds request_timeout{30000};  // ClamAV's share of one request
  std::chrono::milliseconds read_timeout{5000};      // for the client's request to arrive
  std::chrono::milliseconds reload_check{2000};      // how often the engines' files are looked at
};

// The settings of `env`: its deployment's time-out, workers and queue.
ServerSettings settings_for(const config::Environment& env);

// The resident scan service (`torvelund scan-service`): the second engine loaded once and loaded
// again when its files change, serving requests on the socket of the layout until a stop signal.
// ClamAV's verdict comes from the product's clamd, to which each request's descriptor is passed.
lib::ExitStatus Serve(const config::Environment& env, const ServerSettings& settings);

}  // namespace service
