// ftbridge: streams the force-torque sensor to the robot controller's RTDE
// interface and serves its settings over XML-RPC.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "bridge/abyss_server.hpp"
#include "bridge/control_state.hpp"
#include "bridge/log_file.hpp"
#include "bridge/port_detection.hpp"
#include "bridge/rtde_client.hpp"
#include "bridge/runtime_config.hpp"
#include "bridge/sample_processor.hpp"
#include "bridge/stderr_line.hpp"
#include "bridge/stop_signals.hpp"
#include "tarvo/tarvo_driver.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDefaultTitle = "Morvandel";
constexpr const char* kLogFile = "hgn_debug_output.txt";

// The one driver; destroyed, and so shut down, by every end of the process.
std::unique_ptr<tarvo::TarvoDriver> driver;
std::atomic<bool> keep_running{false};
int rtde_socket = -1;
// The stop signal the handler recorded; the main thread acts on it.
volatile std::sig_atomic_t interrupt_signal = 0;
static_assert(std::atomic<bool>::is_always_lock_free, "flag is set from a signal handler");

void on_interrupt(int signum) {
  interrupt_signal = signum;
  keep_running.store(false);
}

// Every end goes through exit, whose clean-up destroys the driver. The
// control state and the server live on main's frame, which exit leaves
// intact for the server threads that run until the process is gone.
[[noreturn]] void finish(int status) {
  ftbridge::block_stop_signals();
  std::exit(status);
}

[[noreturn]] void fail(const char* message) {
  ftbridge::stderr_line(message);
  finish(1);
}

void serveInterrupt() {
  const int signum = interrupt_signal;
  if (signum == 0) {
    return;
  }
  ftbridge::stdout_line("Interrupt signal (", signum, ") received.");
  ftbridge::stderr_line("Close ports!");
  keep_running.store(false);
  if (rtde_socket >= 0) {
    ::close(rtde_socket);
    rtde_socket = -1;
  }
  finish(signum);
}

// One driver call with the stop signals held back, so that the process never
// ends in the middle of one; a signal that came meanwhile is served right
// after it, and also when the call throws (run's handler serves it first).
template <typename Call>
auto driverCall(Call call) {
  auto result = [&] {
    ftbridge::InterruptBlocked blocked;
    return call();
  }();
  serveInterrupt();
  return result;
}

void buildDriver(const char* configureFailure, const char* tareFailure,
                 const char* activateFailure) {
  driverCall([] {
    auto fresh = std::make_unique<tarvo::TarvoDriver>(ftbridge::kRuntimeConfig);
    driver = std::move(fresh);
    return true;
  });
  if (!driverCall([] { return driver->configure(); })) fail(configureFailure);
  if (!driverCall([] { return driver->tare(); })) fail(tareFailure);
  if (!driverCall([] { return driver->activate(); })) fail(activateFailure);
}

void startDriver() {
  buildDriver("Failed to configure driver", "Failed to tare sensor", "Failed to activate driver");
}

// The port the runtime copy is given: on a serial interface the one the
// search finds (after `searching`, when given; none found ends the service
// with `notFound`). Off serial no device is searched or opened and the port is
// empty, so the copy keeps the template's com_port; one line says where the
// sensor is reached instead.
std::string runtimePort(const char* searching, const char* notFound) {
  const auto sensor = ftbridge::read_sensor_interface(ftbridge::kTemplateConfig);
  if (!ftbridge::searches_serial_port(sensor)) {
    ftbridge::stderr_line(ftbridge::interface_line(*sensor));
    return {};
  }
  if (searching != nullptr) ftbridge::stderr_line(searching);
  std::string port = ftbridge::detect_serial_port();
  if (port.empty()) fail(notFound);
  return port;
}

void reconfigure(ftbridge::ControlState& control) {
  if (!driverCall([] { return driver->deactivate(); })) fail("Failed to deactivate driver");
  if (!driverCall([] { return driver->shutdown(); })) fail("Failed to shutdown driver");
  ftbridge::stderr_line("Reconfiguring sensor...");
  const std::string port =
      runtimePort(nullptr, "ERROR: Could not detect Tarvo sensor port during reconfiguration");
  if (!ftbridge::create_runtime_config(ftbridge::kTemplateConfig, ftbridge::kRuntimeConfig, port,
                                       control.app_submode.load())) {
    fail("ERROR: Failed to create runtime configuration during reconfiguration");
  }
  serveInterrupt();
  startDriver();
}

