// An image's own width and height, from its JPEG frame header: the markers
// are walked from the start of the file and the image is never decoded.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::command {

struct FrameSize {
  long width = 0, height = 0;
  bool operator==(const FrameSize&) const = default;
};

// Up to `size` bytes at `offset` into `buffer`; fewer at the end.
using ReadAt = std::function<size_t(std::uint64_t offset, unsigned char* buffer, size_t size)>;

// The size in the first frame header (SOF0 to SOF15, but the DHT, JPG and
// DAC markers), or nothing when there is no readable one before the scan:
// no start-of-image marker, a segment cut short or of an impossible length,
// a stray byte where a marker belongs, a height left to a later DNL marker,
// a zero width.
std::optional<FrameSize> jpeg_frame_size(const ReadAt& read);
std::optional<FrameSize> jpeg_frame_size(std::string_view bytes);

// The same for a file: nothing as well when it cannot be opened or is not a
// regular file.  Opening never waits (a named pipe is not read).
std::optional<FrameSize> jpeg_file_frame_size(const std::string& path);
// The same for a file open for reading (read with pread, so that its
// offset stays where it is), that fstat() gave `status`.
std::optional<FrameSize> jpeg_file_frame_size(int fd, const struct stat& status);

}  // namespace corvane::command
