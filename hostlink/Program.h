#pragma once

// Calling a host program with named, directed, fixed-length byte parameters, through the
// remote command / program call server.

#include "hostlink/HostSystem.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

namespace kestrelon::hostlink {

enum class Direction { Input = 1, Output = 2, InputOutput = 3 };

struct ProgramParameter {
    QString Name;
    Direction Dir = Direction::Input;
    int Length = 0;
    QByteArray Value;  // input: padded with X'00' or cut to Length; output: what came back
};

class ProgramParameters {
public:
    ProgramParameter &Append(const QString &name, Direction direction, int length);
    // Throws HostError for an unknown name.
    ProgramParameter &operator[](const QString &name);
    QList<ProgramParameter> &All() { return list_; }

private:
    QList<ProgramParameter> list_;
};

class Program {
public:
    explicit Program(std::shared_ptr<AS400System> system);
    ~Program();
    QString Library;
    QString Name;
    // Calls Library/Name; output parameters receive the bytes the program returned. Throws
    // HostError with the host's messages when the call fails.
    void Call(ProgramParameters &parameters);

private:
    std::shared_ptr<AS400System> system_;
    std::unique_ptr<Connection> connection_;
};

}  // namespace kestrelon::hostlink
