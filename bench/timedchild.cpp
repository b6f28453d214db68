// Stands where the standalone updater looks for its uploader and runs the
// real one (BENCH_REAL_UPLOADER) with the same arguments, output and working
// folder; appends one line to BENCH_TIMES_FILE per run:
//   <start ns> <end ns> <user µs> <system µs>
// with the monotonic clock around the real uploader's life and its CPU time.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

long long nowNs()
{
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

} // namespace

int main(int, char *argv[])
{
    const char *real = std::getenv("BENCH_REAL_UPLOADER");
    const char *times = std::getenv("BENCH_TIMES_FILE");
    if (!real || !times)
        return 98;
    const long long start = nowNs();
    const pid_t pid = fork();
    if (pid == 0) {
        argv[0] = const_cast<char *>(real);
        execv(real, argv);
        _exit(127);
    }
    if (pid < 0)
        return 97;
    int status = 0;
    rusage usage {};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    const long long end = nowNs();
    if (FILE *file = std::fopen(times, "a")) {
        std::fprintf(file, "%lld %lld %lld %lld\n", start, end,
                     usage.ru_utime.tv_sec * 1000000LL + usage.ru_utime.tv_usec,
                     usage.ru_stime.tv_sec * 1000000LL + usage.ru_stime.tv_usec);
        std::fclose(file);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
