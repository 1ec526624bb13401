/*
 * Runs a pcscd daemon and virtual card processes for the integration tests and confirms each step
 * by looking at the system from outside. ChildProcess forks, polls and ends one process;
 * PcscdFixture uses it for the daemon, CardProcess for a card. Start takes the machine-wide lock
 * where needed, checks ports and socket, writes reader.conf, launches pcscd and polls until the
 * socket answers and the ports listen. A card counts as inserted once /proc/net/tcp shows an
 * established connection on the reader's port. The daemon has to be up before a card is inserted,
 * because cards connect to ports that the daemon opens.
 */
#include "support/PcscdFixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winscard.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#ifndef KEYVIO_MINICARD_PATH
// Used when the build defines no path. A bare name has no slash, so ChildProcess::Start searches
// PATH for it; a defined path is run as it stands.
#define KEYVIO_MINICARD_PATH "keyvio-minicard"
#endif
#ifndef KEYVIO_SIM_PATH
#define KEYVIO_SIM_PATH "keyvio-sim"
#endif

namespace testsupport {

namespace {

bool FileExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// A name containing a slash comes back unchecked, which is why ChildProcess::Start tests it with
// access() again. The sbin folders are appended so that a daemon there is found even when the
// caller's PATH leaves them out. Empty when nothing executable matches.
std::string FindProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    dirs += ":/usr/sbin:/sbin";
    std::stringstream in(dirs);
    std::string dir;
    while (std::getline(in, dir, ':')) {
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// True when something accepts connections on the daemon's socket.
bool SocketAnswers(const char* path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying one byte less than the array holds leaves the last byte at the zero set by the
    // initialiser, so the path stays terminated.
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Lines of /proc/net/tcp and tcp6 as (local port, remote port, state).
struct TcpEntry {
    unsigned localPort;
    unsigned remotePort;
    unsigned state;
};

// Takes a fresh snapshot of the kernel's IPv4 and IPv6 tables on every call, so callers can poll
// it. A table that cannot be opened adds no entries, and a line with fewer than four fields is
// skipped.
std::vector<TcpEntry> TcpTable() {
    std::vector<TcpEntry> entries;
    for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            if (!(fields >> slot >> local >> remote >> state)) continue;
            // The address column is hex, "address:port", so 0100007F:558C gives 0x558C = 21900.
            // Searching for the last colon keeps the address part out of the number.
            auto port = [](const std::string& address) -> unsigned {
                auto colon = address.rfind(':');
                return colon == std::string::npos ? 0
                                                  : static_cast<unsigned>(std::stoul(
                                                        address.substr(colon + 1), nullptr, 16));
            };
            entries.push_back(
                {port(local), port(remote), static_cast<unsigned>(std::stoul(state, nullptr, 16))});
        }
    }
    return entries;
}

constexpr unsigned kTcpEstablished = 0x01;
constexpr unsigned kTcpListen = 0x0A;
constexpr unsigned kTcpTimeWait = 0x06;

}  // namespace

// The condition is tested before the deadline, so it runs at least once even with a zero time-out
// and once more after the final sleep. A slow condition can carry the call past the time-out,
// since the clock is read only between tests.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Compares the port alone, so a listener on any local address, IPv4 or IPv6, counts.
bool PortListening(uint16_t port) {
    for (const TcpEntry& e : TcpTable())
        if (e.localPort == port && e.state == kTcpListen) return true;
    return false;
}

// A local port the reader driver cannot bind yet: an earlier daemon closed connections on it,
// which linger in TIME_WAIT for up to a minute.
static bool PortLingering(uint16_t port) {
    for (const TcpEntry& e : TcpTable())
        if (e.localPort == port && e.state == kTcpTimeWait) return true;
    return false;
}

// The range the kernel picks local ports of client sockets from; {0, 0} when unknown.
static std::pair<int, int> EphemeralPorts() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0, high = 0;
    // The zero low bound tells Start to leave out its range check.
    if (!(in >> low >> high)) return {0, 0};
    return {low, high};
}

// A loopback connection shows up twice with its ports swapped. For a card on 21900, the reader's
// end has 21900 as local port and matches; the card's own end has it as remote port and does not.
bool PortConnected(uint16_t port) {
    for (const TcpEntry& e : TcpTable())
        if (e.localPort == port && e.state == kTcpEstablished) return true;
    return false;
}

