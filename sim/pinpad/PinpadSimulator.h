#pragma once

#include "sim/pinpad/Answers.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrelon::sim {

struct SimulatorConfig {
    std::string bindAddress = "127.0.0.1";  // IPv4, dotted
    std::uint16_t port = 0;                 // 0: the system picks one; see Port()
    std::string outputDir;                  // signature files; a missing "/" is added
    std::string recordFile;                 // every byte received is appended; "" = none
    std::string swipeCard = kDefaultSwipeCard;

    // Faults, for testing the client.
    bool closeMid = false;     // first answer line only, then the connection ends
    bool neverAnswer = false;  // read the record, answer nothing, keep the connection
    std::string holdCode;      // the same for records beginning with this code only
    int delayMs = 0;           // before each answer line
    bool split = false;        // every answer line in pieces of at most 3 bytes
    bool dotLine = false;      // an extra ".DOT" line, dot-stuffed on the wire
    std::size_t longLine = 0;  // an extra line of this many "X"
};

// The payment server's side of padbridge's connections: each connection carries one record
// line and gets one answer, then the simulator closes it.
class PinpadSimulator {
public:
    explicit PinpadSimulator(SimulatorConfig config);
    ~PinpadSimulator();
    PinpadSimulator(const PinpadSimulator &) = delete;
    PinpadSimulator &operator=(const PinpadSimulator &) = delete;

    // Binds and starts listening; throws std::runtime_error if it cannot.
    void Start();
    std::uint16_t Port() const { return port_; }
    // The listening socket is closed when this returns and every connection has ended.
    // Safe to call more than once.
    void Stop();

    // The receipt display records received, oldest first, as they were parsed.
    std::vector<Record> Displayed() const;
    // The remembered state, copied.
    PinpadState StateSnapshot() const;

private:
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void AcceptLoop();
    void Serve(int fd);
    void RecordBytes(const char *data, std::size_t size);
    std::string BuildWire(const std::vector<std::string> &lines, bool &sendTerminator) const;
    bool SendAnswer(int fd, const std::vector<std::string> &lines);
    bool SendAll(int fd, const char *data, std::size_t size);
    bool WaitFor(int fd, short events, int timeoutMs, bool &timedOut);
    bool Pause(int ms);
    void Drain(int fd, int idleTimeoutMs);
    void ReapWorkers(bool all);

    SimulatorConfig config_;
    AnswerContext context_;

    mutable std::mutex stateMutex_;
    PinpadState state_;

    std::mutex recordMutex_;
    int recordFd_ = -1;

    int listenFd_ = -1;
    int stopFd_ = -1;  // an eventfd: readable once Stop() has begun
    std::uint16_t port_ = 0;
    bool started_ = false;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::list<Worker> workers_;  // touched by the accept thread, and by Stop() after it ends
};

}  // namespace kestrelon::sim
