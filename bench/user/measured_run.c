/* Runs a program to its end and prints what it cost, measured from a process small enough not
 * to inflate the child's peak memory (a child forked from a large process starts with the
 * parent's resident set, which the kernel's peak figure keeps across exec):
 *   measured_run PROGRAM [ARG]...
 * prints one line: wall_us cpu_us maxrss_kib exit_status (128+signal when killed). The child's
 * standard input, output and error are this process's. */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: measured_run PROGRAM [ARG]...\n");
    return 2;
  }
  long long start = now_us();
  pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) < 0) return 2;
  long long wall = now_us() - start;
  long long cpu = (long long)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000 +
                  ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  printf("%lld %lld %ld %d\n", wall, cpu, ru.ru_maxrss, code);
  return 0;
}
