// The Windows half of the child-process facility. The child inherits exactly its three standard
// handles, named in an explicit handle list, so that a child another thread starts meanwhile
// gets none of ours; it has no console window. Our ends are named pipes opened for overlapped
// I/O, so that every read and write can end at its deadline.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <cwctype>
#include <quolt/errors.hpp>
#include <quolt/win32.hpp>
#include <utility>
#include <vector>

#include "process_impl.hpp"

namespace quolt::process {

namespace {

using win32::system_message;
using win32::utf16;
using win32::utf8;

// At most this many reads of 64 KiB each time a pipe is emptied into its kept end.
constexpr int drain_reads = 16;

// What kill() leaves as the exit status: the same number a POSIX child shows after SIGKILL.
constexpr UINT killed_status = 137;

class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    ~Handle() { reset(); }
    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    void reset() {
        if (handle_) CloseHandle(handle_);
        handle_ = nullptr;
    }

  private:
    HANDLE handle_ = nullptr;
};

[[noreturn]] void fail(const std::string& what, DWORD code) {
    throw OsError(what + ": " + system_message(code));
}

DWORD milliseconds_until(Deadline deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<DWORD>(std::min<long long>(left, INFINITE - 1));
}

// Our end of one pipe, with the one overlapped operation it may have under way.
class PipeEnd {
  public:
    PipeEnd() = default;
    PipeEnd(const PipeEnd&) = delete;
    PipeEnd& operator=(const PipeEnd&) = delete;
    ~PipeEnd() { close(); }

    void open(Handle handle) {
        handle_ = std::move(handle);
        event_ = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!event_) fail("CreateEvent", GetLastError());
        buffer_.resize(65536);
    }
    explicit operator bool() const { return static_cast<bool>(handle_); }
    HANDLE event() const { return event_.get(); }
    bool pending() const { return pending_; }

    // Starts a read unless one is under way; false once the writer has closed the pipe.
    bool start_read() {
        if (!handle_) return false;
        if (pending_) return true;
        overlapped_ = {};
        overlapped_.hEvent = event_.get();
        if (ReadFile(handle_.get(), buffer_.data(), static_cast<DWORD>(buffer_.size()), nullptr,
                     &overlapped_) ||
            GetLastError() == ERROR_IO_PENDING) {
            pending_ = true;
            return true;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_BROKEN_PIPE) fail("ReadFile", error);
        close();
        return false;
    }

    // What a finished read brought: data, or nothing with `ended` set at the pipe's end. Nothing
    // while the read is still under way.
    std::string take_read(bool& ended) {
        ended = false;
        if (!pending_) return {};
        DWORD count = 0;
        if (GetOverlappedResult(handle_.get(), &overlapped_, &count, FALSE)) {
            pending_ = false;
            return std::string(buffer_.data(), count);
        }
        const DWORD error = GetLastError();
        if (error == ERROR_IO_INCOMPLETE) return {};
        pending_ = false;
        if (error != ERROR_BROKEN_PIPE) fail("ReadFile", error);
        close();
        ended = true;
        return {};
    }

    // Writes all of `data`; a reader that is gone is an OsError, the deadline a TimeoutError.
    void write(std::string_view data, Deadline deadline, const std::string& program) {
        while (!data.empty()) {
            overlapped_ = {};
            overlapped_.hEvent = event_.get();
            const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
            if (!WriteFile(handle_.get(), data.data(), piece, nullptr, &overlapped_) &&
                GetLastError() != ERROR_IO_PENDING)
                fail(program, GetLastError());
            pending_ = true;
            if (WaitForSingleObject(event_.get(), milliseconds_until(deadline)) != WAIT_OBJECT_0) {
                cancel();
                throw TimeoutError(program + ": no answer in time");
            }
            DWORD count = 0;
            pending_ = false;
            if (!GetOverlappedResult(handle_.get(), &overlapped_, &count, FALSE))
                fail(program, GetLastError());
            data.remove_prefix(count);
        }
    }

    void close() {
        cancel();
        handle_.reset();
    }

  private:
    // Ends the operation under way; the buffer and record stay ours until it has.
    void cancel() {
        if (!pending_) return;
        CancelIoEx(handle_.get(), &overlapped_);
        DWORD ignored = 0;
        GetOverlappedResult(handle_.get(), &overlapped_, &ignored, TRUE);
        pending_ = false;
    }

