#pragma once

// The parameter lists of the list APIs as HostCatalog passes them, built apart from the calls
// so their bytes can be checked without a host.

#include "hostlink/HostText.h"
#include "hostlink/Program.h"

namespace kestrelon::hostlink {

constexpr int kUserSpaceSize = 11264;

// QUSCRTUS: QTEMP/OBJLIST, 11264 bytes of X'00', public authority *ALL.
ProgramParameters CreateUserSpaceParameters(const TextCodec &codec);
// QUSLOBJ: format OBJL0100 into QTEMP/OBJLIST.
ProgramParameters ListObjectsParameters(const QString &name, const QString &library,
                                        const QString &type, const TextCodec &codec);
// QUSRTVUS: the first 11264 bytes into "data".
ProgramParameters RetrieveUserSpaceParameters(const TextCodec &codec);
// QUSDLTUS.
ProgramParameters DeleteUserSpaceParameters(const TextCodec &codec);

}  // namespace kestrelon::hostlink