// ---------------------------------------------------------------- ChildProcess

ChildProcess::~ChildProcess() {
    // Can block for the default grace period when the process ignores SIGTERM. Afterwards the
    // child has been reaped and leaves no zombie.
    Stop();
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& logFile) {
    error_.clear();
    if (Running()) {
        error_ = "process already running";
        return false;
    }
    if (argv.empty()) {
        error_ = "empty command line";
        return false;
    }
    // Looked up before the fork so that a missing program is reported through Error() instead of
    // as a child that exits at once.
    const std::string program = FindProgram(argv[0]);
    if (program.empty() || ::access(program.c_str(), X_OK) != 0) {
        error_ = "program not found: " + argv[0];
        return false;
    }
    // The pointers borrow the strings in `argv`, which outlive the exec. The list is built before
    // the fork because the child of a multi-threaded process should not allocate memory: another
    // thread may have held the allocator's lock.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string output = logFile.empty() ? "/dev/null" : logFile;

    // Both values are taken in the parent: the child compares its parent's PID with `starter`, and
    // the death signal follows the forking thread, so it is wanted only when that is the main
    // thread.
    const pid_t starter = ::getpid();
    const bool mainThread = ::gettid() == starter;
    pid_t pid = ::fork();
    if (pid < 0) {
        error_ = std::string("fork failed: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        // The signal is requested first and the parent checked second. A parent that dies before
        // the request sends no signal, but the changed getppid() then reveals it.
        if (mainThread) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != starter) ::_exit(127);  // the starter has already gone
        }
        // Append mode keeps the output of earlier starts, so a restarted daemon adds to the same
        // log. If the file cannot be opened, the child goes on with the output it inherited.
        int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
            ::close(fd);
        }
        int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, STDIN_FILENO);
        ::execv(program.c_str(), args.data());
        ::_exit(127);
    }
    // Success here means the fork worked. A failing exec shows up later as a process that has
    // ended with exit code 127.
    pid_ = pid;
    status_ = -1;
    return true;
}

// waitpid returns 0 while the child lives and its PID once it has ended, which also reaps it.
// `status_` keeps the raw wait status, so exit code 127 is stored as 127 * 256 = 32512. `pid_` is
// cleared at once because the kernel may give a reaped PID to another process, which a later kill
// would hit.
bool ChildProcess::Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    if (r == pid_) status_ = status;
    pid_ = -1;
    return false;
}

bool ChildProcess::Stop(std::chrono::milliseconds grace) {
    if (!Running()) return true;
    ::kill(pid_, SIGTERM);
    // The polling itself reaps the child through Running, so on this path `pid_` and `status_` are
    // already settled. Only the SIGKILL branch has to wait and clear them by hand.
    if (!WaitUntil([this] { return !Running(); }, grace)) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        if (::waitpid(pid_, &status, 0) == pid_) status_ = status;
        pid_ = -1;
    }
    return true;
}

void ChildProcess::Kill() {
    if (!Running()) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Blocks until the process is gone, so on return the child no longer holds its sockets and
    // files.
    if (::waitpid(pid_, &status, 0) == pid_) status_ = status;
    pid_ = -1;
}

// ---------------------------------------------------------------- PcscdFixture

PcscdFixture::PcscdFixture(std::vector<VpcdReader> readers) : readers_(std::move(readers)) {}

