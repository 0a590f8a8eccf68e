#pragma once
// What each system's half of the child-process facility provides; process.cpp builds the rest on
// it. One file per system: process_posix.cpp, process_win32.cpp.
#include <memory>
#include <optional>
#include <quolt/process.hpp>
#include <string>
#include <string_view>

namespace quolt::process {

class Child::Impl {
  public:
    virtual ~Impl() = default;
    virtual void write(std::string_view data, Deadline deadline) = 0;
    virtual void close_input() = 0;
    virtual std::string read(Deadline deadline) = 0;
    virtual int wait(Deadline deadline) = 0;
    virtual std::optional<int> status() = 0;
    virtual void kill() = 0;
    virtual void signal(Signal which) = 0;
    virtual void detach() = 0;
    virtual const std::string& output() const = 0;
    virtual const std::string& error_output() const = 0;
};

std::unique_ptr<Child::Impl> start(const Command& command);

// Appends `data` to `kept`, keeping at most the last `keep` bytes.
void keep_tail(std::string& kept, std::string_view data, std::size_t keep);

}  // namespace quolt::process
