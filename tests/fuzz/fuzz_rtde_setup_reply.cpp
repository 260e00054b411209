// The controller's reply to the RTDE recipe set-up, as bytes on the stream.
// The decoder reads no byte past what it asks for and decides the same
// whatever follows; the client over a real socket reaches the decoder's
// verdict, reads exactly the reply and nothing after it, and an end of
// stream is an unreadable reply, never an exit.

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bridge/rtde_client.hpp"
#include "fuzz_oracle.hpp"

namespace {

using fuzz::check;

using ftbridge::RtdeSetupReply;
using ftbridge::RtdeSetupStatus;

// Decodes from an exactly sized copy, so that a read beyond `count` is caught.
RtdeSetupReply decode(const std::uint8_t* data, std::size_t count) {
  const std::vector<std::uint8_t> copy(data, data + count);
  return ftbridge::rtde_decode_setup_reply(copy.data(), count);
}

bool sameReply(const RtdeSetupReply& a, const RtdeSetupReply& b) {
  return a.complete == b.complete && a.needed == b.needed && a.wireSize == b.wireSize &&
         a.accepted == b.accepted && a.recipeId == b.recipeId && a.lines == b.lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // What the client does: decode, and read up to `needed` while incomplete.
  std::size_t received = 0;
  RtdeSetupReply reply = decode(data, received);
  while (!reply.complete && reply.needed <= size) {
    check(reply.needed > received);
    received = reply.needed;
    reply = decode(data, received);
  }
  if (reply.complete) {
    check(received <= reply.wireSize || reply.wireSize == 0);
    check(sameReply(reply, decode(data, size)));
    check(reply.accepted == (reply.recipeId != 0));
    check(reply.lines.empty() || reply.lines.back() == '\n');
  }

  // The client over a socket whose peer sent `data` and then closed.
  int pair[2];
  check(socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);
  if (size > 0) {
    check(write(pair[1], data, size) == static_cast<ssize_t>(size));
  }
  shutdown(pair[1], SHUT_WR);
  std::uint8_t recipeId = 0xFF;
  const RtdeSetupStatus status =
      ftbridge::rtde_setup_inputs(pair[0], ftbridge::kRtdeVariables, recipeId);
  int left = 0;
  ioctl(pair[0], FIONREAD, &left);
  close(pair[0]);
  close(pair[1]);

  const bool wholeReply = reply.complete && reply.wireSize <= size;
  if (!wholeReply) {
    check(status == RtdeSetupStatus::Unreadable && recipeId == 0);
    return 0;
  }
  check(status == (reply.accepted ? RtdeSetupStatus::Accepted : RtdeSetupStatus::NotSetUp));
  check(recipeId == reply.recipeId);
  check(static_cast<std::size_t>(left) == size - reply.wireSize);
  return 0;
}
