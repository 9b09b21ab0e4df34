// Arbitrary bytes from a client, arriving in pieces of any size: the request reader must
// never keep more than its limits allow, never hand over a body past the limit, and refuse
// with one of the statuses the listener can send.
#include "padbridge/core/HttpRequestReader.h"

#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    // Small limits reach the edges with short inputs.
    const kestrelon::HttpRequestReader::Limits limits{256, 512};
    const size_t step = size_t(data[0] % 64) + 1;
    const std::string input(reinterpret_cast<const char *>(data + 1), size - 1);

    kestrelon::HttpRequestReader reader(limits);
    std::string pending;
    for (size_t at = 0; at < input.size(); at += step) {
        pending += input.substr(at, step);
        while (true) {
            const auto outcome = reader.Feed(pending);
            if (outcome == kestrelon::HttpRequestReader::Outcome::NeedMore) {
                reader.TakeContinue();
                if (!reader.HeaderDone() && pending.size() > limits.maxHeader + step) {
                    std::fprintf(stderr, "kept %zu header bytes\n", pending.size());
                    std::abort();
                }
                break;
            }
            if (outcome == kestrelon::HttpRequestReader::Outcome::Refused) {
                const int s = reader.RefusalStatus();
                if (s != 400 && s != 413 && s != 414 && s != 415 && s != 431) {
                    std::fprintf(stderr, "refused with %d\n", s);
                    std::abort();
                }
                return 0;
            }
            const kestrelon::HttpRequest r = reader.TakeRequest();
            if (r.body.size() > limits.maxBody || r.method.empty()) {
                std::fprintf(stderr, "request handed over with a %zu-byte body\n", r.body.size());
                std::abort();
            }
            reader.Reset();
        }
    }
    return 0;
}