PcscdFixture::~PcscdFixture() {
    // The daemon has to end before its folder goes, as it has its log open there. The error_code
    // overload keeps a failed removal from throwing out of the destructor.
    Stop();
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

bool PcscdFixture::PrivateService() {
    const char* mark = std::getenv("KEYVIO_PCSCD_PRIVATE");
    return mark && std::string(mark) == "1";
}

std::string PcscdFixture::CannotRunReason() {
    if (::geteuid() != 0) return "needs root: pcscd always serves " + std::string(kSocketPath);
    if (FindProgram("pcscd").empty()) return "pcscd is not installed";
    if (!FileExists(kDriverPath)) return std::string("the vpcd driver is missing: ") + kDriverPath;
    return {};
}

bool PcscdFixture::WaitForOtherDaemon() {
    // Returns at once when nobody answers. A stale socket file without a listener refuses the
    // connection and so does not count as a daemon.
    if (!SocketAnswers(kSocketPath)) return true;
    // Another run of the integration tests may be finishing; give it some time.
    if (WaitUntil([] { return !SocketAnswers(kSocketPath); }, std::chrono::seconds(60)))
        return true;
    std::string pid = ReadFile("/run/pcscd/pcscd.pid");
    while (!pid.empty() && std::isspace(static_cast<unsigned char>(pid.back()))) pid.pop_back();
    error_ = "another pcscd (pid " + (pid.empty() ? std::string("unknown") : pid) +
             ") is serving " + kSocketPath +
             "; the PC/SC integration tests need the service to themselves. Stop that daemon "
             "and run them again.";
    return false;
}

bool PcscdFixture::Start() {
    error_.clear();
    // A running daemon is left as it is, so readers given to SetReaders take effect only after a
    // stop.
    if (Running()) return true;
    if (std::string why = CannotRunReason(); !why.empty()) {
        error_ = why;
        return false;
    }
    // Test runs from other build folders (outside one CTest run and its resource lock) wait
    // here for the one PC/SC socket rather than fail on each other's daemon.
    // The lock is held while this fixture's daemon runs (released by Stop). A test in private
    // namespaces (support/private-ns.sh) has a /run/pcscd of its own and needs none.
    if (!PrivateService() && machineLock_ < 0) {
        static bool told = false;
        if (!told) {
            told = true;
            const char* why = std::getenv("KEYVIO_PCSCD_SHARED");
            std::fprintf(stderr,
                         "PcscdFixture: no private namespaces for this test (%s); it shares the "
                         "machine's %s and waits for the machine-wide lock\n",
                         why && *why ? why : "not started through support/private-ns.sh",
                         kSocketPath);
        }
        // Close-on-exec matters here: a daemon that inherited the descriptor would keep the lock
        // alive after Stop closes it in this process.
        int fd = ::open("/tmp/keyvio-pcscd-fixture.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0) {
            // Polls without blocking so that the wait has a limit. Failing to get the lock is not
            // an error in itself; Start goes on, and WaitForOtherDaemon still looks for a daemon
            // on the socket.
            bool locked = WaitUntil([fd] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; },
                                    std::chrono::minutes(3));
            if (locked)
                machineLock_ = fd;
            else
                ::close(fd);
        }
    }
    // Both slots are checked, since each entry uses two ports. With a range starting at 32768, an
    // entry on 32767 passes for slot 0 but is refused for slot 1.
    if (auto [low, high] = EphemeralPorts(); low > 0)
        for (std::size_t i = 0; i < readers_.size(); ++i)
            for (int slot = 0; slot < 2; ++slot)
                if (Port(i, slot) >= low && Port(i, slot) <= high) {
                    error_ = "TCP port " + std::to_string(Port(i, slot)) +
                             " lies in this machine's ephemeral range " + std::to_string(low) +
                             "-" + std::to_string(high) +
                             ": a client socket of another test can hold it; choose a lower one";
                    return false;
                }
    if (!WaitForOtherDaemon()) return false;
    for (std::size_t i = 0; i < readers_.size(); ++i)
        for (int slot = 0; slot < 2; ++slot) {
            const uint16_t port = Port(i, slot);
            // The result is ignored: a port still lingering after the wait does not stop the
            // start, and the readiness check below shows whether the driver got it.
            WaitUntil([port] { return !PortLingering(port); }, std::chrono::seconds(90));
        }
    // Has to come before the launch, because the readiness check cannot tell whose listener it
    // sees and would accept a foreign one as the driver's.
    for (std::size_t i = 0; i < readers_.size(); ++i)
        for (int slot = 0; slot < 2; ++slot)
            if (PortListening(Port(i, slot))) {
                error_ = "TCP port " + std::to_string(Port(i, slot)) + " is already in use";
                return false;
            }

    // The folder is made once and kept over restarts, so the log and files that a test put there
    // survive until the fixture is destroyed.
    if (folder_.empty()) {
        char pattern[] = "/tmp/keyvio-pcscd-XXXXXX";
        if (!::mkdtemp(pattern)) {
            error_ = std::string("cannot create a folder: ") + std::strerror(errno);
            return false;
        }
        folder_ = pattern;
    }
    {
        // Rewritten on each start, so it follows the current `readers_`. The enclosing block
        // closes the stream, and so flushes it, before the daemon reads the file.
        std::ofstream conf(folder_ + "/reader.conf");
        for (const VpcdReader& reader : readers_) {
            char port[16];
            // The port is written in hex, so 21900 becomes 0x558C.
            std::snprintf(port, sizeof port, "0x%04X", reader.port);
            conf << "FRIENDLYNAME \"" << reader.friendlyName << "\"\n"
                 << "DEVICENAME /dev/null:" << port << "\n"
                 << "LIBPATH " << kDriverPath << "\n"
                 << "CHANNELID " << port << "\n\n";
        }
        if (!conf) {
            error_ = "cannot write " + folder_ + "/reader.conf";
            return false;
        }
    }
    // With -f pcscd stays in the foreground, so the PID held by `daemon_` is the daemon itself and
    // Running and Stop act on the right process.
    if (!daemon_.Start({"pcscd", "-f", "-c", folder_ + "/reader.conf"}, folder_ + "/pcscd.log")) {
        error_ = daemon_.Error();
        return false;
    }
    bool ready = WaitUntil(
        [this] {
            // An ended daemon also finishes the wait, to save the rest of the time-out. That is
            // why Running is asked again below before `ready` is believed.
            if (!daemon_.Running()) return true;
            if (!SocketAnswers(kSocketPath)) return false;
            for (std::size_t i = 0; i < readers_.size(); ++i)
                for (int slot = 0; slot < 2; ++slot)
                    if (!PortListening(Port(i, slot))) return false;
            return true;
        },
        std::chrono::seconds(15));
    if (!daemon_.Running()) {
        error_ = "pcscd ended at start-up; its output:\n" + Log();
        return false;
    }
    if (!ready) {
        error_ = "pcscd did not become ready; its output:\n" + Log();
        Stop();
        return false;
    }
    return true;
}

