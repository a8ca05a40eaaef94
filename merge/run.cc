// The run's world: each effect the module body asks for, performed by the
// interpreter's own operation, resolved afresh at each use, or by its native
// equivalent where that gives exactly the interpreter's result.  Nothing
// here catches a failure: the first one ends the run at the line of the
// step that raised it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "host/ops.h"
#include "host/plain_path.h"
#include "host/strings.h"
#include "merge/effects.h"
#include "native/native.h"

namespace corvane {

void after_native() { check_status(PyErr_CheckSignals()); }

Ref os_path(const Module& m, const Ref& operation) {
  return m.global(m.names.os).attr(m.names.path).attr(operation);
}

Ref call_join(const Ref& join, const Ref& directory, const Ref& entry) {
  if (Ref path = native::join(join.get(), directory.get(), entry.get())) {
    after_native();
    return path;
  }
  return join.call({directory, entry});
}

void raise_named_pipe(const Module& m, const Ref& path) {
  const Names& n = m.names;
  Ref arguments = check(PyTuple_Pack(1, path.get()));
  Ref message = str_percent(n.named_pipe_message, arguments);
  PyErr_SetObject(m.global(n.shutil).attr(n.SpecialFileError).get(), message.get());
  throw HostError();
}

bool RunEffects::exists(const Module& m, const Ref& path_name) {
  return truth(os_path(m, m.names.exists).call({m.global(path_name)}));
}

void RunEffects::make_directories(const Module& m, const Ref& directory_name) {
  m.global(m.names.os).attr(m.names.makedirs).call({m.global(directory_name)});
}

Ref RunEffects::list(const Module& m, const Ref& directory_name) {
  return m.global(m.names.os).attr(m.names.listdir).call({m.global(directory_name)});
}

// Opening a named pipe waits for the other end, with no end when there is
// none.  A path that cannot be examined (OSError) is left to the operation,
// which reports it as it would any unreadable file.
bool RunEffects::is_named_pipe(const Module& m, const Ref& path_name) {
  const Names& n = m.names;
  Ref path = m.global(path_name);
  if (const char* plain = plain_path(path.get())) {
    // What os.stat would tell of a plain path, without its result object.
    struct stat status;
    return stat(plain, &status) == 0 && S_ISFIFO(status.st_mode);
  }
  Ref status = Ref::steal(
      PyObject_CallFunctionObjArgs(m.global(n.os).attr(n.stat).get(), path.get(), nullptr));
  if (!status) {
    if (!PyErr_ExceptionMatches(system_error_class())) throw HostError();
    PyErr_Clear();
    return false;
  }
  return S_ISFIFO(long_value(status.attr(n.st_mode)));
}

void RunEffects::copy(const Module& m, const Ref& source_name, const Ref& destination_name,
                      Precheck& before) {
  Ref copy = m.global(m.names.shutil).attr(m.names.copy);
  Ref from = m.global(source_name);
  Ref to = m.global(destination_name);
  {
    Listening listening(listener(m, destination_name));
    if (native::copy(copy.get(), from.get(), to.get(), &before)) return after_native();
  }
  before.ensure();
  copy.call({from, to});
}

bool RunEffects::copy_unless(const Module& m, const Ref& source_name, const Ref& destination_name,
                             Precheck& before, const ByteLook& holds) {
  Ref copy = m.global(m.names.shutil).attr(m.names.copy);
  Ref from = m.global(source_name);
  Ref to = m.global(destination_name);
  bool held = false;
  if (native::copy_unless(copy.get(), from.get(), to.get(), &before, holds, &held)) {
    after_native();
    return !held;
  }
  if (file_bytes_hold(from, holds)) return false;
  before.ensure();
  copy.call({from, to});
  return true;
}

bool file_bytes_hold(const Ref& path_value, const ByteLook& holds) {
  std::string path;
  try {
    path = path_bytes(path_value);
  } catch (const HostError&) {
    PyErr_Clear();
    return true;
  }
  struct stat status;
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  // The access time stays as it was where the kernel lets us (the file's
  // owner): the copy or the parse that follows reads as it always does.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  std::string bytes;
  bool read_whole = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  if (read_whole) {
    bytes.resize(static_cast<size_t>(status.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t got = read(fd, bytes.data() + done, bytes.size() - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    // A file that changed under us is left to the parse.
    char more;
    read_whole = done == bytes.size() && read(fd, &more, 1) == 0;
  }
  close(fd);
  return !read_whole || holds(bytes);
}

Ref parse_path(const Module& m, const Ref& path, Precheck& before) {
  Ref parse = m.global(m.names.ET).attr(m.names.parse);
  if (Ref tree = native::parse(parse.get(), path.get(), &before)) {
    after_native();
    return tree;
  }
  before.ensure();
  return parse.call({path});
}

Ref RunEffects::parse(const Module& m, const Ref& path_name, Precheck& before) {
  return parse_path(m, m.global(path_name), before);
}

void RunEffects::write(const Module& m, const Ref* tree_name, const Ref& path_name,
                       Precheck& before) {
  if (!tree_name) return before.ensure();  // the run never goes on past a failed parse
  Ref write = m.global(*tree_name).attr(m.names.write);
  Ref path = m.global(path_name);
  {
    Listening listening(listener(m, path_name));
    if (native::write(write.get(), path.get(), &before)) return after_native();
  }
  before.ensure();
  write.call({path});
}

WrittenClasses* RunEffects::listener(const Module& m, const Ref& destination_name) {
  return &destination_name == &m.names.xml_to_file && written_.gathers(m) ? &written_ : nullptr;
}

bool RunEffects::written_classes(const Module& m, const Ref& path_name,
                                 std::vector<splits::ObjectClass>* classes) {
  if (!written_.told()) return false;
  // ET.parse as the step would resolve it, looked up without running code:
  // only the interpreter's own parse, and finds, give what the bytes make.
  PyObject* et = PyDict_GetItem(m.dict.get(), m.names.ET.get());
  PyObject* parse = et && PyModule_CheckExact(et)
                        ? PyDict_GetItem(PyModule_GetDict(et), m.names.parse.get())
                        : nullptr;
  PyObject* path = PyDict_GetItem(m.dict.get(), path_name.get());
  const char* plain = path ? plain_path(path) : nullptr;
  if (!parse || !plain || !native::parse_is_own(parse) ||
      !native::finds_are_own(parse) || !written_.classes_of(plain, classes))
    return false;
  after_native();
  return true;
}

void RunEffects::print_entry_line(const Module& m, const Ref& line_template) {
  Ref print = print_function(m);
  print_line(print, line_template.attr(m.names.format).call({m.global(m.names.xml_name)}));
}

bool RunEffects::is_directory(const Module& m, const Ref& path_name) {
  return truth(os_path(m, m.names.isdir).call({m.global(path_name)}));
}

bool RunEffects::is_file(const Module& m, const Ref& path_name) {
  return truth(os_path(m, m.names.isfile).call({m.global(path_name)}));
}

Ref RunEffects::read_file(const Module& m, const Ref& path_name) {
  const Names& n = m.names;
  Ref file = m.global(n.open).call({m.global(path_name), n.read_binary});
  Ref text = file.attr(n.read).call({});
  file.attr(n.close).call({});
  return text;
}

void RunEffects::write_file(const Module& m, const Ref& path_name, const Ref& text_name,
                           Precheck& before) {
  const Names& n = m.names;
  before.ensure();
  Ref file = m.global(n.open).call({m.global(path_name), n.write_binary});
  file.attr(n.write).call({m.global(text_name)});
  file.attr(n.close).call({});
}

}  // namespace corvane
