// The audio server's control channel: a restart on request, answers, the
// private folder, and peers of another user turned away.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "hal/HalControl.h"
#include "hal/HalServer.h"

namespace {

constexpr uid_t kNobody = 65534;

// Sends one request line; the answer line, "" when none comes. -1 in
// `connectError` when the connection itself succeeded.
std::string Request(const std::string& path, const std::string& line, int* connectError = nullptr)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (connectError) *connectError = errno;
        close(fd);
        return {};
    }
    if (connectError) *connectError = -1;
    (void)!send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    std::string answer;
    char c = 0;
    while (read(fd, &c, 1) == 1 && c != '\n') answer += c;
    close(fd);
    return answer;
}

class ControlChannel : public ::testing::Test {
protected:
    void SetUp() override
    {
        HalServerSettings s;
        HalServerSettingsInit(&s);
        s.clockMode = kHalClockStepped;
        ASSERT_EQ(HalServerStart(&s), kHalNoError);
        ASSERT_EQ(HalControlStart(), kHalNoError);
        path = HalControlSocketPath();
        ASSERT_FALSE(path.empty());
    }
    void TearDown() override
    {
        HalControlStop();
        if (HalServerIsRunning()) HalServerStop();
    }
    std::string path;
};

TEST_F(ControlChannel, RestartsTheServerOnRequest)
{
    const uint64_t starts = HalServerStartCount();
    const unsigned long requests = HalControlRestartRequests();
    EXPECT_EQ(Request(path, "restart\n"), "ok");
    EXPECT_EQ(HalServerStartCount(), starts + 1);
    EXPECT_TRUE(HalServerIsRunning());
    EXPECT_EQ(Request(path, "reboot\n"), "error unknown request");
    EXPECT_EQ(HalControlRestartRequests(), requests + 1);

    ASSERT_EQ(HalServerStop(), kHalNoError);
    EXPECT_EQ(Request(path, "restart\n").rfind("error ", 0), 0u);  // nothing to restart
    EXPECT_EQ(HalControlStart(), kHalNoError);                     // already open: same channel
    EXPECT_EQ(HalControlSocketPath(), path);
}

TEST_F(ControlChannel, FolderIsPrivateAndGoesAwayWhenClosed)
{
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    struct stat info {};
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, geteuid());
    HalControlStop();
    EXPECT_EQ(HalControlSocketPath(), "");
    EXPECT_FALSE(std::filesystem::exists(folder));
}

// Runs `body` in a child process as the user nobody; its exit status.
template <class Body>
int AsNobody(Body body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(99);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

TEST_F(ControlChannel, OtherUsersAreTurnedAway)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const uint64_t starts = HalServerStartCount();
    // The folder keeps them out...
    EXPECT_EQ(AsNobody([&] {
                  int error = 0;
                  Request(path, "restart\n", &error);
                  return error == EACCES ? 0 : 1;
              }),
              0);
    // ...and with the folder opened, the peer check still refuses them.
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    chmod(folder.c_str(), 0755);
    chmod(path.c_str(), 0666);
    EXPECT_EQ(AsNobody([&] {
                  int error = 0;
                  const std::string answer = Request(path, "restart\n", &error);
                  return error == -1 && answer.empty() ? 0 : 1;
              }),
              0);
    EXPECT_EQ(HalServerStartCount(), starts);
    EXPECT_EQ(Request(path, "restart\n"), "ok");  // its own user is served
}

}  // namespace
