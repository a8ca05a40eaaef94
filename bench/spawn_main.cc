// bench_spawn RESULT_FILE STDOUT_FILE STDERR_FILE PROGRAM [ARG ...]
//
// Runs PROGRAM with its output sent to the two files, waits for it with
// wait4 and writes "<wall seconds> <peak RSS KiB> <wait status>" to
// RESULT_FILE.  The benchmark driver starts commands through this small
// process rather than forking itself: a forked child keeps the resident
// pages of its parent, and ru_maxrss, which exec does not reset, would then
// report the driver's size for any command smaller than the driver.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

int open_for_output(const char* path) {
  return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: bench_spawn RESULT_FILE STDOUT_FILE STDERR_FILE PROGRAM [ARG ...]\n");
    return 2;
  }
  int out = open_for_output(argv[2]);
  int err = open_for_output(argv[3]);
  if (out < 0 || err < 0) {
    fprintf(stderr, "bench_spawn: cannot open the output files: %s\n", strerror(errno));
    return 2;
  }
  double start = now();
  pid_t pid = fork();
  if (pid < 0) {
    fprintf(stderr, "bench_spawn: fork: %s\n", strerror(errno));
    return 2;
  }
  if (pid == 0) {
    dup2(out, 1);
    dup2(err, 2);
    execv(argv[4], argv + 4);
    fprintf(stderr, "bench_spawn: cannot run %s: %s\n", argv[4], strerror(errno));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      fprintf(stderr, "bench_spawn: wait4: %s\n", strerror(errno));
      return 2;
    }
  }
  double wall = now() - start;
  FILE* result = fopen(argv[1], "w");
  if (!result) {
    fprintf(stderr, "bench_spawn: cannot open %s: %s\n", argv[1], strerror(errno));
    return 2;
  }
  fprintf(result, "%.6f %ld %d\n", wall, usage.ru_maxrss, status);
  return fclose(result) == 0 ? 0 : 2;
}
