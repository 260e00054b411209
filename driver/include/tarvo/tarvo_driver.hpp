#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tarvo/driver_state.hpp"
#include "tarvo/sensor_frame.hpp"

namespace tarvo {

// Runs one force-torque sensor through its lifecycle: construct (opens the
// sensor), configure, tare, activate (starts streaming), read frames,
// deactivate, shutdown. Every call writes its progress and failures as log
// lines on standard output.
//
// Threads: not safe for concurrent use. One thread makes every call,
// destruction included, and no call may overlap another; the driver's own
// threads (the sensor reader, the data-rate watchdog) meet that thread only
// inside the driver. The static version calls may be made from any thread.
//
// Results: a lifecycle call returns false when it is called in a state that
// does not allow it; it then writes one ERROR line and changes nothing. tare()
// also returns false when the tare failed (see there). A failure it cannot
// resolve throws instead (see each call).
//
// Exceptions from the sensor's transport pass through every call that talks
// to the sensor (construction, configure, tare, activate, deactivate,
// shutdown) unchanged, leaving the driver in the state it had reached; then
// only shutdown and destruction lead on:
//   - std::runtime_error "Error using select() on serial port" or "Error
//     reading from serial port": the serial port failed while a reply was
//     awaited ("Tarvo_Binary", "Tarvo_Binary_gen0");
//   - std::invalid_argument or std::out_of_range, the standard library's
//     string-to-number conversion errors: a register reply whose numbers
//     cannot be converted ("Tarvo_Binary", "Tarvo_Socket").
class TarvoDriver {
 public:
  // A driver without a sensor, in state INITIAL; writes the version line.
  // Its lifecycle calls refuse as in INITIAL; the reads throw as when not
  // streaming, getSamplePeriod() is 0, and shutdown() only changes the state.
  TarvoDriver();

  // Parses the driver-configuration file (JSON) at `configurationPath`,
  // opens the sensor over the interface it names, puts the sensor into its
  // CONFIG state and reads its model, serial number and firmware version.
  // State afterwards: UNCONFIGURED.
  //
  // Throws std::runtime_error:
  //   - "Failed to open configuration file: " + configurationPath;
  //   - "Error parsing driver configuration file: " + the reason (any error
  //     in the file's contents, an unsupported interface name included);
  //   - "Failed to open communication with the sensor";
  //   - "Failed to establish communication with the sensor" (no CONFIG state);
  //   - "Failed to read sensor metadata";
  //   - "JSON configuration does not match sensor generation" (the sensor
  //     answered with an empty model, serial number or firmware version).
  // Throws std::invalid_argument "Invalid baud rate" for a serial interface
  // whose "baudrate" the sensor has no setting for, and the transport
  // exceptions listed above. Whatever was built is released first.
  explicit TarvoDriver(const std::string& configurationPath);

  // Shuts the driver down unless it is FINALIZED or TERMINAL (see
  // shutdown()), then releases the sensor. Never throws: a shutdown that
  // throws is logged as an ERROR line and the release goes on.
  ~TarvoDriver();

  TarvoDriver(const TarvoDriver&) = delete;
  TarvoDriver& operator=(const TarvoDriver&) = delete;

  // Applies the file's "sensor_operation_params" to the sensor and sets the
  // sample period. UNCONFIGURED -> INACTIVE.
  // false: not UNCONFIGURED.
  // Throws std::runtime_error "Driver experienced a fatal error that could
  // not be resolved" when the sensor refuses the settings (state
  // ERROR_PROCESSING), and the transport exceptions.
  bool configure();

  // Software tare: streams for about one second, reading the newest frame
  // every 10 ms, 100 times, and takes the mean wrench of the frames measured
  // in the later 80 reads as the offset that every later read subtracts. A
  // read measures only when the frame it takes arrived during this tare's
  // streaming and at most 150 ms before the read: a sensor sending 10 frames
  // a second or more has every read measured, its newest frame read twice
  // counting twice, while a stream that stops leaves at most about 15 more
  // reads measured. A frame whose wrench is not finite stays out of the
  // mean. Only in INACTIVE, which it keeps. "Taring completed" is logged
  // only when it returns true. Its lines, as all the library's, go to
  // standard output.
  // false, each after its ERROR line, and the offset afterwards:
  //   - not INACTIVE ("Tare can only be called in INACTIVE state"); nothing
  //     changes, the offset is unchanged;
  //   - the sensor refused RUN ("Failed to transition sensor to RUN state");
  //     nothing streamed, the offset is unchanged;
  //   - fewer than 40 of the later 80 reads measured a finite wrench ("Software
  //     tare failed: ..." with how many were measured and how many finite);
  //     the offset is unchanged;
  //   - the sensor refused CONFIG after a measured tare ("Failed to
  //     transition sensor to CONFIG state"; not on "Tarvo_Binary_gen0" and
  //     "CANopen_over_EtherCAT_gen0", which stay in RUN after a tare); the
  //     NEW offset is in force, the sensor may be left in RUN.
  // Throws the transport exceptions.
  bool tare();

