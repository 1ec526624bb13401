// Integration-test support: a private pcscd with vpcd virtual readers, and virtual card
// processes that "insert" a card by connecting to a reader's port.
//
//   testsupport::PcscdFixture pcscd({{"Keyvio Test", 21900}});
//   if (auto why = testsupport::PcscdFixture::CannotRunReason(); !why.empty()) GTEST_SKIP() << why;
//   ASSERT_TRUE(pcscd.Start()) << pcscd.Error();
//   // readers: pcscd.ReaderName(0, 0) == "Keyvio Test 00 00" on pcscd.Port(0, 0) == 21900,
//   //          pcscd.ReaderName(0, 1) == "Keyvio Test 00 01" on pcscd.Port(0, 1) == 21901
//   testsupport::CardProcess card;
//   ASSERT_TRUE(card.Insert(testsupport::MiniCardCommand(pcscd.Port(0, 0), "3B0214"),
//                           pcscd.Port(0, 0))) << card.Error();
//   ...
//   card.Remove();                        // ends the process: the card leaves the reader
//   pcscd.Restart();                      // service loss and return
//
// vpcd takes the TCP port from the number after the colon of DEVICENAME (slot 0 on that port,
// slot 1 on the next one; without a number it uses 35963); CHANNELID plays no part in the
// port. The fixture writes DEVICENAME /dev/null:<port> and CHANNELID <port> for each entry, so
// two entries need ports at least two apart.
//
// Reader ports lie below the machine's ephemeral range (Linux: 32768-60999): any client socket
// of a test running alongside (a browser, a thousand loopback connections) can be given a port
// in that range as its local port, and the reader driver then cannot bind it. Start refuses a
// port inside the range with a message saying so.
//
// pcscd 1.9.9 always serves /run/pcscd/pcscd.comm: tests using this need root. Registered with
// keyvio_add_test(... PCSCD), every case runs in private namespaces of its own
// (support/private-ns.sh: its own /run/pcscd, loopback and PIDs; whatever the case started ends
// with it). Without them (PrivateService() false) the daemon is the machine's one: the fixture
// says so, takes a machine-wide lock, and a pcscd that is already running (the system's, or
// another test run's) is never stopped: Start waits a while for it to go away and then fails
// with a message naming it. pcscd 1.9.9 has no switch to turn USB hot-plugging
// off; the test machines have no USB reader. Every process is stopped by its PID.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// Polls `condition` every 20 ms until it holds or the time-out passes.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// True when some socket listens on 0.0.0.0/127.0.0.1 TCP `port` (read from /proc/net/tcp).
bool PortListening(uint16_t port);
// True when an established TCP connection has `port` as its local port.
bool PortConnected(uint16_t port);

// A child process started from an argument vector (never through a shell).
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv[0] (a path, or a name looked up on PATH) with stdout and stderr appended to
    // `logFile` (or /dev/null). False with Error() when it cannot be started. Started on the
    // test's main thread, the process gets SIGKILL when the test ends, however it ends (a test
    // that crashes or is killed leaves no daemon or card behind; in the private namespaces of
    // support/private-ns.sh the kernel does that for every process anyway). From another thread
    // it would end with that thread, so there it is left to Stop.
    bool Start(const std::vector<std::string>& argv, const std::string& logFile = "");
    // SIGTERM, then SIGKILL after `grace`; waits for the process. True when it had to be ended
    // or had ended already.
    bool Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
    // SIGKILL at once.
    void Kill();
    // Still running (reaps it when it has ended).
    bool Running();
    pid_t Pid() const { return pid_; }
    int ExitStatus() const { return status_; }
    const std::string& Error() const { return error_; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string error_;
};

struct VpcdReader {
    std::string friendlyName;
    uint16_t port = 21900;
};

class PcscdFixture {
public:
    explicit PcscdFixture(std::vector<VpcdReader> readers = {{"Keyvio Test Reader", 21900}});
    ~PcscdFixture();
    PcscdFixture(const PcscdFixture&) = delete;
    PcscdFixture& operator=(const PcscdFixture&) = delete;

    // Empty when this machine can run the daemon; otherwise why not (not root, pcscd or the
    // vpcd driver missing). Tests skip on it.
    static std::string CannotRunReason();
    // True in the private namespaces of support/private-ns.sh: /run/pcscd and the loopback are
    // this test's alone.
    static bool PrivateService();

    // Writes reader.conf into a fresh folder, starts `pcscd -f -c <folder>/reader.conf` and
    // waits until its socket answers and every vpcd port listens.
    bool Start();
    // Start, tried again a few times 2 s apart: another test run on the machine may be taking
    // the one PC/SC socket at the same moment.
    bool StartRetrying(int attempts = 4);
    // Ends the daemon (by PID) and waits until its socket has gone.
    void Stop();
    // As Stop, but the machine-wide lock stays held: a test that restarts the service (perhaps
    // with other readers, see SetReaders) lets no other run's daemon in between.
    void StopKeepingLock();
    // The readers of the next Start.
    void SetReaders(std::vector<VpcdReader> readers) { readers_ = std::move(readers); }
    bool Restart();
    bool Running();