// The frame that seeds the sample loop. A polling interface refuses the
// blocking read; its non-blocking read asks for a sample and waits for it.
tarvo::SensorFrame readFirstFrame(bool polls) {
  return polls ? driver->readFrameFromBuffer() : driver->readFrameFromStream();
}

ftbridge::Vector6 remapped(const tarvo::SensorFrame& frame) {
  const tarvo::Wrench& w = frame.wrench;
  return ftbridge::remap_axes(w.fx, w.fy, w.fz, w.tx, w.ty, w.tz);
}

void runSampleLoop(ftbridge::ControlState& control, ftbridge::SampleProcessor& processor,
                   std::uint8_t recipeId) {
  auto period = ftbridge::loop_period(control.get_sample_freq());
  auto nextTick = Clock::now();
  ftbridge::LoopRateReporter reporter(nextTick);
  ftbridge::RtdePackageSender sender(std::cout);
  keep_running.store(true);
  serveInterrupt();
  do {
    if (control.configuring.load() != 0) {
      reconfigure(control);
      period = ftbridge::loop_period(control.get_sample_freq());
      nextTick = Clock::now();
      reporter.restart(nextTick);
      control.configuring.store(0);
    } else {
      reporter.countIteration();
    }
    control.running.store(1);

    // No signal mask here: the handler only records the signal, and the exit it
    // asks for is served between driver calls, so the 2 ms path stays free of
    // two extra system calls per cycle.
    const tarvo::SensorFrame frame = driver->readFrameFromBuffer();
    const ftbridge::Vector6& output = processor.process(remapped(frame), control, std::cout);
    // Never waits for the controller; one that has gone away is said once,
    // and is not a reason to stop.
    (void)sender.send(rtde_socket, recipeId, output);
    reporter.report(Clock::now(), std::cout);

    nextTick += period;
    std::this_thread::sleep_until(nextTick);
  } while (keep_running.load());
  serveInterrupt();
}

[[noreturn]] void startService(ftbridge::ControlState& control);

[[noreturn]] void run() {
  ftbridge::install_stop_handler(on_interrupt, SA_RESTART);

  ftbridge::ControlState control;
  control.set_title(kDefaultTitle);

  ftbridge::AbyssServer<ftbridge::ControlState> server(&control);
  {
    // The server thread and its connection threads inherit the blocked signals.
    ftbridge::InterruptBlocked blocked;
    pthread_t serverThread;
    if (pthread_create(&serverThread, nullptr, &ftbridge::server_thread<ftbridge::ControlState>,
                       &server) != 0) {
      fail("Couldn't create pthread");
    }
    pthread_detach(serverThread);
  }
  serveInterrupt();

  // Caught here, inside the frame that holds the control state and the
  // server, so that neither is destroyed while the server threads run.
  try {
    startService(control);
  } catch (const std::exception& error) {
    // A stop signal that came while the call was under way wins over its failure.
    serveInterrupt();
    ftbridge::stderr_line(error.what());
    finish(1);
  }
}

[[noreturn]] void startService(ftbridge::ControlState& control) {
  const std::string port =
      runtimePort("Detecting Tarvo sensor serial port...",
                  "ERROR: Could not detect Tarvo sensor port. Please check USB connection.");
  if (!ftbridge::create_runtime_config(ftbridge::kTemplateConfig, ftbridge::kRuntimeConfig, port,
                                       control.app_submode.load())) {
    fail("ERROR: Failed to create runtime configuration file");
  }
  serveInterrupt();
  const bool polls = ftbridge::interface_polls(ftbridge::kRuntimeConfig);

  startDriver();
  const tarvo::SensorFrame first = driverCall([polls] { return readFirstFrame(polls); });
  ftbridge::SampleProcessor processor(remapped(first));

  // A log file that cannot be opened is not reported; standard output then
  // stays where it was.
  (void)ftbridge::redirect_stdout_to(kLogFile);
  ftbridge::stdout_line("Start log file");

  const std::uint8_t recipeId = ftbridge::rtde_connect_and_set_up(
      rtde_socket, {[] { return interrupt_signal != 0; }, serveInterrupt, finish});

  runSampleLoop(control, processor, recipeId);

  {
    ftbridge::InterruptBlocked blocked;
    if (!driver->deactivate()) ftbridge::stderr_line("Failed to deactivate driver");
    if (!driver->shutdown()) ftbridge::stderr_line("Failed to shutdown driver");
  }
  finish(0);
}

}  // namespace

int main() {
  // A settings client or the controller that closes its connection must not
  // end the service: a write to it fails with EPIPE instead, which every
  // writer handles. Set here, whatever the service was started with.
  std::signal(SIGPIPE, SIG_IGN);
  run();
}