// Waits for the socket to fall silent as well, so that a following Start does not take the old
// daemon for a foreign one. Does nothing when the daemon has already ended.
void PcscdFixture::StopKeepingLock() {
    if (daemon_.Running()) {
        daemon_.Stop();
        WaitUntil([] { return !SocketAnswers(kSocketPath); }, std::chrono::seconds(5));
    }
}

// The lock is released last, so the next holder does not meet this fixture's daemon.
void PcscdFixture::Stop() {
    StopKeepingLock();
    if (machineLock_ >= 0) {
        ::close(machineLock_);  // releases the machine-wide lock
        machineLock_ = -1;
    }
}

// Gives up the lock in between, so another run may get in first. Use StopKeepingLock and Start
// where that matters.
bool PcscdFixture::Restart() {
    Stop();
    return Start();
}

bool PcscdFixture::StartRetrying(int attempts) {
    bool started = Start();
    // `attempts` counts the first try too: 4 means at most four starts with three pauses. Even 0
    // gives one start.
    for (int attempt = 1; !started && attempt < attempts; ++attempt) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        started = Start();
    }
    return started;
}

bool PcscdFixture::Running() {
    return daemon_.Running();
}

// An entry outside the configured readers throws std::out_of_range. Entry "Keyvio Test" with slot
// 1 gives "Keyvio Test 00 01".
std::string PcscdFixture::ReaderName(std::size_t entry, int slot) const {
    return readers_.at(entry).friendlyName + " 00 0" + std::to_string(slot);
}

uint16_t PcscdFixture::Port(std::size_t entry, int slot) const {
    return static_cast<uint16_t>(readers_.at(entry).port + slot);
}

std::string PcscdFixture::Log() const {
    return folder_.empty() ? std::string() : ReadFile(folder_ + "/pcscd.log");
}

// ---------------------------------------------------------------- CardProcess

bool CardProcess::Insert(const std::vector<std::string>& argv, uint16_t port,
                         const std::string& logFile) {
    error_.clear();
    // Checked before launching, because the wait below would otherwise take the earlier card's
    // connection for the new one.
    if (port != 0 && PortConnected(port)) {
        error_ = "another card is already connected to port " + std::to_string(port);
        return false;
    }
    if (!process_.Start(argv, logFile)) {
        error_ = process_.Error();
        return false;
    }
    if (port == 0) return true;
    // Ends on either outcome, so a card that fails at once does not cost the full wait. The
    // process is checked before `connected`, as both can make the condition true.
    bool connected = WaitUntil([&] { return !process_.Running() || PortConnected(port); },
                               std::chrono::seconds(10));
    if (!process_.Running()) {
        // The number is the raw wait status: an exit code of 2 is shown as 512.
        error_ = "the card process ended (status " + std::to_string(process_.ExitStatus()) + ")";
        return false;
    }
    if (!connected) {
        error_ = "the card process did not connect to port " + std::to_string(port);
        process_.Stop();
        return false;
    }
    return true;
}

