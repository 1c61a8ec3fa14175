/* Runs one program and prints what it cost: wall ns, user us, system us, peak RSS KiB, status.

    cost_launcher OUT ERR PROGRAM [ARG...]

The child's peak RSS counts every address space it ever had, the one it was forked with
included; a Python parent would lend it more than either measured program uses. So the
fork happens here, in a process a few hundred KiB large, and the numbers come from wait4
with microsecond precision (GNU time rounds to 10 ms, more than a run's whole CPU time).
Only libc is used, so this process adds nothing to what it measures. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long microseconds(struct timeval t) { return t.tv_sec * 1000000LL + t.tv_usec; }

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: cost_launcher OUT ERR PROGRAM [ARG...]\n");
    return 2;
  }
  int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || err < 0 || in < 0) {
    perror("cost_launcher: open");
    return 2;
  }
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = fork();
  if (pid < 0) {
    perror("cost_launcher: fork");
    return 2;
  }
  if (pid == 0) {
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(argv[3], argv + 3);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) {
    perror("cost_launcher: wait4");
    return 2;
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  long long wallNs = (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  printf("%lld %lld %lld %ld %d\n", wallNs, microseconds(usage.ru_utime),
         microseconds(usage.ru_stime), usage.ru_maxrss, code);
  return 0;
}