    Handle handle_;
    Handle event_;
    OVERLAPPED overlapped_{};
    bool pending_ = false;
    std::vector<char> buffer_;
};

// A pipe whose one end is ours (overlapped) and whose other end the child inherits.
Handle make_pipe(PipeEnd& ours, bool child_reads) {
    static std::atomic<unsigned long> serial{0};
    const std::wstring name = L"\\\\.\\pipe\\quolt-" + std::to_wstring(GetCurrentProcessId()) +
                              L"-" + std::to_wstring(serial++);
    const DWORD direction = child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
    Handle server(CreateNamedPipeW(
        name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536, 0, nullptr));
    if (!server) fail("CreateNamedPipe", GetLastError());
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    Handle client(CreateFileW(name.c_str(), child_reads ? GENERIC_READ : GENERIC_WRITE, 0,
                              &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!client) fail("CreateFile " + utf8(name), GetLastError());
    ours.open(std::move(server));
    return client;
}

// "NAME=value" entries, sorted by name without regard to case as Windows expects, each ended by
// a NUL, and one more NUL at the end.
std::wstring environment_block(const Environment& environment) {
    std::vector<std::wstring> entries;
    for (const auto& [name, value] : environment) entries.push_back(utf16(name + "=" + value));
    std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        const std::wstring_view name_a(a.data(), a.find(L'='));
        const std::wstring_view name_b(b.data(), b.find(L'='));
        return std::lexicographical_compare(
            name_a.begin(), name_a.end(), name_b.begin(), name_b.end(),
            [](wchar_t x, wchar_t y) { return std::towupper(x) < std::towupper(y); });
    });
    std::wstring block;
    for (const std::wstring& entry : entries) {
        block += entry;
        block += L'\0';
    }
    if (block.empty()) block += L'\0';
    block += L'\0';
    return block;
}

