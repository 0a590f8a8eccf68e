#pragma once
// Runs a validator call and reports how it failed, so that tables can hold the expected outcome
// as one text: the message of a ValidationError, "missing <key>" for a MissingField, or "ok".
#include <string>
#include <utility>

#include <quolt/errors.hpp>

namespace quolt::configuration::testing {

template <typename Call>
std::string failure_of(Call&& call) {
    try {
        std::forward<Call>(call)();
    } catch (const MissingField& error) {
        return "missing " + error.key();
    } catch (const ValidationError& error) {
        return error.what();
    }
    return "ok";
}

}  // namespace quolt::configuration::testing