void CardProcess::Remove() {
    process_.Stop();
}

// ---------------------------------------------------------------- SimCardService

bool SimCardService::InsertCard(CardProcess& card, const std::vector<std::string>& extra,
                                const std::string& logName) {
    // Needs a started service, because Folder() is empty before the first Start and the paths
    // would then lie in the root folder. Only slot 0 of the first entry is used.
    std::vector<std::string> options{"--control", Control()};
    options.insert(options.end(), extra.begin(), extra.end());
    return card.Insert(SimCardCommand(Port(0, 0), Profile(), options), Port(0, 0),
                       Folder() + "/" + logName);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string CardControl(const std::string& socketPath, const std::string& command) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string line = command + "\n";
        // The command goes out with its newline in one write, and a short write counts as failure.
        // The answer is read byte by byte up to a newline or the end of the connection, so an
        // answer without a newline is still returned.
        if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
            char c;
            while (::read(fd, &c, 1) == 1 && c != '\n') answer.push_back(c);
        }
    }
    ::close(fd);
    return answer;
}

uint32_t ServiceReaderState(const std::string& reader) {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        return 0;
    SCARD_READERSTATE state{};
    state.szReader = reader.c_str();
    // Claiming to know nothing, together with a time-out of 0, makes the service return the
    // current state at once instead of waiting for a change.
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    LONG rc = SCardGetStatusChange(context, 0, &state, 1);
    SCardReleaseContext(context);
    return rc == SCARD_S_SUCCESS ? static_cast<uint32_t>(state.dwEventState) : 0;
}

// A service that cannot be asked gives state 0 and so reads as "no card" here.
bool ServiceReportsCard(const std::string& reader) {
    return (ServiceReaderState(reader) & SCARD_STATE_PRESENT) != 0;
}

bool ConfirmCardPulled(const std::string& reader, uint16_t port, const std::string& control,
                       int* reseats, std::chrono::milliseconds grace) {
    const auto gone = [&] { return !ServiceReportsCard(reader); };
    // The driver looks for the card a few times a second.
    if (WaitUntil(gone, grace)) return true;
    // Only a card that really is out counts as a pull the driver missed.
    if (PortConnected(port)) return false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Counted before the insert command, so an attempt whose command is refused is included.
        if (reseats) ++*reseats;
        // Back in until the service has counted the arrival (its event counter moves), so that
        // the driver has really talked to the card, then out between two commands.
        const uint32_t before = ServiceReaderState(reader) & 0xFFFF0000u;
        if (CardControl(control, "insert") != "ok") return false;
        WaitUntil([&] { return (ServiceReaderState(reader) & 0xFFFF0000u) != before; },
                  std::chrono::seconds(5));
        if (CardControl(control, "remove") != "ok") return false;
        if (WaitUntil(gone, grace)) return true;
    }
    return false;
}

std::string SimPath() {
    return KEYVIO_SIM_PATH;
}

std::vector<std::string> SimCardCommand(uint16_t port, const std::string& profilePath,
                                        const std::vector<std::string>& extra) {
    std::vector<std::string> argv{SimPath(),   "card",     "--port", std::to_string(port),
                                  "--profile", profilePath};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

std::string MiniCardPath() {
    return KEYVIO_MINICARD_PATH;
}

// The ATR is hex, two digits per byte: "3B0214" is three bytes. An empty or malformed one makes
// the card print its usage and exit, which Insert reports. Without a table the card answers each
// APDU with 6D00.
std::vector<std::string> MiniCardCommand(uint16_t port, const std::string& atrHex,
                                         const std::string& tableFile) {
    std::vector<std::string> argv{MiniCardPath(), "--port", std::to_string(port), "--atr", atrHex};
    if (!tableFile.empty()) {
        argv.push_back("--table");
        argv.push_back(tableFile);
    }
    return argv;
}

}  // namespace testsupport