  // Puts the sensor into RUN, starts streaming, waits up to about 2 s for
  // the first frame, then 500 ms more, and starts the data-rate watchdog.
  // INACTIVE -> ACTIVE. The answer to the RUN request is not looked at: a
  // sensor that does not stream is caught by the wait. Frames from before
  // (the newest one of the tare) are dropped first: the first frame read
  // afterwards is one of this activation's stream.
  // false: not INACTIVE.
  // Throws std::runtime_error "Driver experienced a fatal error that could
  // not be resolved" when no frame arrives in time (state ERROR_PROCESSING;
  // streaming is left running until shutdown()), and the transport
  // exceptions.
  bool activate();

  // Blocking read: waits for the next frame and returns the frames in the
  // order they arrived, minus the tare offset. When more than 20 frames wait
  // it skips to the newest (with a WARN line), which stays queued: the next
  // read returns it once more. While nobody reads, an active driver keeps
  // the newest 4096 frames (a little over one second at the fastest rate,
  // 3840 Hz) and drops older ones. Returns the all-zero frame, with a WARN
  // line, when the wait ended because the data stopped.
  // Throws std::runtime_error "Driver experienced a fatal error that could
  // not be resolved" (state ERROR_PROCESSING) on an EtherCAT interface
  // (they answer only readFrameFromBuffer()), when the driver is not
  // streaming, or when the watchdog has found that the data stopped
  // (fewer than 0.5 frames per second).
  SensorFrame readFrameFromStream();

  // Non-blocking read: the newest frame minus the tare offset; older frames
  // are dropped and the newest stays queued, so a second call without a
  // new frame returns the same one. Returns the all-zero frame, with a WARN
  // line, when nothing has arrived. On the EtherCAT interfaces it requests
  // one sample and waits until it has been queued or the data stopped; on
  // the others it never waits.
  // Throws std::runtime_error "Driver in not in streaming data, no frame
  // can be read" when the driver is not streaming (the state is unchanged
  // and the driver stays usable), and std::runtime_error "Driver
  // experienced a fatal error that could not be resolved" (state
  // ERROR_PROCESSING) when the watchdog has found that the data stopped.
  SensorFrame readFrameFromBuffer();

  // Stops the watchdog and streaming and returns the sensor to CONFIG.
  // ACTIVE -> INACTIVE; activate() may follow again.
  // false: not ACTIVE.
  // Throws std::runtime_error "Failed to transition sensor to CONFIG state"
  // when the sensor refuses CONFIG (state stays DEACTIVATING), and the
  // transport exceptions.
  bool deactivate();

  // Closes communication with the sensor. INACTIVE -> UNCONFIGURED; only a
  // new driver opens the sensor again.
  // false: not INACTIVE.
  bool cleanup();

  // Deactivates first when ACTIVE, then stops streaming and closes
  // communication. Any state -> FINALIZED; again when FINALIZED: only a
  // DRIVER line. Never returns false.
  // Throws what deactivate() throws, when called in ACTIVE.
  bool shutdown();

  DriverState getState() const;

  // The sample period in microseconds that configure() derived from the
  // sensor settings; 0 before configure(). On the EtherCAT interfaces
  // ("CANopen_over_EtherCAT", "CANopen_over_EtherCAT_gen0") it is ten
  // sample periods: the period at which the link is checked.
  std::int64_t getSamplePeriod() const;

  // The library's version: its three numbers, and the text that joins them
  // with "." (the installed CMake package's version). No driver needed.
  static std::string getVersion();
  static int getVersionMajor();
  static int getVersionMinor();
  static int getVersionPatch();

 private:
  class Impl;
  // The library's own assembly of a driver around a given handler; it is not
  // part of this interface (and its header is not installed).
  friend class DriverAssembly;

  explicit TarvoDriver(std::unique_ptr<Impl> implementation);

  std::unique_ptr<Impl> impl;
};

}  // namespace tarvo
