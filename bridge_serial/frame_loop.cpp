#include "bridge_serial/frame_loop.hpp"

#include <chrono>
#include <ios>
#include <thread>
#include <utility>

#include "bridge/descriptor_io.hpp"
#include "bridge/rtde_client.hpp"
#include "bridge/stderr_line.hpp"
#include "bridge_serial/interrupt.hpp"
#include "bridge_serial/serial_port.hpp"

namespace ftbridge_serial {
namespace {

// How often the search looks whether a configuration has ended.
constexpr std::chrono::milliseconds kConfiguringPollInterval{1};

}  // namespace

FrameLoop::FrameLoop(ControlState& control, std::uint8_t recipeId, std::ostream& out, int serialFd,
                     int rtdeFd, Clock clock)
    : control(control),
      recipeId(recipeId),
      out(out),
      serialFd(serialFd),
      rtdeFd(rtdeFd),
      clock(std::move(clock)),
      processor(control, out),
      sender(out) {}

int FrameLoop::run() {
  restart_search_clock();
  for (;;) {
    if (!search()) return 1;
    synchronised();
  }
}

bool FrameLoop::search() {
  for (;;) {
    const std::chrono::steady_clock::time_point now = clock();
    service_pending_interrupt();
    // configure_sensor owns the port meanwhile (about 2 s): wait, do not spin.
    if (control.configuring.load() != 0) {
      std::this_thread::sleep_for(kConfiguringPollInterval);
      continue;
    }

    if (ftbridge::read_all(serialFd, &frame[0], 1) != 0) {
      // A port that hung up answers every read at once and never again with
      // a byte: the time-out would only be waited for in a busy loop.
      if (now - searchStart > kFrameHeaderTimeout || port_hung_up(serialFd)) {
        ftbridge::stderr_line("Read frame header from serial port failed! Exiting...");
        return false;
      }
      continue;
    }
    const SyncAttempt attempt = attempt_sync(serialFd, frame.data(), [this] {
      ftbridge::stderr_line("Read frame from serial port failed!");
      restart_search_clock();
      control.running.store(0);
      return true;  // the checksum then decides on what the buffer holds
    });
    if (attempt == SyncAttempt::SkipFailed) return false;
    if (attempt != SyncAttempt::Synced) continue;

    ftbridge::stderr_line("Frame synced with 0x", std::uppercase, std::hex,
                          static_cast<unsigned>(frame[0]), " header");
    control.running.store(1);
    processor.seed(frame.data());  // this frame is not sent
    if (control.configuring.load() != 0) {
      restart_search_clock();
      continue;
    }
    crcErrors = 0;
    framesCounted = 0;
    return true;
  }
}

void FrameLoop::synchronised() {
  bool synced = true;
  for (;;) {
    service_pending_interrupt();
    if (ftbridge::read_all(serialFd, frame.data(), kCompactFrameSize) != 0) {
      ftbridge::stderr_line("Read frame from serial port failed while synched!");
      restart_search_clock();
      control.running.store(0);
      synced = false;
    }

    if (compact_frame_crc_ok(frame.data())) {
      const ftbridge::Vector6& values = processor.process(frame.data());
      // Never waits for the controller: the port keeps being read. One that
      // has gone away is said once, and the loop goes on.
      (void)sender.send(rtdeFd, recipeId, values);
    } else if (frame[0] != kCompactSyncByte) {
      ftbridge::stderr_line("Lost sync");
      restart_search_clock();
      return;
    } else {
      ++crcErrors;
      ftbridge::stderr_line("CRC error");
    }

    ++framesCounted;
    if (static_cast<double>(crcErrors) / static_cast<double>(framesCounted) > kCrcWarningRatio &&
        framesCounted > kCrcWarningMinFrames) {
      ftbridge::stderr_line("Too many crc errors: ", crcErrors, "/", framesCounted);
      ftbridge::write_line(out, "Too many crc errors: ", crcErrors, "/", framesCounted);
    }

    if (control.configuring.load() != 0) {
      restart_search_clock();
      control.running.store(0);
      return;
    }
    if (!synced) return;
  }
}

}  // namespace ftbridge_serial
