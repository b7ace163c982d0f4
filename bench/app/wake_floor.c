/* The floor of an idle instrument's CPU: a program that only wakes threads at given rates, each
 * on an absolute schedule and doing nothing else, as the instrument's tasks wake at their periods
 * (tools/bench_instrument.py gives the rates it measured of the instrument's busiest threads).
 *
 *   wake_floor SECONDS RATE...   (RATE: wake-ups a second of one thread, at most 64 threads)
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

enum { kMaxThreads = 64 };

struct Waker {
    long periodNs;
    double seconds;
};

static void* wake(void* arg) {
    const struct Waker* w = arg;
    struct timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    const long long count = (long long)(w->seconds * 1e9 / (double)w->periodNs);
    for (long long i = 0; i < count; ++i) {
        at.tv_nsec += w->periodNs;
        while (at.tv_nsec >= 1000000000L) {
            at.tv_nsec -= 1000000000L;
            ++at.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL);
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (argc < 3 || argc - 2 > kMaxThreads) {
        fprintf(stderr, "usage: wake_floor SECONDS RATE... (1 to %d rates)\n", kMaxThreads);
        return 2;
    }
    const double seconds = atof(argv[1]);
    struct Waker wakers[kMaxThreads];
    pthread_t threads[kMaxThreads];
    int started = 0;
    for (int i = 2; i < argc; ++i) {
        const double rate = atof(argv[i]);
        if (rate <= 0.0) continue;
        wakers[started].periodNs = (long)(1e9 / rate);
        wakers[started].seconds = seconds;
        if (pthread_create(&threads[started], NULL, wake, &wakers[started]) == 0) ++started;
    }
    for (int i = 0; i < started; ++i) pthread_join(threads[i], NULL);
    return 0;
}
