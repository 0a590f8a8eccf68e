#pragma once
// Ports on 127.0.0.1 for tests.

namespace quolt::test_support {

// A port on 127.0.0.1 that was free a moment ago.
int free_loopback_port();

// A port on 127.0.0.1 that refuses every connection while this lives: bound, never listening. A
// proxy setting that points here is one that nothing can pass through.
class RefusingPort {
  public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int port() const { return port_; }

  private:
    int socket_;
    int port_;
};

}  // namespace quolt::test_support
