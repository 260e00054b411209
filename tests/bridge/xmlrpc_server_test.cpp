// The settings server as a client sees it: Python's xmlrpc.client over HTTP
// on port 20202, in a network namespace of the test's own.
#include "bridge/abyss_server.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/control_state.hpp"
#include "child_process.hpp"

namespace ftbridge {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The Python client reaches the server only through this URL, so its port must stay the same as
// kXmlRpcPort, which the raw-socket helpers below use and which the server listens on.
const std::string kUrl = "http://127.0.0.1:20202/RPC2";

// Runs the Python client with the calls, given as JSON text (Python reads
// NaN and Infinity there too), and returns its answers.
json callServerText(const std::string& text) {
  // mkstemp replaces the trailing XXXXXX in place, so afterwards `pattern` holds the real file
  // name that the command redirects from and that unlink removes; the calls reach the client
  // through its standard input from this file, so the shell never sees the JSON text.
  char pattern[] = "/tmp/ftbridge_xmlrpc_calls_XXXXXX";
  const int fd = ::mkstemp(pattern);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
  // return void.
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  // Only the client's standard output is collected, and it must be the JSON answer list, because
  // it is parsed whole at the end.
  const std::string command =
      std::string("python3 ") + FTBRIDGE_XMLRPC_CALLS + " " + kUrl + " < " + pattern;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  // pclose waits for the client and returns its wait status; anything other than 0 marks a failed
  // client run, and the collected output is printed to explain it.
  const int status = ::pclose(pipe);
  ::unlink(pattern);
  EXPECT_EQ(status, 0) << output;
  // json::parse throws if the client printed anything that is not JSON, which ends the test with
  // an uncaught-exception failure.
  return json::parse(output);
}

// Runs the Python client with `calls` and returns its answers.
json callServer(const json& calls) { return callServerText(calls.dump()); }

// Returns -1 rather than failing, so each caller decides whether a refused connection is an error.
int connectToServer() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kXmlRpcPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // 60-second limits on both directions, so a server that stops answering makes send or recv fail
  // instead of hanging the test for good.
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

// One raw HTTP POST of `body` to /RPC2; returns everything the server sent
// back until it closed. A server that closes while the body is still being
// sent answers whatever it sent before.
std::string postRaw(const std::string& body) {
  const int fd = connectToServer();
  EXPECT_GE(fd, 0);
  if (fd < 0) return "";
  // HTTP/1.0 without keep-alive, so the server closes the connection after its answer, which is
  // what ends the receive loop below; Content-Length counts only the body's bytes.
  const std::string request = "POST /RPC2 HTTP/1.0\r\nContent-Type: text/xml\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL makes a send on a connection the server already closed fail with an error
    // instead of raising SIGPIPE, which would kill the test program; the loop then stops sending
    // and still reads what the server answered.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buffer[65536];
  for (;;) {
    // Stops on 0 (the server closed) or on an error, including the 60-second receive limit.
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

std::string repeat(const std::string& piece, std::size_t times) {
  std::string text;
  // Reserves the final size up front; with `times` 0 the result is empty.
  text.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// `argument` is raw XML placed inside the single <value> of a set_title call, so callers can send
// any value type, well-formed or not.
std::string titleCall(const std::string& argument) {
  return "<?xml version=\"1.0\"?><methodCall><methodName>set_title</methodName><params><param>"
         "<value>" + argument + "</value></param></params></methodCall>";
}

// Builds `depth` nested arrays around one string; for example, depth 2 gives
// <array><data><value><array><data><value><string>x</string>.
std::string nestedArrays(std::size_t depth, bool closed) {
  std::string value = repeat("<array><data><value>", depth) + "<string>x</string>";
  if (closed) value += repeat("</value></data></array>", depth);
  // When not closed, the request is cut right after the innermost string, so the document ends
  // with every array, param and methodCall element still open.
  return closed ? titleCall(value) : titleCall(value).substr(0, titleCall(value).find(value) + value.size());
}

// Sends one call and returns its answer object, which holds "result" on success or "fault" when
// the server refuses; at(0) throws if the client returned no answers.
json call(const std::string& method, const json& params = json::array()) {
  return callServer(json::array({{{"method", method}, {"params", params}}})).at(0);
}

class XmlRpcServerTest : public testing::Test {
 protected:
  // One server for the whole program: like the service's, it is never stopped.
  static void SetUpTestSuite() {
    // Every suite deriving from this one talks to the same server.
    if (control != nullptr) return;
    // The state and server are created once and kept for the whole program; the detached thread
    // runs server_thread on `server` and nothing joins it.
    control = new ControlState();
    server = new AbyssServer<ControlState>(control);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, &server_thread<ControlState>, server), 0);
    pthread_detach(thread);
    // Polls up to 500 times at 10 ms, about 5 seconds in all, until a connection to the port
    // succeeds; each probe connection is closed at once.
    for (int i = 0; i < 500; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(kXmlRpcPort);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      if (up) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "server did not come up";
  }

  // The server is shared by every test, so each one starts from an empty title, which get_title
  // reports as "No title set (C++)", and from the filter switched on with type 1.
  void SetUp() override {
    control->set_title("");
    control->enable_filter(true, 1);
  }

  // Static, so every test in this suite and in the suites derived from it talks to the same state
  // and server.
  static ControlState* control;
  static AbyssServer<ControlState>* server;
};

ControlState* XmlRpcServerTest::control = nullptr;
AbyssServer<ControlState>* XmlRpcServerTest::server = nullptr;

TEST_F(XmlRpcServerTest, ListsItsMethodsWithSignaturesAndDefaultHelp) {
  // All four calls go through one client run, and the answers come back in the order of the calls.
  const json answers = callServer(json::array({
      {{"method", "system.listMethods"}},
      {{"method", "system.methodSignature"}, {"params", {"enable_filter"}}},
      {{"method", "system.methodSignature"}, {"params", {"set_bias"}}},
      {{"method", "system.methodHelp"}, {"params", {"get_title"}}},
  }));
  const json names = answers.at(0).at("result");
  for (const char* name : {"get_title", "set_title", "set_bias", "set_output", "get_sample_freq",
                           "configure_sensor", "enable_filter", "is_running", "system.listMethods",
                           "system.methodSignature", "system.methodHelp"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  // A signature list puts the return type first: enable_filter returns an int and takes a boolean
  // and an int.
  EXPECT_EQ(answers.at(1).at("result"), json::parse(R"([["int", "boolean", "int"]])"));
  EXPECT_EQ(answers.at(2).at("result"),
            json::parse(R"([["int", "double", "double", "double", "double", "double", "double"]])"));
  EXPECT_EQ(answers.at(3).at("result"), "No help is available for this method");
}

TEST_F(XmlRpcServerTest, TitleRoundTrip) {
  // get_title appends " (C++)" to the stored title, while set_title answers with the title exactly
  // as it was sent.
  EXPECT_EQ(call("get_title").at("result"), "No title set (C++)");
  EXPECT_EQ(call("set_title", {"Morvandel"}).at("result"), "Morvandel");
  EXPECT_EQ(call("get_title").at("result"), "Morvandel (C++)");
}

TEST_F(XmlRpcServerTest, FilterTypeOutsideTheTableSwitchesOnAndKeepsTheCutoff) {
  // Type 3 sets the cutoff to 25; type 5 then switches the filter on but leaves that cutoff as it
  // is.
  control->enable_filter(false, 3);
  // The answer follows the filter's new state: 1 when switched on, 0 when switched off.
  EXPECT_EQ(call("enable_filter", {true, 5}).at("result"), 1);
  EXPECT_EQ(control->filter_enabled.load(), 1);
  EXPECT_EQ(control->cutoff_frequency.load(), 25.0);
  EXPECT_EQ(call("enable_filter", {false, 2}).at("result"), 0);
  EXPECT_EQ(control->cutoff_frequency.load(), 40.0);
  EXPECT_EQ(control->filter_enabled.load(), 0);
}

struct RefusedCall {
  const char* name;
  const char* method;
  // The parameters as a JSON array, which the Python client sends as XML-RPC params; a JSON
  // integer such as 3 goes out as an int, not a double.
  json params;
};

class XmlRpcRefusedTest : public XmlRpcServerTest,
                          public testing::WithParamInterface<RefusedCall> {};

TEST_P(XmlRpcRefusedTest, WrongParametersGetAFaultAndChangeNothing) {
  // Known values are set first, so any change made by the refused call shows up in the checks
  // below.
  control->set_bias({7, 7, 7, 7, 7, 7});
  control->set_title("kept");
  const std::uint8_t printBefore = control->print_request.load();
  const json answer = call(GetParam().method, GetParam().params);
  EXPECT_TRUE(answer.contains("fault")) << answer.dump();
  EXPECT_EQ(control->bias_values(), (Vector6{7, 7, 7, 7, 7, 7}));
  // set_bias leaves bias_mode at 1 and output_mode at 0 (compare OutputAndBiasSetTheModes), so
  // these two values are expected unchanged.
  EXPECT_EQ(control->bias_mode.load(), 1);
  EXPECT_EQ(control->output_mode.load(), 0);
  EXPECT_EQ(control->print_request.load(), printBefore);
  EXPECT_EQ(control->get_title(), "kept (C++)");
  EXPECT_EQ(control->configuring.load(), 0);
}

// Each case breaks the signature in one way: a wrong count, an int where a double is expected, a
// wrong type, an extra or swapped argument, a parameter to a getter, or a method name that does
// not exist.
INSTANTIATE_TEST_SUITE_P(
    Calls, XmlRpcRefusedTest,
    testing::Values(
        RefusedCall{"FiveDoubles", "set_bias", json::parse("[1.0, 2.0, 3.0, 4.0, 5.0]")},
        RefusedCall{"IntAmongDoubles", "set_bias", json::parse("[1.0, 2.0, 3, 4.0, 5.0, 6.0]")},
        RefusedCall{"SevenDoubles", "set_output",
                    json::parse("[1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0]")},
        RefusedCall{"TitleNotAString", "set_title", json::parse("[3]")},
        RefusedCall{"TitleExtra", "set_title", json::parse(R"(["a", "b"])")},
        RefusedCall{"ConfigureWithInt", "configure_sensor", json::parse("[250]")},
        RefusedCall{"FilterSwapped", "enable_filter", json::parse("[1, true]")},
        RefusedCall{"GetterWithParameter", "get_title", json::parse("[1]")},
        RefusedCall{"UnknownMethod", "set_everything", json::parse("[]")}),
    [](const testing::TestParamInfo<RefusedCall>& info) { return std::string(info.param.name); });

TEST_F(XmlRpcServerTest, OutputAndBiasSetTheModes) {
  // set_output switches output mode on and sets print_request to 1.
  EXPECT_EQ(call("set_output", json::parse("[1.0, 2.0, 3.0, 4.0, 5.0, 6.5]")).at("result"), 0);
  EXPECT_EQ(control->output_mode.load(), 1);
  EXPECT_EQ(control->print_request.load(), 1);
  EXPECT_EQ(control->desired_output_values(), (Vector6{1, 2, 3, 4, 5, 6.5}));
  // Values as large as 1e300 are still finite and are accepted; set_bias then clears output mode
  // again.
  EXPECT_EQ(call("set_bias", json::parse("[-1.0, 0.0, 0.0, 0.0, 0.0, 1e300]")).at("result"), 0);
  EXPECT_EQ(control->bias_values(), (Vector6{-1, 0, 0, 0, 0, 1e300}));
  EXPECT_EQ(control->bias_mode.load(), 1);
  EXPECT_EQ(control->output_mode.load(), 0);
}

// configure_sensor answers only after the loop has served the request, while
// other connections are served meanwhile.
TEST_F(XmlRpcServerTest, ConfigureSensorAnswersAfterTheRebuild) {
  EXPECT_EQ(call("get_sample_freq").at("result"), 500.0);
  EXPECT_EQ(call("is_running").at("result"), false);
  // The call runs on its own thread because it blocks; configuring turning nonzero shows that the
  // server has taken the request and is waiting.
  auto pending = std::async(std::launch::async, [] { return call("configure_sensor", {250.0}); });
  while (control->configuring.load() == 0) std::this_thread::sleep_for(1ms);
  // Still no answer after 300 ms, while the next line shows another connection being served in the
  // meantime.
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(call("get_title").at("result"), "No title set (C++)");
  EXPECT_EQ(control->app_submode.load(), 6);
  // The test plays the loop's part here: marking the sensor as running and clearing configuring
  // releases the waiting call, which then answers 0.
  control->running.store(1);
  control->configuring.store(0);
  EXPECT_EQ(pending.get().at("result"), 0);
  EXPECT_EQ(call("get_sample_freq").at("result"), 250.0);
  EXPECT_EQ(call("is_running").at("result"), true);
}

// Requests of any shape get a fault or an HTTP error, and the server goes on
// answering. The library would build, and free recursively, a tree as deep
// as the request.
struct HostileCase {
  const char* name;
  std::string body;
  // An empty `expected` always matches, because std::string::find of "" returns 0, never npos;
  // such cases only check that the server goes on serving.
  const char* expected;  // text in the answer; empty: any answer or none
};

class XmlRpcHostileTest : public XmlRpcServerTest,
                          public testing::WithParamInterface<HostileCase> {};

TEST_P(XmlRpcHostileTest, IsRefusedAndTheServerGoesOn) {
  control->set_title("kept");
  // Sent raw through postRaw, since these bodies are not calls the Python client could make.
  const std::string answer = postRaw(GetParam().body);
  EXPECT_NE(answer.find(GetParam().expected), std::string::npos) << answer.substr(0, 2000);
  // An unchanged title shows the hostile body never reached set_title.
  EXPECT_EQ(control->get_title(), "kept (C++)");
  // A fresh connection with a plain call proves the server is still serving after the hostile
  // request.
  const std::string next = postRaw(
      "<?xml version=\"1.0\"?><methodCall><methodName>get_title</methodName></methodCall>");
  EXPECT_NE(next.find("kept (C++)"), std::string::npos) << next;
}

// Sizes follow from the pieces: 25000 × 20-byte openers is 500,000 bytes, 170000 × "<a>" is
// 510,000, 20000 × 25-byte values is 500,000, all below 512 KB (524,288 bytes), while 600 × 1024 =
// 614,400 is above it.
INSTANTIATE_TEST_SUITE_P(
    Requests, XmlRpcHostileTest,
    testing::Values(
        HostileCase{"NineHundredNestedArrays", nestedArrays(900, true), "<name>faultCode</name>"},
        HostileCase{"FiveThousandNestedArrays", nestedArrays(5000, true), "<name>faultCode</name>"},
        // About 500 KB, just under the library's request-size limit.
        HostileCase{"TwentyFiveThousandNestedArraysNeverClosed", nestedArrays(25000, false),
                    "<name>faultCode</name>"},
        HostileCase{"OneHundredSeventyThousandBareElements", repeat("<a>", 170000),
                    "<name>faultCode</name>"},
        HostileCase{"DeepStructs",
                    titleCall(repeat("<struct><member><name>m</name><value>", 3000)),
                    "<name>faultCode</name>"},
        HostileCase{"WideArray",
                    titleCall("<array><data>" + repeat("<value><i4>1</i4></value>", 20000) +
                              "</data></array>"),
                    "<name>faultCode</name>"},
        HostileCase{"EntityExpansion",
                    "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY a \"<array><data><value>\">]>" +
                        titleCall(repeat("&a;", 5000)),
                    "<name>faultCode</name>"},
        HostileCase{"NotXml", std::string(1000, '\xff'), "<name>faultCode</name>"},
        HostileCase{"Empty", "", ""},
        // Above the library's 512 KB request limit: an HTTP error, or the
        // connection closed while the body is still arriving.
        HostileCase{"OversizedBody", titleCall("<string>" + std::string(600 * 1024, 'x') +
                                               "</string>"),
                    ""}),
    [](const testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

TEST_F(XmlRpcServerTest, LargeTitleWithinTheRequestLimitIsKept) {
  // 400 × 1024 = 409,600 bytes, which together with the XML around it stays below the 512 KB
  // request limit.
  const std::string title(400 * 1024, 't');
  const std::string answer = postRaw(titleCall("<string>" + title + "</string>"));
  EXPECT_EQ(answer.find("faultCode"), std::string::npos) << answer.substr(0, 500);
  // The title must come back whole, with " (C++)" appended.
  EXPECT_EQ(control->get_title(), title + " (C++)");
}

TEST_F(XmlRpcServerTest, BiasAndOutputRefuseValuesThatAreNotFinite) {
  control->set_output({1, 1, 1, 1, 1, 1});
  control->set_bias({7, 7, 7, 7, 7, 7});
  // Written as raw text because nlohmann::json dumps NaN and infinities as null; the Python client
  // reads NaN and Infinity as floats.
  const json answers = callServerText(R"([
      {"method": "set_bias", "params": [NaN, 0.0, 0.0, 0.0, 0.0, 0.0]},
      {"method": "set_bias", "params": [0.0, 0.0, 0.0, 0.0, 0.0, Infinity]},
      {"method": "set_output", "params": [0.0, -Infinity, 0.0, 0.0, 0.0, 0.0]},
      {"method": "set_output", "params": [0.0, 0.0, 0.0, NaN, 0.0, 0.0]}])");
  for (const json& answer : answers) EXPECT_TRUE(answer.contains("fault")) << answer.dump();
  // Raw XML doubles in spellings that a number parser might accept as non-finite; each one must
  // get a fault.
  for (const char* text : {"nan", "NaN", "inf", "-Infinity"}) {
    const std::string answer = postRaw(
        std::string("<?xml version=\"1.0\"?><methodCall><methodName>set_output</methodName>"
                    "<params>") +
        repeat("<param><value><double>0.5</double></value></param>", 5) +
        "<param><value><double>" + text + "</double></value></param></params></methodCall>");
    EXPECT_NE(answer.find("faultCode"), std::string::npos) << text << ": " << answer;
  }
  // None of the refused calls changed the stored values or the modes set just before them.
  EXPECT_EQ(control->bias_values(), (Vector6{7, 7, 7, 7, 7, 7}));
  EXPECT_EQ(control->desired_output_values(), (Vector6{1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(control->bias_mode.load(), 1);
  EXPECT_EQ(control->output_mode.load(), 0);
  // The largest finite values are still settings.
  EXPECT_EQ(call("set_output", json::parse("[1.7e308, -1.7e308, 0.0, 0.0, 0.0, 0.0]")).at("result"),
            0);
}

// Idle connections do not lock a client out: the call is answered while they
// are all still open, long before the server would drop them. They are
// dropped in the end.
TEST_F(XmlRpcServerTest, TwentyIdleConnectionsLeaveTheSettingsAnswering) {
  // Twenty connections that never send a request.
  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) {
    const int fd = connectToServer();
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // Gives the server time to accept the idle connections before the real call is made.
  std::this_thread::sleep_for(200ms);
  const std::string answer =
      postRaw("<?xml version=\"1.0\"?><methodCall><methodName>get_title</methodName>"
              "<params/></methodCall>");
  EXPECT_NE(answer.find("No title set (C++)"), std::string::npos) << answer;
  for (int fd : idle) {
    char byte;
    // A non-blocking recv that fails with EAGAIN or EWOULDBLOCK means the connection is still open
    // with nothing to read; a return of 0 would mean the server had closed it.
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    EXPECT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        << "an idle connection was closed before the call was answered";
  }
  for (int fd : idle) {
    char byte;
    // A blocking recv returns 0 once the server closes the connection; the 60-second receive limit
    // set in connectToServer bounds the wait.
    EXPECT_LE(::recv(fd, &byte, 1, 0), 0) << "the server keeps an idle connection for good";
    ::close(fd);
  }
}

// The descriptor of the socket that listens on `port` on every address, as
// "socket:[inode]", from the namespace's TCP table; empty if none listens.
std::string listeningSocket(unsigned int port) {
  // This table lists the IPv4 TCP sockets of the process's network namespace, one per line after a
  // heading line.
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  char wanted[32];
  // Local addresses are hex "address:port"; an all-zero address means every address, and the port
  // is four uppercase hex digits, so 20202 becomes "00000000:4EEA".
  std::snprintf(wanted, sizeof wanted, "00000000:%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // Columns are read in table order; the inode is the tenth field.
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    // "0A" is the kernel's code for the LISTEN state; the "socket:[inode]" form matches what
    // descriptor links under /proc show for a socket.
    if (local == wanted && state == "0A") return "socket:[" + inode + "]";
  }
  return {};
}

// A child that the program starts does not keep the settings server's port.
TEST_F(XmlRpcServerTest, ChildProcessDoesNotHoldTheListeningSocket) {
  const std::string listening = listeningSocket(kXmlRpcPort);
  ASSERT_FALSE(listening.empty());
  std::map<int, std::string> ours;
  // Keeps only this process's descriptors that point to the listening socket.
  for (const auto& [number, target] : child_process::ownDescriptorTargets()) {
    if (target == listening) ours[number] = target;
  }
  // Exactly one descriptor here must hold it, so the check below tests the real socket.
  ASSERT_EQ(ours.size(), 1u);
  child_process::SleepingChild child;
  ASSERT_TRUE(child.started()) << std::strerror(child.spawnError());
  // An empty result means the child holds none of the descriptors found above, so the port is not
  // kept open by the child.
  EXPECT_TRUE(child_process::sharedWith(child.pid(), ours).empty());
}

TEST_F(XmlRpcServerTest, PortInUseIsReportedAndReturns) {
  testing::internal::CaptureStderr();
  // The port is already taken by the suite's server, so this call must write its message to
  // standard error and return rather than serve.
  serve_registry(server->registry, kXmlRpcPort);
  const std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_NE(messages.find("XML-RPC settings server on port 20202 stopped: "), std::string::npos)
      << messages;
}

}  // namespace
}  // namespace ftbridge
