#pragma once

// The one way a line leaves this code for standard output or standard error:
// in one piece, so that the lines of different threads (the library's reader
// threads, the sample loop's report, a settings call) never break into each
// other. Header-only, for ftbridge-serial too, which does not link the driver
// library.

#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <ext/stdio_sync_filebuf.h>
#include <ostream>
#include <string_view>

namespace tarvo {

// Writes `text` (whole lines, each with its newline) to `out` in one go.
//
// std::cout and std::cerr, synchronised with C stdio as they are unless a
// program says otherwise, hand every insertion to stdio at once, and stdio
// turns a line into as many write(2) calls as its buffer needs; a line
// inserted in pieces reaches the descriptor in pieces. Through such a stream
// the text goes out as one write(2) on the FILE's descriptor, under the
// FILE's own lock and after whatever stdio still holds, so the order stays
// that of the calls, whatever the line's length, the buffering mode or a
// reopening of the stream onto a file. Any other stream buffer (a program's
// own redirection, a test's capture) gets the text in one call and a flush.
inline void writeWholeLine(std::ostream& out, std::string_view text) {
  const int savedErrno = errno;
  auto* const stdio = dynamic_cast<__gnu_cxx::stdio_sync_filebuf<char>*>(out.rdbuf());
  if (stdio == nullptr) {
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    errno = savedErrno;
    return;
  }
  // What the stream is tied to goes first, as for any insertion (std::cerr
  // flushes std::cout).
  if (std::ostream* const tied = out.tie()) {
    tied->flush();
  }
  std::FILE* const file = stdio->file();
  flockfile(file);
  std::fflush(file);
  const int fd = fileno(file);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t result = ::write(fd, text.data() + written, text.size() - written);
    if (result < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;  // nowhere to report it: the line is lost, as stdio would lose it
    }
    written += static_cast<std::size_t>(result);
  }
  funlockfile(file);
  errno = savedErrno;
}

}  // namespace tarvo
