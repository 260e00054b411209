#include "bridge/abyss_server.hpp"
#include "bridge/stderr_line.hpp"
#include "bridge/xml_request_shape.hpp"

#include <xmlrpc-c/abyss.h>
#include <xmlrpc-c/server_abyss.h>
#include <xmlrpc-c/server_abyss.hpp>
#include <xmlrpc-c/util.h>
#include <xmlrpc-c/xml.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

// Frees the library's own error texts; exported by its utility library but
// not declared in its installed headers.
extern "C" void xmlrpc_strfree(const char* string);

namespace ftbridge {

std::string process_xmlrpc_request(const xmlrpc_c::registry& registry, const char* data,
                                   std::size_t size, const xmlrpc_c::callInfo* callInfo) {
  const XmlShape shape = check_xml_request_shape(data, size);
  std::string response;
  if (shape != XmlShape::Acceptable) {
    xmlrpc_c::xml::generateResponse(
        xmlrpc_c::rpcOutcome(xmlrpc_c::fault(std::string("Request refused: ") + describe(shape),
                                             xmlrpc_c::fault::CODE_LIMIT_EXCEEDED)),
        &response);
    return response;
  }
  registry.processCall(std::string(data, size), callInfo, &response);
  return response;
}

namespace {

// Called by the library's HTTP handler with the whole request body, which it
// has already limited to the library's request-size limit.
void process_call(xmlrpc_env* env, void* registry, const char* callXml, size_t callXmlLen,
                  TSession* session, xmlrpc_mem_block** responseXml) {
  // Nothing may be thrown back into the C library.
  try {
    const xmlrpc_c::callInfo_abyss callInfo(session);
    const std::string response = process_xmlrpc_request(
        *static_cast<const xmlrpc_c::registry*>(registry), callXml, callXmlLen, &callInfo);
    xmlrpc_mem_block* block = xmlrpc_mem_block_new(env, 0);
    if (env->fault_occurred) return;
    xmlrpc_mem_block_append(env, block, response.data(), response.size());
    if (env->fault_occurred) {
      xmlrpc_mem_block_free(block);
      return;
    }
    *responseXml = block;
  } catch (const std::exception& error) {
    xmlrpc_env_set_fault(env, XMLRPC_INTERNAL_ERROR, error.what());
  } catch (...) {
    xmlrpc_env_set_fault(env, XMLRPC_INTERNAL_ERROR, "internal error");
  }
}

// The library's texts are its own allocations.
std::string take_error(const char* error) {
  std::string text = error != nullptr ? error : "unknown error";
  if (error != nullptr) xmlrpc_strfree(error);
  return text;
}

// The global set-up's failure, empty once it succeeded.
const std::string& library_failure() {
  static std::once_flag once;
  static const std::string* failure = nullptr;
  std::call_once(once, [] {
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_server_abyss_global_init(&env);
    // Never destroyed: server threads may still read it while the process exits.
    failure = new std::string(env.fault_occurred ? env.fault_string : "");
    xmlrpc_env_clean(&env);
  });
  return *failure;
}

bool init_library(std::string& failure) {
  failure = library_failure();
  return failure.empty();
}

// The listening socket bound as the library's own ChanSwitchUnixCreate binds
// it (every IPv4 address, SO_REUSEADDR, the same failure text), but
// close-on-exec, which the library's is not. Returns -1 after setting `failure`.
int bind_listening_socket(unsigned int port, std::string& failure) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int code = errno;
    failure = "Unable to create an IPv4 socket.  socket() failed with errno " +
              std::to_string(code) + " (" + std::strerror(code) + ")";
    return -1;
  }
  const int enable = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &enable, sizeof enable);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int code = errno;
    ::close(fd);
    failure = "Unable to bind IPv4 socket to port number " + std::to_string(port) +
              ".  bind() failed with errno " + std::to_string(code) + " (" + std::strerror(code) +
              ")";
    return -1;
  }
  return fd;
}

// Builds, runs and frees one Abyss server; returns the failure text, empty
// when the server only returned.
std::string run_server(const xmlrpc_c::registry& registry, unsigned int port) {
  std::string failure;
  if (!init_library(failure)) return failure;

  // The library listens on it and leaves closing it to us.
  const int listeningFd = bind_listening_socket(port, failure);
  if (listeningFd < 0) return failure;
  const char* error = nullptr;
  TChanSwitch* listener = nullptr;
  ChanSwitchUnixCreateFd(listeningFd, &listener, &error);
  if (error != nullptr) {
    ::close(listeningFd);
    return take_error(error);
  }

  TServer server;
  ServerCreateSwitch(&server, listener, &error);
  if (error != nullptr) {
    ChanSwitchDestroy(listener);
    ::close(listeningFd);
    return take_error(error);
  }
  ServerSetMaxConn(&server, kXmlRpcMaxConnections);
  // The library takes whole seconds.
  const auto idleSeconds = static_cast<std::uint32_t>(kXmlRpcIdleTimeout.count());
  ServerSetTimeout(&server, idleSeconds);
  ServerSetKeepaliveTimeout(&server, idleSeconds);
  // The service keeps its own signal handling; child processes are reaped
  // through SIGCHLD.
  ServerUseSigchld(&server);

  xmlrpc_env env;
  xmlrpc_env_init(&env);
  xmlrpc_server_abyss_handler_parms parms{};
  parms.xml_processor = &process_call;
  parms.xml_processor_arg = const_cast<xmlrpc_c::registry*>(&registry);
  parms.xml_processor_max_stack = registry.maxStackSize();
  parms.uri_path = kXmlRpcPath;
  parms.chunk_response = false;
  xmlrpc_server_abyss_set_handler3(&env, &server, &parms, XMLRPC_AHPSIZE(chunk_response));
  if (env.fault_occurred) {
    failure = env.fault_string;
  } else {
    xmlrpc_server_abyss_set_default_handler(&server);
    ServerInit2(&server, &error);
    if (error != nullptr) {
      failure = take_error(error);
    } else {
      ServerRun(&server);
    }
  }
  xmlrpc_env_clean(&env);
  ServerFree(&server);
  ChanSwitchDestroy(listener);
  ::close(listeningFd);
  return failure;
}

}  // namespace

void init_xmlrpc_library() { static_cast<void>(library_failure()); }

void serve_registry(const xmlrpc_c::registry& registry, unsigned int port) {
  // A port already taken must not end the service: it goes on without its
  // settings server.
  std::string failure;
  try {
    failure = run_server(registry, port);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!failure.empty()) {
    stderr_line("XML-RPC settings server on port ", port, " stopped: ", failure);
  }
}

}  // namespace ftbridge
