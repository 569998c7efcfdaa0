/*
 * Runs a program to its end, feeding its standard input while collecting its output and error
 * text, and quotes words for a shell. One poll loop serves all three streams, so neither side can
 * block the other on a full pipe. The loop also watches for the child's exit and for a deadline
 * that starts when the input fails, if the options ask for one. After it, the child is reaped and
 * its exit status or signal goes into the result.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

extern char** environ;

namespace hal {
namespace {

// Owns one descriptor, with -1 for none. Copying is barred because two owners would close the same
// number twice, perhaps after it had been reused.
struct FD {
    int fd = -1;
    FD() = default;
    explicit FD(int value) : fd(value) {}
    FD(const FD&) = delete;
    FD& operator=(const FD&) = delete;
    ~FD() { reset(); }
    void reset()
    {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Inherited entries whose key also occurs in extra are dropped, then extra is appended: with
// "LANG=C" in extra, an inherited "LANG=de_DE" disappears. An entry without '=' is its own key.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra)
{
    std::vector<std::string> merged;
    auto keyOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry(*e);
        bool replaced = false;
        for (const auto& x : extra) replaced = replaced || keyOf(x) == keyOf(entry);
        if (!replaced) merged.push_back(std::move(entry));
    }
    merged.insert(merged.end(), extra.begin(), extra.end());
    return merged;
}

// Reads what is available; false at end of file or on an error.
bool drain(int fd, std::string& into, std::size_t limit)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            // Bytes past the limit are still read but thrown away, so the child does not stall on
            // a full pipe. With limit 100 and 90 bytes held, a read of 50 adds 10.
            const std::size_t room = into.size() < limit ? limit - into.size() : 0;
            into.append(buffer, std::min<std::size_t>(room, std::size_t(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Empty for now but still open. This needs a non-blocking descriptor; otherwise read()
        // would wait here.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

// launchError is set only when the child could not be started. Without an exit status or signal in
// the result, the child's end is unknown.
ChildResult RunChild(const ChildOptions& options)
{
    ChildResult result;
    if (options.argv.empty()) {
        result.launchError = EINVAL;
        return result;
    }
    int in[2], out[2], err[2];
    // Input goes through a socket pair rather than a pipe because send() with MSG_NOSIGNAL works
    // only on sockets. A child that closes its input then causes an error here, not a SIGPIPE.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
        result.launchError = errno;
        return result;
    }
    // Wrapped at once, so each early return below closes what was opened so far.
    FD inParent(in[0]), inChild(in[1]);
    if (pipe2(out, O_CLOEXEC) != 0) {
        result.launchError = errno;
        return result;
    }
    FD outParent(out[0]), outChild(out[1]);
    if (pipe2(err, O_CLOEXEC) != 0) {
        result.launchError = errno;
        return result;
    }
    FD errParent(err[0]), errChild(err[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates on 0, 1 and 2 do not inherit close-on-exec, while the originals do, so none
    // of the other ends made here stay open in the started program.
    posix_spawn_file_actions_adddup2(&actions, inChild.fd, 0);
    posix_spawn_file_actions_adddup2(&actions, outChild.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, errChild.fd, 2);
    // The child starts with default signal dispositions and an empty mask.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> environment = mergedEnvironment(options.environment);
    std::vector<char*> argv, envp;
    // The pointers refer into options.argv and environment, which both outlive the spawn call.
    for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = options.searchPath
                            ? posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data())
                            : posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        // posix_spawn returns its error code instead of setting errno.
        result.launchError = spawned;
        return result;
    }
    // The parent must drop the child's ends: while it held a write end itself, the outputs would
    // never reach end of file.
    inChild.reset();
    outChild.reset();
    errChild.reset();
    setNonBlocking(inParent.fd);
    setNonBlocking(outParent.fd);
    setNonBlocking(errParent.fd);

    std::size_t written = 0;
    // With nothing to send, the child sees end of input right away.
    if (options.input.empty()) inParent.reset();
    bool outOpen = true, errOpen = true, childGone = false, waited = false;
    int status = 0;
    // Set when the input failed and the wait for the child is bounded.
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> giveUpAt;
    // Used when the caller will wait no longer: a detached thread collects the child later so that
    // it does not stay a zombie. The pid is captured by value because this function returns first.
    auto reapInBackground = [pid] {
        std::thread([pid] {
            int ignored = 0;
            while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    };
    while (outOpen || errOpen || inParent.fd >= 0) {
        // poll() ignores negative descriptors, so finished streams keep their slot and the indexes
        // stay fixed.
        pollfd fds[3] = {{inParent.fd, POLLOUT, 0}, {outOpen ? outParent.fd : -1, POLLIN, 0},
                         {errOpen ? errParent.fd : -1, POLLIN, 0}};
        // The 100 ms limit lets the exit check and the deadline below run even when the child is
        // silent.
        const int ready = poll(fds, 3, 100);
        if (ready < 0 && errno != EINTR) break;
        if (inParent.fd >= 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t n = send(inParent.fd, options.input.data() + written, options.input.size() - written,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
            // A send may take only part of the input; the next round goes on from written.
            if (n > 0) written += std::size_t(n);
            if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                result.inputFailed = true;
                result.inputError = errno;
                inParent.reset();
                // Without this option a failed input does not bound the wait, and the child may
                // run on as long as it likes.
                if (options.stopOnInputFailure) giveUpAt = Clock::now() + options.inputFailureWait;
            } else if (written == options.input.size()) {
                inParent.reset();  // end of input
            }
        }
        if (outOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
            outOpen = drain(outParent.fd, result.output, options.outputLimit);
        if (errOpen && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
            errOpen = drain(errParent.fd, result.error, options.outputLimit);
        // A child that has exited while a process it started still holds
        // the pipes: take what is there and stop waiting for end of file.
        if (!childGone) {
            const pid_t reaped = waitpid(pid, &status, WNOHANG);
            if (reaped == pid) {
                childGone = waited = true;
            } else if (reaped < 0 && errno == ECHILD) {
                childGone = true;  // reaped elsewhere (SIGCHLD ignored): no status to report
            }
        }
        if (childGone) {
            if (outOpen) drain(outParent.fd, result.output, options.outputLimit);
            if (errOpen) drain(errParent.fd, result.error, options.outputLimit);
            // Input still unsent when the child is gone is reported as a broken pipe, even though
            // no send failed.
            if (inParent.fd >= 0 && written < options.input.size()) {
                result.inputFailed = true;
                result.inputError = EPIPE;
            }
            break;
        }
        if (giveUpAt && Clock::now() >= *giveUpAt) {
            // Returns the output gathered so far, with neither exit status nor signal.
            reapInBackground();
            return result;
        }
    }
    if (!childGone && giveUpAt) {
        // Its outputs are closed, but it may still run: wait no longer than
        // the time left.
        for (;;) {
            // waitpid() has no timeout, so the child is polled every 5 ms until it ends or the
            // deadline passes.
            const pid_t reaped = waitpid(pid, &status, WNOHANG);
            if (reaped == pid) waited = true;
            if (reaped == pid || (reaped < 0 && errno != EINTR)) break;
            if (Clock::now() >= *giveUpAt) {
                reapInBackground();
                return result;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    } else if (!childGone) {
        pid_t reaped = -1;
        // No deadline applies here, so this blocks until the child ends, repeating when a signal
        // interrupts the wait.
        while ((reaped = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        waited = reaped == pid;
    }
    if (!waited) return result;  // neither an exit status nor a signal known
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

// Inside single quotes a POSIX shell takes everything literally except the quote itself. Each one
// therefore closes the quoting, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
// Empty text gives '', which is still a word.
std::string ShellWord(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

}  // namespace hal
