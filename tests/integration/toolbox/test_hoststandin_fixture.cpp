// The host stand-in's fixture: the ports it reports are the ones the stand-in serves, its
// control calls reach the stand-in, and a stand-in that cannot start says why.

#include "tests/fixtures/HostStandIn.h"
#include "tests/fixtures/TestTls.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

using kestrelon::test::HostStandIn;
using kestrelon::test::HostStandInOptions;
using kestrelon::test::TestCertificates;

namespace {

// The port mapper's answer to a service name: "+" and the port, "-" when not offered, or
// what little came before the connection ended.
std::string AskPortMapper(uint16_t port, const std::string &service) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        ::send(fd, service.data(), service.size(), MSG_NOSIGNAL) == ssize_t(service.size())) {
        while (answer.size() < 5) {
            pollfd p{fd, POLLIN, 0};
            char buf[5];
            if (::poll(&p, 1, 10000) <= 0)
                break;
            const ssize_t n = ::read(fd, buf, 5 - answer.size());
            if (n <= 0)
                break;
            answer.append(buf, size_t(n));
        }
    }
    ::close(fd);
    if (answer.size() == 5 && answer[0] == '+')
        return "+" + std::to_string((uint8_t(answer[3]) << 8) | uint8_t(answer[4]));
    return answer.substr(0, 1);
}

}  // namespace

TEST(HostStandInFixture, PortMapperNamesTheReportedPorts) {
    HostStandIn host;
    struct Case {
        std::string service;
        std::string answer;
    };
    const Case cases[] = {
        {"as-signon", "+" + std::to_string(host.SignonPort())},
        {"as-dtaq", "+" + std::to_string(host.DataQueuePort())},
        {"as-rmtcmd", "+" + std::to_string(host.CommandPort())},
        {"as-database", "-"},
        {"as-dtaq-s", "-"},
        {"no-such-service", "-"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(AskPortMapper(host.PortMapperPort(), c.service), c.answer) << c.service;
}

TEST(HostStandInFixture, ControlCallsReachTheStandIn) {
    HostStandIn host;
    EXPECT_TRUE(host.Queues().isEmpty());
    // No queue exists until a client creates one; the host's message says so.
    try {
        host.WriteEntry("CODATA1", "PADQ", "\xC1");
        ADD_FAILURE() << "a write to a missing queue went through";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("CPF9801"), std::string::npos) << e.what();
    }
    EXPECT_THROW(host.ReadEntry("CODATA1", "PADQ", 0), std::runtime_error);
    EXPECT_THROW(host.SetFault("no-such-fault", true), std::runtime_error);
    EXPECT_TRUE(host.RemoteCommands().isEmpty());
}

TEST(HostStandInFixture, RefusingConnectionsCanBeSwitchedOff) {
    HostStandIn host;
    host.SetFault("refuse-connections", true);
    EXPECT_EQ(AskPortMapper(host.PortMapperPort(), "as-dtaq"), "");
    host.SetFault("refuse-connections", false);
    EXPECT_EQ(AskPortMapper(host.PortMapperPort(), "as-dtaq"),
              "+" + std::to_string(host.DataQueuePort()));
}

TEST(HostStandInFixture, AStandInThatCannotStartSaysWhy) {
    HostStandInOptions options;
    options.passwordLevel = 7;
    try {
        HostStandIn host(options);
        ADD_FAILURE() << "started with password level 7";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("password-level"), std::string::npos) << e.what();
    }
}

// With a certificate the port mapper names the secure servers too, and the switch that sends
// secure names to the plain servers (a host set up wrongly) does what it says.
TEST(HostStandInFixture, PortMapperNamesTheSecureServers) {
    const TestCertificates certs;
    HostStandInOptions options;
    options.tlsCertificate = certs.ServerPem();
    options.tlsKey = certs.ServerKey();
    HostStandIn host(options);
    const auto port = [](uint16_t p) { return "+" + std::to_string(p); };
    const struct {
        bool mapToPlain;
        std::string service, answer;
    } cases[] = {
        {false, "as-signon-s", port(host.SecureSignonPort())},
        {false, "as-dtaq-s", port(host.SecureDataQueuePort())},
        {false, "as-rmtcmd-s", port(host.SecureCommandPort())},
        {false, "as-dtaq", port(host.DataQueuePort())},
        {false, "as-database-s", "-"},
        {true, "as-signon-s", port(host.SignonPort())},
        {true, "as-dtaq-s", port(host.DataQueuePort())},
    };
    for (const auto &c : cases) {
        host.SetFault("map-secure-to-plain", c.mapToPlain);
        EXPECT_EQ(AskPortMapper(host.PortMapperPort(), c.service), c.answer)
            << c.service << (c.mapToPlain ? " mapped to plain" : "");
    }
    EXPECT_NE(host.SecureSignonPort(), host.SignonPort());

    // A key that does not go with its certificate: the stand-in does not start, and says why.
    options.tlsKey = certs.OtherCaPem();
    try {
        HostStandIn broken(options);
        ADD_FAILURE() << "started with a certificate and a key that do not belong together";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("secure host servers cannot use"), std::string::npos)
            << e.what();
    }
}
