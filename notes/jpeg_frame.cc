#include "notes/jpeg_frame.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "native/files.h"

namespace corvane::command {
namespace {

bool is_frame_header(unsigned char marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Markers that stand alone, without a length: TEM and the restarts.
bool stands_alone(unsigned char marker) {
  return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7);
}

// pread until `wanted` bytes or the end; an error counts as the end.
size_t read_at(int fd, std::uint64_t offset, unsigned char* buffer, size_t wanted) {
  size_t got = 0;
  while (got < wanted) {
    ssize_t n = pread(fd, buffer + got, wanted - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

}  // namespace

std::optional<FrameSize> jpeg_frame_size(const ReadAt& read) {
  unsigned char bytes[7];
  if (read(0, bytes, 2) != 2 || bytes[0] != 0xFF || bytes[1] != 0xD8) return std::nullopt;
  std::uint64_t at = 2;
  for (;;) {
    if (read(at, bytes, 1) != 1 || bytes[0] != 0xFF) return std::nullopt;
    unsigned char marker;
    do {  // fill bytes before the marker
      if (read(++at, &marker, 1) != 1) return std::nullopt;
    } while (marker == 0xFF);
    ++at;
    if (stands_alone(marker)) continue;
    // A second start of image, the end of image or the scan: no frame
    // header came first.
    if (marker == 0x00 || marker == 0xD8 || marker == 0xD9 || marker == 0xDA) return std::nullopt;
    if (read(at, bytes, 2) != 2) return std::nullopt;
    unsigned length = bytes[0] << 8 | bytes[1];
    if (length < 2) return std::nullopt;
    if (is_frame_header(marker)) {
      // precision, height, width, component count
      if (length < 8 || read(at + 2, bytes, 6) != 6) return std::nullopt;
      FrameSize size{bytes[3] << 8 | bytes[4], bytes[1] << 8 | bytes[2]};
      if (size.width == 0 || size.height == 0) return std::nullopt;
      return size;
    }
    at += length;
  }
}

std::optional<FrameSize> jpeg_frame_size(std::string_view bytes) {
  return jpeg_frame_size([bytes](std::uint64_t offset, unsigned char* buffer, size_t size) {
    if (offset >= bytes.size()) return size_t{0};
    size_t available = std::min<size_t>(size, bytes.size() - offset);
    std::memcpy(buffer, bytes.data() + offset, available);
    return available;
  });
}

std::optional<FrameSize> jpeg_file_frame_size(const std::string& path) {
  struct stat status;
  int fd = native::open_to_look(path.c_str(), true, &status);
  if (fd < 0) return std::nullopt;
  std::optional<FrameSize> size = jpeg_file_frame_size(fd, status);
  close(fd);
  return size;
}

std::optional<FrameSize> jpeg_file_frame_size(int fd, const struct stat& status) {
  if (!S_ISREG(status.st_mode)) return std::nullopt;
  // The frame header is almost always in the first blocks: one read of
  // them (no more than the file holds), then the file itself for whatever
  // lies further.
  std::vector<unsigned char> head(
      std::min<size_t>(64 * 1024, static_cast<size_t>(std::max<off_t>(status.st_size, 0))));
  size_t head_size = read_at(fd, 0, head.data(), head.size());
  return jpeg_frame_size([&](std::uint64_t offset, unsigned char* buffer, size_t wanted) {
    if (offset + wanted <= head_size) {
      std::memcpy(buffer, head.data() + offset, wanted);
      return wanted;
    }
    return read_at(fd, offset, buffer, wanted);
  });
}

}  // namespace corvane::command
