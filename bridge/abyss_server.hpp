#pragma once

#include <xmlrpc-c/registry.hpp>

#include "bridge/xmlrpc_methods.hpp"

namespace ftbridge {

constexpr unsigned int kXmlRpcPort = 20202;

// The XML-RPC settings server: a registry holding the eight methods over one
// control-state record. The record is not owned and must outlive the server.
template <class State>
class AbyssServer {
 public:
  explicit AbyssServer(State* control) : control(control) {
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
