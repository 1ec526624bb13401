// Stands in for the web browser in the launch benchmark: the program starts it with the page's
// address, and it appends the wall-clock time of its start (nanoseconds since the epoch) and the
// address to the file named by KEYVIO_BENCH_STAMP.
#include <time.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const char* path = std::getenv("KEYVIO_BENCH_STAMP");
    if (!path) return 2;
    std::FILE* f = std::fopen(path, "a");
    if (!f) return 1;
    std::fprintf(f, "%lld %s\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec,
                 argc > 1 ? argv[1] : "");
    std::fclose(f);
    return 0;
}
