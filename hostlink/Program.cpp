/*
 * Builds named, directed byte parameters and runs a host program through a remote command
 * connection that is opened on first use. Append adds a parameter and operator[] finds one by
 * name. Call turns the list into call parameters and sends the request. On return code 0 it copies
 * the reply's outputs back into every parameter that is not input-only, matched by position. A
 * failed exchange drops the connection, so the next Call connects afresh.
 */
#include "hostlink/Program.h"

#include "hostlink/Connection.h"
#include "hostlink/HostStreams.h"

namespace kestrelon::hostlink {

ProgramParameter &ProgramParameters::Append(const QString &name, Direction direction, int length) {
    list_.append(ProgramParameter{name, direction, length, QByteArray()});
    return list_.last();
}

// Returns the first parameter with that name; a later parameter with the same name can be reached
// only through All().
ProgramParameter &ProgramParameters::operator[](const QString &name) {
    for (ProgramParameter &p : list_)
        if (p.Name == name)
            return p;
    throw HostError("The parameter list has no parameter \"" + name.toStdString() + "\"");
}

Program::Program(std::shared_ptr<AS400System> system) : system_(std::move(system)) {}

Program::~Program() = default;

void Program::Call(ProgramParameters &parameters) {
    if (!system_)
        throw HostError("The program object is bound to no host system");
    // The path is used only in error text; the request itself sends library and name trimmed,
    // upper-cased and converted to 10-position host text.
    const QString path = Library.trimmed().toUpper() + QLatin1Char('/') + Name.trimmed().toUpper();
    const TextCodec codec(system_->Options().Ccsid);
    QList<CallParameter> call;
    for (const ProgramParameter &p : parameters.All())
        call.append(CallParameter{p.Dir, p.Length, p.Value});
    const StringConverter name(10, codec);
    const QByteArray request = RcCallProgramRequest(name.ToBytes(Name.trimmed().toUpper()),
                                                    name.ToBytes(Library.trimmed().toUpper()), call);

    if (!connection_)
        connection_ = system_->Connect(Service::RemoteCommand);
    QByteArray reply;
    try {
        reply = connection_->Exchange(request, system_->Options().ReplyTimeoutMs);
    } catch (const HostError &) {
        connection_.reset();  // the next call connects afresh
        throw;
    }

    // Messages come in the server job's CCSID when it told us one we can convert.
    TextCodec messages = codec;
    // The system codec stays in use when the server reported no CCSID, reported the same one, or
    // reported one whose TextCodec construction throws HostError.
    if (connection_->ServerCcsid > 0 && connection_->ServerCcsid != codec.Ccsid()) {
        try {
            messages = TextCodec(connection_->ServerCcsid);
        } catch (const HostError &) {
        }
    }
    const CallReply r = ParseRcCallProgramReply(reply, call, messages);
    if (r.ReturnCode != 0) {
        QStringList lines;
        for (const HostMessage &m : r.Messages) {
            const QString line = (m.Id + QLatin1Char(' ') + m.Text).simplified();
            if (!line.isEmpty())
                lines.append(line);
        }
        // With no message lines, the return code's own text explains the failure.
        const QString why =
            lines.isEmpty() ? RcReturnCodeText(r.ReturnCode) : lines.join(QLatin1String("; "));
        throw ProgramCallError(
            "The call of " + path.toStdString() + " failed: " + why.toStdString(), r.ReturnCode,
            lines);
    }
    // Outputs match parameters by index. An index missing from r.Outputs gives an empty QByteArray
    // through value(i).
    for (qsizetype i = 0; i < parameters.All().size(); ++i) {
        ProgramParameter &p = parameters.All()[i];
        if (p.Dir != Direction::Input)
            p.Value = r.Outputs.value(i);
    }
}

}  // namespace kestrelon::hostlink
