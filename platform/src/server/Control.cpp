// The control channel of hal/HalControl.h.
#include "hal/HalControl.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "hal/HalServer.h"

namespace {

// One thread serves a Unix socket in a folder of its own, one connection at a time. mutex_
// serializes start, stop and path, and listenFD_ >= 0 marks the channel as running.
class ControlChannel {
 public:
  static ControlChannel& instance() {
    static ControlChannel* channel = new ControlChannel();  // outlives static destructors
    return *channel;
  }

  // A second start succeeds without doing anything. Once the folder exists, each failing step
  // leaves through fail(), which undoes whatever was set up so far.
  HalStatus start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (listenFD_ >= 0) return kHalNoError;
    std::string base = "/tmp";
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && privateFolder(runtime)) base = runtime;
    std::string pattern = base + "/tandrel-hal-XXXXXX";
    // mkdtemp makes the folder with mode 0700: nobody else can reach the socket.
    if (mkdtemp(pattern.data()) == nullptr) return kHalUnspecifiedError;
    folder_ = pattern;
    path_ = folder_ + "/control";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must fit sun_path with its terminator: with the 108 bytes Linux has there, at most
    // 107 characters.
    if (path_.size() >= sizeof(address.sun_path)) return fail();
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    listenFD_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFD_ < 0) return fail();
    if (bind(listenFD_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listenFD_, 4) != 0)
      return fail();
    chmod(path_.c_str(), 0600);
    // The pipe must exist before the thread starts, as the thread polls it and stop() uses it to
    // end that poll.
    if (pipe2(wakePipe_, O_CLOEXEC) != 0) return fail();
    thread_ = std::thread([this] { serve(); });
    static bool exitHook = false;
    // The hook is registered once even if the channel starts again after a stop. The channel
    // object is not destroyed at exit, so this stop is what removes the socket and its folder.
    if (!exitHook) {
      exitHook = true;
      std::atexit([] { ControlChannel::instance().stop(); });
    }
    return kHalNoError;
  }

  void stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (listenFD_ < 0) return;
    const char wake = 'q';
    (void)!write(wakePipe_[1], &wake, 1);
    // Joining with mutex_ held works because serve() does not take it. The channel's own thread
    // must not get here, since it would join itself.
    if (thread_.joinable()) thread_.join();
    close();
  }

  std::string path() {
    std::lock_guard<std::mutex> lock(mutex_);
    return listenFD_ >= 0 ? path_ : std::string();
  }

  unsigned long requests() const { return requests_.load(); }

 private:
  // A folder of ours that nobody else may enter.
  static bool privateFolder(const char* folder) {
    // The effective user must own the folder, with no permission bits for group or others: mode
    // 0700 passes, 0750 does not (0750 & 077 is 050).
    struct stat info {};
    return stat(folder, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
           (info.st_mode & 077) == 0;
  }

  HalStatus fail() {
    close();
    return kHalUnspecifiedError;
  }

  // Also cleans up after a half-finished start, so each descriptor and path is tested first. The
  // socket file goes before the folder, because rmdir takes only an empty one.
  void close() {
    if (listenFD_ >= 0) ::close(listenFD_);
    for (int& fd : wakePipe_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    listenFD_ = -1;
    if (!path_.empty()) unlink(path_.c_str());
    if (!folder_.empty()) rmdir(folder_.c_str());
    path_.clear();
    folder_.clear();
  }

  void serve() {
    for (;;) {
      pollfd fds[2] = {{listenFD_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the listening socket, so a stop wins over clients that are still waiting.
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const int fd = accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      handle(fd);
      ::close(fd);
    }
  }

  // One request: a line "restart", answered "ok" or "error <status>".
  void handle(int fd) {
    ucred peer{};
    socklen_t size = sizeof(peer);
    // The kernel reports who connected. Only the same effective user or root gets an answer; for
    // others the connection closes without a reply.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || (peer.uid != geteuid() && peer.uid != 0))
      return;
    std::string line;
    char c = 0;
    // After 64 characters without a newline the loop ends, and the text is answered as an unknown
    // request.
    while (line.size() < 64) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) return;  // a silent peer cannot hold the channel
      if (read(fd, &c, 1) != 1) return;
      if (c == '\n') break;
      line.push_back(c);
    }
    std::string reply;
    if (line == "restart") {
      // Counted before the outcome is known, so failed restarts are included.
      requests_.fetch_add(1);
      // Runs on the channel's thread: the client gets its reply after the restart has finished,
      // and later connections queue until then.
      const HalStatus status = HalServerRestart();
      reply = status == kHalNoError ? "ok\n" : "error " + std::to_string(status) + "\n";
    } else {
      reply = "error unknown request\n";
    }
    (void)!send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  std::mutex mutex_;
  int listenFD_ = -1;
  int wakePipe_[2] = {-1, -1};
  std::string folder_;
  std::string path_;
  std::thread thread_;
  std::atomic<unsigned long> requests_{0};
};

}  // namespace

HalStatus HalControlStart(void) { return ControlChannel::instance().start(); }
void HalControlStop(void) { ControlChannel::instance().stop(); }
std::string HalControlSocketPath(void) { return ControlChannel::instance().path(); }
unsigned long HalControlRestartRequests(void) { return ControlChannel::instance().requests(); }
