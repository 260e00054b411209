#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

// write_all and read_all belong to the client: the data package goes out
// through write_all.
#include "bridge/descriptor_io.hpp"

// Client side of the controller's RTDE interface: input recipe set-up and
// data packages on an already connected, blocking stream socket. Shared by
// both services.
namespace ftbridge {

constexpr const char* kRtdeHost = "127.0.0.1";
constexpr const char* kRtdePort = "30004";
constexpr const char* kRtdeVariables = "external_force_torque";
// The recipe set-up gives up once a refusal comes more than this after the
// first attempt, on the steady clock, which a step of the wall clock leaves
// alone.
constexpr std::chrono::seconds kRtdeSetupLimit{20};
constexpr std::chrono::seconds kRtdeSetupPause{1};
// How often a wait on the controller looks at the interrupt check.
constexpr std::chrono::milliseconds kRtdeInterruptPoll{10};
// How long one set-up attempt waits for the controller to take its request
// and answer it. A controller on the same host answers within milliseconds;
// one that has not answered by then counts as not having set up, and the
// set-up limit above still ends the retries.
constexpr std::chrono::seconds kRtdeSetupReplyTimeout{2};
// How long the connection to the controller may take. On the same host it is
// made at once or refused; a server that listens but no longer accepts lets
// the kernel retry for about two minutes, past the set-up limit above.
constexpr std::chrono::seconds kRtdeConnectTimeout{2};

constexpr std::uint8_t kRtdeSetupInputs = 'I';
constexpr std::uint8_t kRtdeTextMessage = 'M';
constexpr std::uint8_t kRtdeDataPackage = 'U';

// The socket's send buffer. The kernel's own tuning grows it to megabytes,
// minutes of packages at 500 Hz that a stalled controller would read stale
// once it reads again; this keeps about a second (the kernel doubles it for
// its bookkeeping), so a stall shows, and packages are dropped, at once.
constexpr int kRtdeSendBufferBytes = 16 * 1024;

constexpr std::size_t kRtdeHeaderSize = 3;
constexpr std::size_t kRtdeDataPackageSize = 52;
// One buffer holds the set-up request and later the reply's payload with a
// terminator after it.
constexpr std::size_t kRtdePackageBufferSize = 200;
constexpr std::size_t kRtdeMaxVariableText = kRtdePackageBufferSize - kRtdeHeaderSize;
constexpr std::size_t kRtdeMaxReplyPayload = kRtdePackageBufferSize - 1;

#pragma pack(push, 1)
struct HEADER {
  std::uint16_t size;  // big-endian on the wire, header included
  std::uint8_t type;
};
#pragma pack(pop)
static_assert(sizeof(HEADER) == kRtdeHeaderSize, "RTDE header is 3 bytes");

void rtde_make_header(HEADER* header, std::uint16_t size, std::uint8_t type);

// What a set-up reply says, decoded from the bytes received so far. Pure: no
// descriptor, no output, so it can be fed any bytes.
struct RtdeSetupReply {
  // Enough bytes have arrived to decide; until then `needed` says how many
  // the decision takes in all.
  bool complete = false;
  std::size_t needed = kRtdeHeaderSize;
  // Bytes the whole reply takes on the stream once its header is known; more
  // than `needed` for a payload beyond the package buffer, which is thrown
  // away unread so that the stream stays in step.
  std::size_t wireSize = 0;
  bool accepted = false;
  std::uint8_t recipeId = 0;  // 0 unless accepted
  // The lines the client writes for this reply, each ended by a newline.
  std::string lines;
};

// Decodes the reply that starts at `bytes`; reads at most `needed` of them.
RtdeSetupReply rtde_decode_setup_reply(const std::uint8_t* bytes, std::size_t count);

// The line for a reply that ended after `received` of its bytes: "Reading
// HEADER.size failed!", "Reading HEADER.type failed!" or "Reading PAYLOAD
// failed!".
const char* rtde_reply_unreadable_line(std::size_t received);

enum class RtdeSetupStatus {
  Accepted,
  NotSetUp,     // refused, a text message, another type, an invalid size or no answer in time
  Unreadable,   // the reply could not be read; its line has been written
  Interrupted,  // `interrupted` asked to stop waiting
};

// Polled while a set-up waits on the controller; true gives the wait up.
using RtdeInterruptCheck = std::function<bool()>;

// The line an attempt writes when the controller has not answered in time.
std::string rtde_no_answer_line(std::chrono::steady_clock::duration timeout);

// The set-up exchange on one connection, kept from one attempt to the next.
// An attempt that runs out of time leaves the rest of its request, or the
// part of a reply it has read, to the next one, which finishes that request
// and that reply before anything else: neither side ever takes the middle of
// a package for the start of one. Every attempt asks for the same recipe, so
// a reply that comes late answers the attempt that reads it.
class RtdeSetupExchange {
 public:
  // One attempt: sends the request (or the rest of the last one) and reads
  // one reply, both within `timeout` on the steady clock. Accepted when the
  // controller answered with a recipe id other than 0 and a type text naming
  // no variable "IN_USE" or "NOT_FOUND"; NotSetUp, after
  // rtde_no_answer_line on standard output, when the time ran out. The caller
  // turns Unreadable into exit status 1.
  RtdeSetupStatus attempt(int socket, const std::string& variables, std::uint8_t& recipeId,
                          const RtdeInterruptCheck& interrupted = {},
                          std::chrono::steady_clock::duration timeout = kRtdeSetupReplyTimeout);

