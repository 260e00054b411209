#include "bridge/abyss_server.hpp"
#include "bridge/stderr_line.hpp"

#include <xmlrpc-c/server_abyss.hpp>

#include <exception>
#include <iostream>

namespace ftbridge {

void serve_registry(const xmlrpc_c::registry& registry, unsigned int port) {
  // A port already taken must not end the service: it goes on without its
  // settings server.
  try {
    xmlrpc_c::serverAbyss server(xmlrpc_c::serverAbyss::constrOpt()
                                     .portNumber(port)
                                     .registryP(&registry)
                                     .serverOwnsSignals(false)
                                     .expectSigchld(true));
    server.run();
  } catch (const std::exception& error) {
    stderr_line("XML-RPC settings server on port ", port, " stopped: ", error.what());
  }
}

}  // namespace ftbridge
