// tree.write(path) and its dry run's serialisation, whichever interpreter,
// and what the two writers' equivalents share:
// the document is made in memory first (native/write.h), so that a tree the
// writer would refuse is declined before anything is opened, then written
// as open(path, "wb") or open(path, "w") would (native/files.h).
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "host/interpreter.h"
#include "host/plain_path.h"
#include "native/files.h"
#include "native/native.h"
#include "native/reach.h"
#include "native/stand_in.h"
#include "native/write.h"

namespace corvane::native {
namespace {

// The file is written in pieces of this size, so that an interrupt is seen
// between them.
constexpr size_t kWriteSlice = 1 << 20;

// Opens `path` for writing, the bytes, close: false on any failure, which
// the interpreter's write then meets (or not) for itself.
bool write_file(PyObject* path, std::string& bytes, Precheck* before) {
  const char* name = plain_path(path);
  if (!name) return false;
  int fd = open_for_writing(name, nullptr, before);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t written = 0; ok && written < bytes.size();) {
    if (interrupt_pending()) {
      ok = false;
      break;
    }
    ssize_t put = ::write(fd, bytes.data() + written, std::min(bytes.size() - written, kWriteSlice));
    if (put >= 0) {
      written += static_cast<size_t>(put);
    } else if (errno != EINTR) {
      ok = false;
    }
  }
  struct stat status;
  bool told = ok && written_whole && fstat(fd, &status) == 0;
  if (close(fd) != 0 || !ok) return false;
  if (told) written_whole->wrote(bytes, status, nullptr, &bytes);
  return true;
}

}  // namespace

bool plain_namespace_map(PyObject* map, PyObject*) {
  if (!PyDict_CheckExact(map)) return false;
  Py_ssize_t position = 0;
  PyObject *uri, *prefix;
  while (PyDict_Next(map, &position, &uri, &prefix))
    if (!is_exact_text(uri) || !is_exact_text(prefix)) return false;
  return true;
}

bool write(PyObject* write, PyObject* path, Precheck* before) {
  return stand_in<bool>(&Timings::write, [&] {
    std::string bytes;
    return serialize_document(write, &bytes) && write_file(path, bytes, before);
  });
}

bool serialize(PyObject* write, std::string* bytes) {
  return stand_in<bool>(nullptr, [&] { return serialize_document(write, bytes); });
}

}  // namespace corvane::native
