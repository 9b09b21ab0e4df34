#pragma once

// Who may open a connection to the HTTP intake: addresses, address blocks and the addresses
// host names resolve to, decided once per connection before a byte of it is read.

#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelon {

// An IPv4 or IPv6 address in IPv6 form, IPv4 as ::ffff:a.b.c.d, so an IPv4 peer that a
// dual-stack listener sees as IPv4-mapped is the same address as the one written down.
struct PeerAddress {
    std::array<uint8_t, 16> bytes{};

    static std::optional<PeerAddress> Parse(std::string_view text);
    static PeerAddress FromV4(uint32_t hostOrder);
    static PeerAddress FromV6(const std::array<uint8_t, 16> &bytes);
    bool IsV4() const;
    std::string ToString() const;
    bool operator==(const PeerAddress &) const = default;
};

class PeerAllowList {
public:
    // Every peer: the listener as it is when nobody configured one.
    static PeerAllowList Everyone();

    void AddBlock(const PeerAddress &network, int prefixBits);  // prefix in IPv6 bits
    void AllowEveryone() { everyone_ = true; }

    bool Allows(const PeerAddress &peer) const;
    bool AllowsEveryone() const { return everyone_; }
    bool Empty() const { return !everyone_ && blocks_.empty(); }
    // The entries as they are written in the settings ("10.1.2.0/24", "::1", "*").
    QStringList Describe() const;

private:
    struct Block {
        PeerAddress network;  // host bits cleared
        int prefix;
    };
    bool everyone_ = false;
    std::vector<Block> blocks_;
};

// The addresses a host name stands for; empty when it does not resolve.
using NameResolver = std::function<std::vector<PeerAddress>(const std::string &name)>;
// getaddrinfo: the system's hosts file and DNS.
std::vector<PeerAddress> ResolveHostName(const std::string &name);

struct IntakeAllowList {
    PeerAllowList list;
    QStringList notes;  // what the log must say once: skipped entries, the key to set
};

// The intake's list from [Connect] AllowFrom, or, when that key is absent or empty, from
// [Transfer] Host and this machine's loopback addresses.
IntakeAllowList BuildIntakeAllowList(const std::optional<QString> &allowFrom, const QString &host,
                                     const NameResolver &resolve);

}  // namespace kestrelon
