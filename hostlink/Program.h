#pragma once

// Calling a host program with named, directed, fixed-length byte parameters, through the
// remote command / program call server.

#include "hostlink/HostSystem.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <string>
#include <utility>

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

// A call the host ran and answered with a return code other than 0. The error dialog shows
// the code and the messages apart from the joined text.
struct ProgramCallError : HostError {
    ProgramCallError(const std::string &what, int returnCode, QStringList messages)
        : HostError(what), ReturnCode(returnCode), Messages(std::move(messages)) {}
    int ReturnCode = 0;
    QStringList Messages;  // "ID text" each, simplified, first to last
};

class Program {
public:
    explicit Program(std::shared_ptr<AS400System> system);
    ~Program();
    QString Library;
    QString Name;
    // Calls Library/Name; output parameters receive the bytes the program returned. Throws
    // ProgramCallError when the host answers with a return code other than 0, HostError when
    // no answer came.
    void Call(ProgramParameters &parameters);

private:
    std::shared_ptr<AS400System> system_;
    std::unique_ptr<Connection> connection_;
};

}  // namespace kestrelon::hostlink
