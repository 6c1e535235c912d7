/*
 * Implements locks, threads, timers, the debug channel and quitting on signals over POSIX and the
 * C++ library. A timer is a joinable thread that sleeps to absolute deadlines and shares a stop
 * flag with its stopper under a lock. Quitting rests on an atomic signal number and a pipe, both
 * set by the signal handler, so code can either ask or wait in poll. os_quit_signals_install has
 * to run first for the pipe to exist; without it os_run_ending_children_on_quit just makes its
 * call.
 */
#include "platform/os.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

// A recursive mutex counts its entries, so each enter needs its own leave on the same thread
// before another thread can get in.
struct os_mutex {
    std::recursive_mutex m;
};

os_mutex *os_mutex_new()
{
    return new (std::nothrow) os_mutex;
}
void os_mutex_free(os_mutex *m)
{
    delete m;
}
void os_mutex_enter(os_mutex *m)
{
    m->m.lock();
}
void os_mutex_leave(os_mutex *m)
{
    m->m.unlock();
}

namespace
{
// Carries the arguments of os_thread_start to the new thread. It lives on the heap because the
// starter may return before the thread reads it; thread_main frees it, or the starter when no
// thread was created.
struct thread_start {
    os_thread_fn fn;
    void *param;
    int priority;
};

void *thread_main(void *arg)
{
    thread_start start = *static_cast<thread_start *>(arg);
    delete static_cast<thread_start *>(arg);
    // Lower priorities are always allowed; raising one needs privileges and
    // silently stays at normal when refused.
    static const int nice_of[] = {10, 5, 0, -5, -10, -15};
    int code = start.priority;
    if (code < -2 || code > 3) code = 0;
    // Code 2 reads index 4 and gives nice -10; a code outside -2..3 became 0, reads index 2 and
    // leaves the priority alone. On Linux setpriority with id 0 changes the calling thread only,
    // so this has to run on the new thread.
    int nice_value = nice_of[code + 2];
    if (nice_value != 0) setpriority(PRIO_PROCESS, 0, nice_value);
    start.fn(start.param);
    return nullptr;
}
} // namespace

uintptr_t os_thread_start(os_thread_fn fn, void *param, int priority)
{
    if (!fn) return 0;
    auto *start = new (std::nothrow) thread_start{fn, param, priority};
    if (!start) return 0;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t id;
    int rc = pthread_create(&id, &attr, thread_main, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread took the record over, so it is still owned here.
        delete start;
        return 0;
    }
    return uintptr_t(id);
}

uint64_t os_monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

