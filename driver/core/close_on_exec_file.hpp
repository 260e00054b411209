#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <istream>
#include <ostream>
#include <streambuf>
#include <string>

namespace tarvo {

// A file read or written through a standard stream on a descriptor opened
// close-on-exec: std::ifstream and std::ofstream open without O_CLOEXEC, and
// a library never knows whether its caller starts a child while a file is open
// (the service writes its runtime copy while its settings threads run).
class CloseOnExecFileBuffer : public std::streambuf {
 public:
  enum class Mode { Read, Write };

  CloseOnExecFileBuffer() = default;
  ~CloseOnExecFileBuffer() override;
  CloseOnExecFileBuffer(const CloseOnExecFileBuffer&) = delete;
  CloseOnExecFileBuffer& operator=(const CloseOnExecFileBuffer&) = delete;

  // Read: the file as it is; Write: created (mode 0666 less the umask) or
  // emptied. False when the file does not open; errno tells why.
  bool open(const std::string& path, Mode mode);
  bool isOpen() const { return fd >= 0; }
  // Writes what is buffered and closes; false when a write or the close failed.
  bool close();

 protected:
  int_type underflow() override;
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  bool flushBuffer();

  int fd = -1;
  Mode mode = Mode::Read;
  std::array<char, 4096> buffer{};
};

class CloseOnExecInputFile : public std::istream {
 public:
  explicit CloseOnExecInputFile(const std::string& path);
  bool is_open() const { return file.isOpen(); }
  void close() { (void)file.close(); }

 private:
  CloseOnExecFileBuffer file;
};

class CloseOnExecOutputFile : public std::ostream {
 public:
  explicit CloseOnExecOutputFile(const std::string& path);
  bool is_open() const { return file.isOpen(); }
  // False, with the stream's badbit, when a write or the close failed.
  bool close();

 private:
  CloseOnExecFileBuffer file;
};

inline CloseOnExecFileBuffer::~CloseOnExecFileBuffer() { (void)close(); }

inline bool CloseOnExecFileBuffer::open(const std::string& path, Mode openMode) {
  if (isOpen()) {
    return false;
  }
  const int flags =
      openMode == Mode::Read ? O_RDONLY | O_CLOEXEC : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  do {
    fd = ::open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return false;
  }
  mode = openMode;
  if (mode == Mode::Read) {
    setg(buffer.data(), buffer.data(), buffer.data());
  } else {
    setp(buffer.data(), buffer.data() + buffer.size());
  }
  return true;
}

inline bool CloseOnExecFileBuffer::close() {
  if (!isOpen()) {
    return true;
  }
  const bool written = mode == Mode::Read || flushBuffer();
  // Linux releases the descriptor even when close fails; it is not retried.
  const bool closed = ::close(fd) == 0;
  fd = -1;
  setg(nullptr, nullptr, nullptr);
  setp(nullptr, nullptr);
  return written && closed;
}

inline CloseOnExecFileBuffer::int_type CloseOnExecFileBuffer::underflow() {
  if (!isOpen() || mode != Mode::Read) {
    return traits_type::eof();
  }
  if (gptr() < egptr()) {
    return traits_type::to_int_type(*gptr());
  }
  ssize_t got = -1;
  do {
    got = ::read(fd, buffer.data(), buffer.size());
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    return traits_type::eof();
  }
  setg(buffer.data(), buffer.data(), buffer.data() + got);
  return traits_type::to_int_type(*gptr());
}

inline CloseOnExecFileBuffer::int_type CloseOnExecFileBuffer::overflow(int_type c) {
  if (!isOpen() || mode != Mode::Write || !flushBuffer()) {
    return traits_type::eof();
  }
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

inline int CloseOnExecFileBuffer::sync() {
  if (mode != Mode::Write) {
    return 0;
  }
  return flushBuffer() ? 0 : -1;
}

inline bool CloseOnExecFileBuffer::flushBuffer() {
  const char* from = pbase();
  const char* const end = pptr();
  while (from < end) {
    const ssize_t written = ::write(fd, from, static_cast<std::size_t>(end - from));
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    from += written;
  }
  setp(buffer.data(), buffer.data() + buffer.size());
  return true;
}

inline CloseOnExecInputFile::CloseOnExecInputFile(const std::string& path) : std::istream(nullptr) {
  rdbuf(&file);
  if (!file.open(path, CloseOnExecFileBuffer::Mode::Read)) {
    setstate(std::ios::failbit);
  }
}

inline CloseOnExecOutputFile::CloseOnExecOutputFile(const std::string& path)
    : std::ostream(nullptr) {
  rdbuf(&file);
  if (!file.open(path, CloseOnExecFileBuffer::Mode::Write)) {
    setstate(std::ios::failbit);
  }
}

inline bool CloseOnExecOutputFile::close() {
  if (!file.close()) {
    setstate(std::ios::badbit);
    return false;
  }
  return true;
}

}  // namespace tarvo
