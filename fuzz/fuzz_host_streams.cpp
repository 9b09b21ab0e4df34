// Arbitrary bytes as a reply from the host servers, and as a retrieved user space: every
// reader must refuse what it cannot read with HostError and never read past its input.
#include "hostlink/HostStreams.h"
#include "hostlink/ObjectList.h"

#include <cstdint>

using namespace kestrelon::hostlink;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    // The first byte picks the reader and, for program calls, the parameters it expects.
    const uint8_t pick = data[0];
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const TextCodec codec;
    try {
        switch (pick % 9) {
        case 0:
            ParsePortMapperReply(bytes);
            break;
        case 1:
            ParseSignOnAttributesReply(bytes);
            break;
        case 2:
            ParseSignOnInfoReply(bytes);
            break;
        case 3:
            ParseExchangeSeedsReply(bytes);
            break;
        case 4:
            ParseStartServerReply(bytes);
            break;
        case 5:
            ParseDqReply(bytes);
            break;
        case 6:
            ParseRcExchangeAttributesReply(bytes);
            break;
        case 7: {
            QList<CallParameter> params;
            for (int i = 0; i < (pick >> 4); ++i)
                params.append({Direction((i % 3) + 1), (i * 37) % 300, {}});
            const CallReply r = ParseRcCallProgramReply(bytes, params, codec);
            if (r.ReturnCode == 0 && r.Outputs.size() != params.size())
                __builtin_trap();
            break;
        }
        case 8:
            ParseObjectList(bytes, codec);
            break;
        }
    } catch (const HostError &) {
    }
    return 0;
}