void os_sleep_ms(uint32_t ms)
{
    timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    // On an interruption nanosleep stores the time left back into ts, so the loop sleeps only the
    // remainder and signals do not lengthen the wait.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The period, callback and parameter are fixed before the thread starts; stop is the field that
// changes afterwards, guarded by lock and announced through wake.
struct os_timer {
    pthread_t id;
    uint32_t period_ms;
    os_timer_fn fn;
    void *param;
    pthread_mutex_t lock;
    pthread_cond_t wake;
    bool stop;
};

namespace
{
std::mutex timers_lock;
// Timers started and not yet stopped. os_timer_stop compares its pointer with these before it
// reads through it, so a second stop of the same timer does nothing.
std::vector<os_timer *> timers_running;

void *timer_main(void *arg)
{
    auto *t = static_cast<os_timer *>(arg);
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    pthread_mutex_lock(&t->lock);
    for (;;) {
        // The deadline moves on from the previous deadline, not from the current time, so callback
        // time adds no drift. With a 100 ms period, a callback that starts at 100 and ends at 350
        // is followed at once by the calls due at 200 and 300. Both nanosecond parts are below one
        // second, so a single carry is enough.
        next.tv_nsec += long(t->period_ms % 1000) * 1000000L;
        next.tv_sec += t->period_ms / 1000;
        if (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            next.tv_sec += 1;
        }
        // A condition wait may wake without cause, so only the timeout or the stop flag ends this
        // loop. A stop set during the callback is seen here before any wait.
        while (!t->stop) {
            int rc = pthread_cond_timedwait(&t->wake, &t->lock, &next);
            if (rc == ETIMEDOUT) break;
        }
        if (t->stop) break;
        // The callback runs unlocked, so it or another thread can take the lock in os_timer_stop
        // meanwhile.
        pthread_mutex_unlock(&t->lock);
        t->fn(t->param);
        pthread_mutex_lock(&t->lock);
    }
    pthread_mutex_unlock(&t->lock);
    return nullptr;
}
} // namespace

os_timer *os_timer_start(uint32_t period_ms, os_timer_fn fn, void *param)
{
    if (!fn) return nullptr;
    auto *t = new (std::nothrow) os_timer;
    if (!t) return nullptr;
    t->period_ms = period_ms ? period_ms : 1;
    t->fn = fn;
    t->param = param;
    t->stop = false;
    pthread_mutex_init(&t->lock, nullptr);
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    // Must be the clock timer_main reads for its deadlines; the default is the wall clock, against
    // which they would mean nothing.
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&t->wake, &ca);
    pthread_condattr_destroy(&ca);
    if (pthread_create(&t->id, nullptr, timer_main, t) != 0) {
        pthread_cond_destroy(&t->wake);
        pthread_mutex_destroy(&t->lock);
        delete t;
        return nullptr;
    }
    std::lock_guard<std::mutex> g(timers_lock);
    timers_running.push_back(t);
    return t;
}

void os_timer_stop(os_timer *t)
{
    if (!t) return;
    {
        // Finding and removing under one lock lets just one of several concurrent stops go on to
        // end the thread.
        std::lock_guard<std::mutex> g(timers_lock);
        bool found = false;
        for (size_t i = 0; i < timers_running.size(); i++) {
            if (timers_running[i] == t) {
                timers_running.erase(timers_running.begin() + long(i));
                found = true;
                break;
            }
        }
        if (!found) return;
    }
    // Setting the flag under the lock keeps the signal from falling between the thread's check of
    // stop and its wait, where it would be lost.
    pthread_mutex_lock(&t->lock);
    t->stop = true;
    pthread_cond_signal(&t->wake);
    pthread_mutex_unlock(&t->lock);
    if (pthread_equal(t->id, pthread_self())) {
        // Stopped from its own callback: the thread ends after the callback
        // returns; its record stays allocated since the loop still reads it.
        pthread_detach(t->id);
        return;
    }
    // Waits for a callback in progress, so the caller must not hold a lock that callback needs.
    // Only after the join is nobody left using the lock and the condition.
    pthread_join(t->id, nullptr);
    pthread_cond_destroy(&t->wake);
    pthread_mutex_destroy(&t->lock);
    delete t;
}

bool os_host_name(char *buf, size_t size)
{
    if (!buf || size == 0) return false;
    if (gethostname(buf, size) != 0) return false;
    // gethostname need not terminate a name it had to cut.
    buf[size - 1] = 0;
    return buf[0] != 0;
}