 private:
  std::uint8_t request[kRtdePackageBufferSize] = {};
  std::size_t requestSize = 0;
  std::size_t requestSent = 0;
  // The reply's payload is read into the part after the header.
  std::uint8_t reply[kRtdePackageBufferSize + kRtdeHeaderSize] = {};
  std::size_t received = 0;
  RtdeSetupReply decoded;
};

// One attempt on a fresh exchange.
RtdeSetupStatus rtde_setup_inputs(int socket, const std::string& variables, std::uint8_t& recipeId,
                                  const RtdeInterruptCheck& interrupted = {});

// One connection attempt to the controller at kRtdeHost, port kRtdePort, with
// TCP_NODELAY (a 52-byte package must not wait for the acknowledgement of the
// one before) and a send buffer of kRtdeSendBufferBytes, made within
// kRtdeConnectTimeout on the steady clock; the socket it returns blocks. On
// failure writes "socket: <error>" or "RTDE socket connection failed:
// <error>" (the system's text for ETIMEDOUT once the time ran out) to
// standard error and returns -1.
int rtde_connect();

// Sets up the input recipe, pausing about kRtdeSetupPause between refusals
// (an attempt not answered in time counts as one).
// NotSetUp once a refusal comes more than kRtdeSetupLimit after the
// first attempt; every refusal writes "Could not yet setup RTDE connection."
// and the last one also "Setup RTDE connection failed!" to standard output.
// Unreadable and Interrupted as for one attempt, the pause included.
RtdeSetupStatus rtde_setup_inputs_with_retry(int socket, std::uint8_t& recipeId,
                                             const RtdeInterruptCheck& interrupted = {});

// What a service lends its RTDE start-up: how it looks whether a stop signal
// is waiting, how it serves one (ending the process), and how it ends with a
// status so that its exit-time clean-up runs (never returns).
struct RtdeServiceHooks {
  RtdeInterruptCheck interruptPending;
  void (*serveInterrupt)();
  void (*exit)(int status);
};

// Both services' start of the RTDE link: one connection attempt (rtde_connect)
// stored in `socket` at once, so that a stop signal closes it, then the recipe
// set-up with its retries (rtde_setup_inputs_with_retry). The recipe id once
// the controller accepted it. A failed connection ends the process through
// hooks.exit with status 1; a set-up that ends otherwise than accepted does
// the same after a waiting stop signal has been served, which wins.
std::uint8_t rtde_connect_and_set_up(int& socket, const RtdeServiceHooks& hooks);

// The 52-byte data package; the result of write_all.
int rtde_send_data_package(int socket, std::uint8_t recipeId, const std::array<double, 6>& values);

// A stalled controller counts as taking packages again only once the send
// queue has drained below this: right after the socket first refuses, and
// while a controller comes back, acknowledgements still free room now and
// then, and the service would otherwise report every such turn.
constexpr int kRtdeDrainedQueueBytes = 4096;

constexpr const char* kRtdeStalledLine = "RTDE controller stopped taking packages; dropping them";
constexpr const char* kRtdeResumedLine = "RTDE controller takes packages again";

// The line for a connection the controller has closed or reset, with the
// system's text for `error`.
std::string rtde_connection_lost_line(int error);

// The sample loops' send path: never waits for the controller. A package
// that cannot go out at once is dropped whole; the rest of one the socket
// took only in part goes out before any other, so the stream keeps its
// framing. Writes kRtdeStalledLine to standard error at the first dropped
// package and kRtdeResumedLine with the count of dropped ones when a
// package goes out whole again into a drained send queue. The first send
// that fails because the controller has gone writes
// rtde_connection_lost_line to standard error and to `log`, once: there is
// no reconnection, and the loop goes on sending into the failed socket.
class RtdePackageSender {
 public:
  enum class Outcome { Sent, Dropped, Failed };

  explicit RtdePackageSender(std::ostream& log);

  Outcome send(int socket, std::uint8_t recipeId, const std::array<double, 6>& values);
  bool stalled() const { return isStalled; }

 private:
  Outcome drop();
  Outcome fail(int error);

  std::ostream& log;
  bool lost = false;
  std::array<std::uint8_t, kRtdeDataPackageSize> pending{};
  std::size_t pendingFrom = kRtdeDataPackageSize;  // nothing pending
  bool isStalled = false;
  unsigned long dropped = 0;
};

// The package bytes themselves, for callers that only need the layout.
std::array<std::uint8_t, kRtdeDataPackageSize> rtde_make_data_package(
    std::uint8_t recipeId, const std::array<double, 6>& values);

}  // namespace ftbridge
