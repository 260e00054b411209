#pragma once

// Serial port set-up, reads and the search for the sensor's port of the
// legacy service.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The sensor port's descriptor: each open of the port search and of each
// port check, then the port the frame loop reads.
extern int serial_port;

constexpr int kSensorBaudRate = 460800;
constexpr double kPortCheckLimitSeconds = 5.0;

// Opens, locks and sets up a port (raw, exclusive, 0.1 s read time-out); the
// descriptor, or -1 after a system-error line on standard error (for a port
// that another program holds, the line that says so).
int init_serialport(const char* path, int baud);

// Gives up the exclusive use init_serialport took, then closes `fd`.
// Async-signal-safe.
void release_serial_port(int fd);

// Makes `fd` (a descriptor of init_serialport, or -1) serial_port. From the
// first call on, every exit of the process gives the port back as
// give_up_serial_port does, also the exits of read_byte and the frame loop.
void hold_serial_port(int fd);

// Gives serial_port back (release_serial_port) and forgets it; nothing when
// no port is held.
void close_serial_port();

// The port's last close, on the way out of the process: waits for a sensor
// command under way, gives serial_port back and keeps every later command
// off the port. Only the first call does anything.
void give_up_serial_port();

// True when the port hung up (its device went away, or the far end of a
// pseudo-terminal closed): every read of it then ends at once without a
// byte, for good.
bool port_hung_up(int fd);

// The next byte from `fd`; false, after "read_byte() from serial port
// failed! Exiting..." on standard error, when none arrives within the port's
// read time-out.
bool read_byte(int fd, unsigned char& byte);

// The next byte from serial_port; ends the process with status 1 when none
// arrives within the port's read time-out.
unsigned char read_byte();

// What a sync attempt came to.
enum class SyncAttempt {
  NoSyncByte,  // the byte read is not the sync byte
  Synced,      // the frame it starts has a valid checksum
  Skipped,     // a bad checksum: one more byte discarded, "Skipping incomplete frame" written
  RestUnread,  // the rest of the frame did not arrive, and the caller gave up
  SkipFailed,  // no byte to discard after a bad checksum; read_byte has said so
};

// One sync attempt on `frame`, whose first byte has just been read from `fd`:
// when it is the sync byte, reads the rest of the frame and checks the
// checksum, after a bad one discarding one more byte. When the rest of the
// frame does not arrive,
// `restUnread` says whether to check whatever the buffer then holds (true)
// or to give up (false).
SyncAttempt attempt_sync(int fd, std::uint8_t* frame, const std::function<bool()>& restUnread);

// True when a frame with a valid checksum arrives on the port within
// limitSeconds; the port is closed again in every case. A port that hangs up
// ends the check at once, with false.
bool check_port(const char* path, double limitSeconds);

// The "/dev/ttyUSB" devices that open, in ascending order, each reported on
// standard error. Those that another program holds are passed over and, with
// `held`, listed there.
std::vector<std::string> find_candidate_ports(std::vector<std::string>* held = nullptr);

// The first candidate that delivers a valid frame; ends the process with
// status 1 when there is none.
std::string search_sensor_port();
