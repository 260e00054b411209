#pragma once

#include <xmlrpc-c/registry.hpp>

#include <chrono>
#include <cstddef>
#include <string>

#include "bridge/xmlrpc_methods.hpp"

namespace ftbridge {

constexpr unsigned int kXmlRpcPort = 20202;
constexpr const char* kXmlRpcPath = "/RPC2";
// Connections served at once. Above this the server takes no new connection
// until one ends, so it is well above the handful of idle or slow clients a
// network can throw at it; each connection can make the service hold at most
// about one request body (the library's 512 KB limit) and what it parses into.
constexpr unsigned int kXmlRpcMaxConnections = 24;
// How long a connection may sit without sending a whole request (and between
// requests on a kept-alive connection) before the server drops it.
constexpr std::chrono::seconds kXmlRpcIdleTimeout{5};

// Sets up the XML-RPC library's global state once per process; a failure is
// kept and reported by the server when it starts. The server's constructor
// calls it, before any server thread exists: the library's own exit-time
// teardown then only drops a reference, and cannot race a server thread that
// is still setting the library up (that race aborts the process).
void init_xmlrpc_library();

// The XML-RPC settings server: a registry holding the eight methods over one
// control-state record. The record is not owned and must outlive the server.
template <class State>
class AbyssServer {
 public:
  explicit AbyssServer(State* control) : control(control) {
    init_xmlrpc_library();
    add<GetTitle<State>>("get_title");
    add<SetTitle<State>>("set_title");
    add<SetBias<State>>("set_bias");
    add<SetOutput<State>>("set_output");
    add<GetSampleFreq<State>>("get_sample_freq");
    add<ConfigureSensor<State>>("configure_sensor");
    add<EnableFilter<State>>("enable_filter");
    add<GetIsRunning<State>>("is_running");
  }
  virtual ~AbyssServer() = default;
  AbyssServer(const AbyssServer&) = delete;
  AbyssServer& operator=(const AbyssServer&) = delete;

  State* control;  // not owned
  xmlrpc_c::registry registry;

 private:
  template <class Method>
  void add(const char* name) {
    registry.addMethod(name, xmlrpc_c::methodPtr(new Method(control)));
  }
};

// The answer to one raw XML-RPC request: a request whose shape the XML
// library cannot be trusted with gets a fault without being parsed; any other
// goes to the registry.
std::string process_xmlrpc_request(const xmlrpc_c::registry& registry, const char* data,
                                   std::size_t size, const xmlrpc_c::callInfo* callInfo = nullptr);

// Serves the registry over HTTP on `port` at "/RPC2" until the process ends;
// the service keeps its own signal handling. Returns only when the server
// cannot be set up or stops with an error, after a line on standard error.
void serve_registry(const xmlrpc_c::registry& registry, unsigned int port);

// POSIX thread body: serves `server` (an AbyssServer<State>*) on port 20202.
template <class State>
void* server_thread(void* server) {
  serve_registry(static_cast<AbyssServer<State>*>(server)->registry, kXmlRpcPort);
  return nullptr;
}

}  // namespace ftbridge
