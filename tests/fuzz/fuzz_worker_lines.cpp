// The worker's readers of its input: the request line and the answer lines that follow it. Any
// input either parses or fails with a validation or missing-field error; a request that parses
// always gives the engine an argument list.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "quolt/errors.hpp"
#include "quolt/worker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::FILE* in = fmemopen(const_cast<unsigned char*>(data), size, "r");
    if (in == nullptr) return 0;
    try {
        bool first = true;
        for (std::optional<std::string> line; (line = quolt::worker::read_line(in));
             first = false) {
            try {
                if (first) {
                    const auto request = quolt::worker::parse_request(*line);
                    if (quolt::worker::engine_arguments(request.deployment, request.mode).size() <
                        19)
                        std::abort();
                } else {
                    quolt::worker::parse_answer(*line);
                }
            } catch (const quolt::ValidationError&) {
            } catch (const quolt::MissingField&) {
            }
        }
    } catch (const quolt::ValidationError&) {
        // A line beyond the worker's limit.
    }
    std::fclose(in);
    return 0;
}