class WindowsChild final : public Child::Impl {
  public:
    explicit WindowsChild(const Command& command)
        : program_(command.arguments.at(0)), keep_(command.keep) {
        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
        Handle null_device;
        Handle child_ends[3];
        const Stream streams[3] = {command.input, command.output, command.error};
        PipeEnd* ours[3] = {&in_, &out_, &err_};
        for (int i = 0; i < 3; ++i) {
            if (streams[i] == Stream::pipe) {
                child_ends[i] = make_pipe(*ours[i], i == 0);
            } else if (!null_device) {
                null_device = Handle(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                                 OPEN_EXISTING, 0, nullptr));
                if (!null_device) fail("NUL", GetLastError());
            }
        }
        HANDLE standard[3];
        std::vector<HANDLE> inherited;
        for (int i = 0; i < 3; ++i) {
            standard[i] = child_ends[i] ? child_ends[i].get() : null_device.get();
            if (std::find(inherited.begin(), inherited.end(), standard[i]) == inherited.end())
                inherited.push_back(standard[i]);
        }

        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        std::vector<char> list_memory(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size))
            fail("InitializeProcThreadAttributeList", GetLastError());
        struct ListDeleter {
            LPPROC_THREAD_ATTRIBUTE_LIST list;
            ~ListDeleter() { DeleteProcThreadAttributeList(list); }
        } list_deleter{list};
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                       inherited.size() * sizeof(HANDLE), nullptr, nullptr))
            fail("UpdateProcThreadAttribute", GetLastError());

        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = standard[0];
        startup.StartupInfo.hStdOutput = standard[1];
        startup.StartupInfo.hStdError = standard[2];
        startup.lpAttributeList = list;

        // A program named with a folder is started as named; a bare name goes through the
        // system's program search, which reads it from the command line.
        const bool has_folder = program_.find_first_of("\\/") != std::string::npos;
        const std::wstring application = has_folder ? utf16(program_) : std::wstring();
        std::wstring line = utf16(windows_command_line(command.arguments));
        std::wstring environment = environment_block(command.environment);
        PROCESS_INFORMATION started{};
        if (!CreateProcessW(
                has_folder ? application.c_str() : nullptr, line.data(), nullptr, nullptr, TRUE,
                EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                environment.data(), nullptr, &startup.StartupInfo, &started))
            fail(program_, GetLastError());
        process_ = Handle(started.hProcess);
        CloseHandle(started.hThread);
    }

    ~WindowsChild() override {
        in_.close();
        try {
            if (!detached_) kill();
        } catch (const OsError&) {
            // Nothing more can be done from a destructor: the system refused to tell the status.
        }
    }

    void detach() override {
        in_.close();
        out_.close();
        err_.close();
        detached_ = true;  // Windows keeps nothing of an ended child but this handle
    }

    void write(std::string_view data, Deadline deadline) override {
        if (!in_) throw OsError(program_ + ": standard input is closed");
        in_.write(data, deadline, program_);
    }

    void close_input() override { in_.close(); }

    std::string read(Deadline deadline) override {
        if (!output_.empty()) return std::exchange(output_, {});
        while (out_.start_read()) {
            bool ended = false;
            std::string data = out_.take_read(ended);
            if (!data.empty()) return data;
            if (ended) break;
            wait_round(want_output, deadline);
        }
        return {};
    }

    int wait(Deadline deadline) override {
        for (;;) {
            drain(out_, output_);
            if (status()) {
                drain(err_, error_);
                return *status_;
            }
            if (Clock::now() >= deadline) throw TimeoutError(program_ + ": no answer in time");
            wait_round(want_exit | (out_ ? want_output : 0), deadline);
        }
    }

    std::optional<int> status() override {
        if (!status_ && WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) {
            DWORD code = 0;
            if (!GetExitCodeProcess(process_.get(), &code)) fail(program_, GetLastError());
            status_ = static_cast<int>(code);
        }
        return status_;
    }

    void kill() override {
        if (status()) return;
        // A child that runs with other rights may refuse; Windows keeps no zombie of it either way.
        if (!TerminateProcess(process_.get(), killed_status)) return;
        WaitForSingleObject(process_.get(), 2000);
        status();
    }

    // A child started without a console (CREATE_NO_WINDOW) has no Ctrl-C to receive, so an
    // interruption ends it as kill() does. The process handle stays ours until the Child goes,
    // so the call cannot reach another process, and the thread that waits notices the end.
    void signal(Signal) override { TerminateProcess(process_.get(), killed_status); }

    const std::string& output() const override { return output_; }
    const std::string& error_output() const override { return error_; }

  private:
    enum : int { want_output = 2, want_exit = 4 };

    // Takes whatever reads have finished, into `kept` (its end, keep_ bytes). A child that writes
    // without pause still lets the caller look at its deadline now and then.
    void drain(PipeEnd& pipe, std::string& kept) {
        for (int reads = 0; reads < drain_reads && pipe.start_read(); ++reads) {
            bool ended = false;
            const std::string data = pipe.take_read(ended);
            if (data.empty()) return;  // still under way, or ended
            keep_tail(kept, data, keep_);
        }
    }

    // Waits until what is wanted may be ready, reading the error output meanwhile. TimeoutError
    // when the deadline passes first.
    void wait_round(int wants, Deadline deadline) {
        HANDLE handles[3];
        DWORD count = 0;
        if (err_.start_read()) handles[count++] = err_.event();
        if ((wants & want_output) && out_.start_read()) handles[count++] = out_.event();
        if (wants & want_exit) handles[count++] = process_.get();
        if (count == 0) return;
        const DWORD result =
            WaitForMultipleObjects(count, handles, FALSE, milliseconds_until(deadline));
        if (result == WAIT_TIMEOUT) throw TimeoutError(program_ + ": no answer in time");
        if (result >= WAIT_OBJECT_0 + count) fail("WaitForMultipleObjects", GetLastError());
        drain(err_, error_);
    }

    std::string program_;
    std::size_t keep_;
    Handle process_;
    PipeEnd in_, out_, err_;
    std::optional<int> status_;
    bool detached_ = false;
    std::string output_, error_;
};

}  // namespace

Environment current_environment() {
    Environment environment;
    wchar_t* block = GetEnvironmentStringsW();
    if (!block) return environment;
    for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1) {
        const std::wstring_view text = entry;
        // Names that begin with "=" hold the current folder of each drive: not variables.
        const std::size_t equals = text.find(L'=', 1);
        if (text.front() == L'=' || equals == std::wstring_view::npos) continue;
        environment.emplace(utf8(text.substr(0, equals)), utf8(text.substr(equals + 1)));
    }
    FreeEnvironmentStringsW(block);
    return environment;
}

std::unique_ptr<Child::Impl> start(const Command& command) {
    if (command.arguments.empty()) throw OsError("No program to start");
    return std::make_unique<WindowsChild>(command);
}

}  // namespace quolt::process