void os_debug_write(const char *text, size_t n)
{
    static std::mutex lock;
    std::lock_guard<std::mutex> g(lock);
    // write may take only part of the text, so the rest is sent in further rounds under the same
    // lock. Errors other than an interruption drop what is left.
    while (n > 0) {
        ssize_t w = write(2, text, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text += w;
        n -= size_t(w);
    }
}

namespace
{
// The signal that asked to quit, 0 before any.
std::atomic<int> os_quit_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");
// The first ending signal writes one byte into it; the read end stays
// readable from then on.
int os_quit_pipe[2] = {-1, -1};

void os_on_quit_signal(int sig)
{
    // exchange answers the earlier value, so only the first signal sees 0 and goes on to write.
    // errno is restored because the handler may have interrupted code about to read it.
    if (os_quit_signal.exchange(sig) == 0) {
        const int saved = errno;
        if (os_quit_pipe[1] >= 0) {
            const ssize_t written = write(os_quit_pipe[1], "q", 1);
            (void) written; // one byte into an empty pipe
        }
        errno = saved;
        return;
    }
    // Asked twice: end now. The signal is blocked while its handler runs,
    // so it is delivered with the default action right after the return.
    signal(sig, SIG_DFL);
    raise(sig);
}
} // namespace

void os_quit_signals_install()
{
    // Non-blocking, so the handler can never hang in write. Should the pipe fail,
    // os_quit_requested still works and os_quit_fd answers -1.
    if (os_quit_pipe[0] < 0 && pipe2(os_quit_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        os_quit_pipe[0] = os_quit_pipe[1] = -1;
    for (int sig : {SIGTERM, SIGINT}) {
        struct sigaction old = {};
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction action = {};
        action.sa_handler = os_on_quit_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(sig, &action, nullptr);
    }
}

bool os_quit_requested()
{
    return os_quit_signal.load() != 0;
}

int os_quit_fd()
{
    return os_quit_pipe[0];
}

namespace
{

// The processes whose parent is this process.
std::vector<pid_t> os_child_processes()
{
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    if (!proc) return found;
    const pid_t self = getpid();
    while (const dirent *e = readdir(proc)) {
        char *end = nullptr;
        const long pid = strtol(e->d_name, &end, 10);
        // Keeps only wholly numeric names, which are the processes; "self" parses as 0 and is
        // skipped.
        if (pid <= 0 || *end) continue;
        char path[64], stat[512];
        snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        const ssize_t n = read(fd, stat, sizeof stat - 1);
        close(fd);
        if (n <= 0) continue;
        stat[n] = 0;
        // "pid (name) state ppid ...": the name may hold anything but ends
        // at the last parenthesis.
        const char *after = strrchr(stat, ')');
        char state;
        long parent;
        if (after && sscanf(after + 1, " %c %ld", &state, &parent) == 2 && parent == self)
            found.push_back(pid_t(pid));
    }
    closedir(proc);
    return found;
}

void os_kill_children_but(const std::vector<pid_t> &kept)
{
    for (pid_t child : os_child_processes())
        if (std::find(kept.begin(), kept.end(), child) == kept.end()) kill(child, SIGKILL);
}

} // namespace

void os_run_ending_children_on_quit(void (*fn)(void *), void *param)
{
    int done[2];
    const int quit = os_quit_fd();
    if (quit < 0 || pipe2(done, O_CLOEXEC) != 0) {
        fn(param);
        return;
    }
    // Children that already run are noted before fn starts, so the watcher spares them.
    const std::vector<pid_t> before = os_child_processes();
    // After the signal the watcher goes on ending new children until the
    // call returns: the call may start its child only after the signal.
    std::thread watcher([quit, &done, &before] {
        pollfd waits[2] = {{done[0], POLLIN, 0}, {quit, POLLIN, 0}};
        int count = 2, timeout = -1;
        for (;;) {
            const int ready = poll(waits, nfds_t(count), timeout);
            if (ready < 0 && errno != EINTR) return;
            if (ready > 0 && waits[0].revents) return;
            if (ready > 0 && count == 2 && waits[1].revents) {
                // The quit descriptor stays readable and would make each poll return at once. It
                // is dropped from the set, and a 20 ms timeout paces the repeated scans instead.
                count = 1;
                timeout = 20;
            }
            if (count == 1) os_kill_children_but(before);
        }
    });
    fn(param);
    // Closing the write end raises a hang-up on done[0], which ends the watcher without a byte
    // being sent. The join comes before the read end closes and before this frame ends, since the
    // watcher uses both done and before.
    close(done[1]);
    watcher.join();
    close(done[0]);
}
