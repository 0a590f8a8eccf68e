#pragma once
// The failure kinds that every boundary of QuoltVPN tells apart. Each boundary catches by kind and
// turns the failure into its own report; nothing else catches broadly.
#include <stdexcept>
#include <string>

namespace quolt {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    // A short name of the kind, for diagnostic reports ("ValidationError", "OsError", ...).
    virtual const char* kind() const noexcept = 0;
};

// Input that a validator or parser refuses; what() is the one message shown to people.
class ValidationError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "ValidationError"; }
};

// A required member is absent; key() names it.
class MissingField : public Error {
public:
    explicit MissingField(std::string key)
        : Error("Missing field: " + key), key_(std::move(key)) {}
    const std::string& key() const noexcept { return key_; }
    const char* kind() const noexcept override { return "MissingField"; }

private:
    std::string key_;
};

class NotFound : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "NotFound"; }
};

// SSH failures, authentication failures and refused host keys included.
class SshError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "SshError"; }
};

// Operating-system and input-output failures; the message is the system's own.
class OsError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "OsError"; }
};

class TimeoutError : public OsError {
public:
    using OsError::OsError;
    const char* kind() const noexcept override { return "TimeoutError"; }
};

// The setup engine's own refusals (a check on a server that did not pass).
class Refusal : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "Refusal"; }
};

}  // namespace quolt