    // "<friendlyName> 00 0<slot>" and its TCP port.
    std::string ReaderName(std::size_t entry, int slot = 0) const;
    uint16_t Port(std::size_t entry, int slot = 0) const;
    // A private folder for the run (reader.conf, pcscd.log, whatever a test puts there);
    // removed with the fixture.
    const std::string& Folder() const { return folder_; }
    const std::string& Error() const { return error_; }
    // The daemon's output so far.
    std::string Log() const;

    static constexpr const char* kSocketPath = "/run/pcscd/pcscd.comm";
    static constexpr const char* kDriverPath = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";

private:
    bool WaitForOtherDaemon();

    std::vector<VpcdReader> readers_;
    std::string folder_;
    std::string error_;
    int machineLock_ = -1;  // machine-wide flock, held while this fixture's daemon runs
    ChildProcess daemon_;
};

// A virtual card: a process that connects to a vpcd port (inserted) until it ends (removed).
// The command line is the caller's: keyvio-minicard or keyvio-sim card.
class CardProcess {
public:
    // Starts the command and waits until it holds a connection on `port`; `logFile` gets
    // its output. Without a port the wait is skipped.
    bool Insert(const std::vector<std::string>& argv, uint16_t port = 0,
                const std::string& logFile = "");
    // Ends the process (SIGTERM, then SIGKILL); the reader sees the card leave.
    void Remove();
    bool Inserted() { return process_.Running(); }
    const std::string& Error() const { return error_; }
    ChildProcess& Process() { return process_; }

private:
    ChildProcess process_;
    std::string error_;
};

// The real PC/SC stack with the simulated card, as every test of the program on it starts it: a
// private pcscd with one virtual reader, in the daemon's folder the simulated card's profile
// (card.json) and control socket (card.sock), and the keyvio-sim card that goes into the reader.
//
//   if (auto why = testsupport::PcscdFixture::CannotRunReason(); !why.empty()) GTEST_SKIP() << why;
//   testsupport::SimCardService service("Keyvio Test", 21900);
//   ASSERT_TRUE(service.Start()) << service.Error();
//   std::ofstream(service.Profile()) << profileJson;
//   testsupport::CardProcess card;
//   ASSERT_TRUE(service.InsertCard(card)) << card.Error();
class SimCardService : public PcscdFixture {
public:
    SimCardService(const std::string& friendlyName, uint16_t port)
        : PcscdFixture({{friendlyName, port}}) {}

    std::string Profile() const { return Folder() + "/card.json"; }
    std::string Control() const { return Folder() + "/card.sock"; }
    // `card` becomes "keyvio-sim card" with Profile(), Control() and `extra`, in the reader (slot
    // 0 of its port now); its output goes to Folder()/`logName`.
    bool InsertCard(CardProcess& card, const std::vector<std::string>& extra = {},
                    const std::string& logName = "card.log");
};

// What the PC/SC service reports for `reader` now, asked on a context of its own: its event state
// (state bits, event counter in the upper 16 bits), 0 when it cannot be asked; and whether that
// says a card is in it (present, mute or not).
uint32_t ServiceReaderState(const std::string& reader);
bool ServiceReportsCard(const std::string& reader);

// Confirms that a simulated card with the control socket `control`, in `reader` on TCP `port`,
// has left the reader as far as the PC/SC service is concerned, after it was pulled ("remove",
// or the remove-after knob). On a loaded machine the virtual reader driver has been seen to
// miss a pull made in the middle of a command: the card process is out, but the service goes
// on reporting the card, for good. When the service still reports it after `grace`, the card
// is put back and pulled again between commands, which the driver does notice. True once the
// service reports the reader without a card; `reseats` (if given) counts the second pulls.
bool ConfirmCardPulled(const std::string& reader, uint16_t port, const std::string& control,
                       int* reseats = nullptr,
                       std::chrono::milliseconds grace = std::chrono::seconds(3));

// The whole file, or empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Sends one command line to a simulated card's control socket ("insert", "remove",
// "fault remove-after 3", "state" ...) and returns its one-line answer; empty on failure.
std::string CardControl(const std::string& socketPath, const std::string& command);

// Path of the keyvio-sim executable built with the program.
std::string SimPath();
// The command line of a simulated card ("keyvio-sim card") in the reader on `port`, its state in
// the profile file `profilePath` (created with a valid default card when missing), with `extra`
// options such as {"--control", socket} or {"--remove-after", "5"}.
std::vector<std::string> SimCardCommand(uint16_t port, const std::string& profilePath,
                                        const std::vector<std::string>& extra = {});

// Path of the keyvio-minicard executable built with the tests.
std::string MiniCardPath();
// keyvio-minicard --port <port> --atr <atrHex> [--table <tableFile>]
std::vector<std::string> MiniCardCommand(uint16_t port, const std::string& atrHex,
                                         const std::string& tableFile = "");

}  // namespace testsupport
